// The failure alert: a Qt message box, shown only when a display can be opened.
#include <QApplication>
#include <QMessageBox>

#include "platform/os.hpp"

namespace tavro::installer {

namespace {
// Qt aborts the process when it cannot connect to a display, so look for one first.
bool display_available() {
  if (platform::is_windows()) return true;
  std::string qpa = platform::env_or_empty("QT_QPA_PLATFORM");
  if (qpa.rfind("offscreen", 0) == 0 || qpa.rfind("minimal", 0) == 0) return true;
  return !platform::env_or_empty("DISPLAY").empty() ||
         !platform::env_or_empty("WAYLAND_DISPLAY").empty();
}
}  // namespace

void qt_alert(const std::string& title, const std::string& text) {
  try {
    if (!display_available()) return;
    int argc = 1;
    char name[] = "tavro-installer";
    char* argv[] = {name, nullptr};
    std::unique_ptr<QApplication> owned;
    if (!QApplication::instance()) owned = std::make_unique<QApplication>(argc, argv);
    QWidget hidden;  // parent that is never shown, as a hidden main window
    QMessageBox::critical(&hidden, QString::fromStdString(title), QString::fromStdString(text));
  } catch (...) {
  }
}

}  // namespace tavro::installer
