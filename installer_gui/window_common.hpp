#pragma once
// Small pieces the window's source units share: fonts, plain-text labels, dialogs.
#include <QFont>
#include <QString>
#include <string>

class QLabel;
class QWidget;

namespace tavro::installer {

// Status colours.
inline constexpr const char* GREEN = "#1a7f37";
inline constexpr const char* RED = "#c0392b";
inline constexpr const char* ORANGE = "#b06000";
inline constexpr const char* AMBER = "#b54708";

QString qs(const std::string& text);
// "Microsoft YaHei" (or a CJK fallback) / "Consolas" (or a monospace fallback) at _fs(pt).
QFont ui_font(double pt, bool bold = false);
QFont mono_font(double pt, bool bold = false);
// A label that never reads its text as markup.
QLabel* plain_label(const std::string& text, double pt, const std::string& colour = "",
                    bool bold = false);
void set_label(QLabel* label, const std::string& text, const std::string& colour);
// Yes/no question with a warning icon; the seam's answer when tests gave one.
bool ask_question(QWidget* owner, const std::string& title, const std::string& text);
void show_warning(QWidget* owner, const std::string& title, const std::string& text);
void open_url(const std::string& url);

}  // namespace tavro::installer
