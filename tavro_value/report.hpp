#pragma once
// The weekly value report page, and the formatting pieces the timeline page shares with it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_value/events.hpp"
#include "tavro_value/metrics.hpp"

namespace tavro::value {

// "—" for null; else ratio × 100 with `digits` decimals and "%".
std::string fmt_pct(const Json& ratio, int digits = 1);
// "—" for null; else the number cut toward zero.
std::string fmt_int(const Json& number);
// A real number without decimals, an exact half going to the even neighbour; "—" for null.
std::string fmt_round0(const Json& number);
// HTML-escaped text of any value; empty for null.
std::string _esc(const Json& value);
std::string _esc(std::string_view text);
inline std::string _esc(const std::string& text) { return _esc(std::string_view(text)); }
inline std::string _esc(const char* text) { return _esc(std::string_view(text)); }
// A horizontal bar for a fraction; empty for null.
std::string _bar(const Json& fraction, double scale = 1.0);

extern const std::string CSS;

inline const std::string REPORT_TITLE = "Tavro 个人记忆周报";

struct ReportOptions {
  std::string title = REPORT_TITLE;
  bool show_preview = true;
  // The recall trace component; default: static/recall_trace.js in the resource directory.
  std::optional<std::filesystem::path> component;
};

std::string render_report_html(const Json& m, const ReportOptions& options = {});
// The same page from compact metrics; only the entries the page shows are turned into text.
std::string render_report_html(const Metrics& m, const ReportOptions& options = {});

// One row of the metrics table; `explain` is HTML, the rest plain text.
struct MetricRow {
  std::string name;
  std::string sub;  // empty when the row has no sub-label
  std::string value;
  std::string counts;
  std::string explain_html;
};
std::vector<MetricRow> _metric_rows(const Json& m);
std::string _render_trace_block(const Json& m, bool show_preview,
                                const std::optional<std::filesystem::path>& component = {});
std::filesystem::path default_component_path();

// Writes the page (platform line ends), creating missing directories; throws on failure.
std::filesystem::path save_html(const std::string& html, const std::filesystem::path& out);
// Today in the machine's local zone, "%Y-%m-%d".
std::string now_stamp();

// The head and card markup both pages use.
std::string page_head(const std::string& title);
std::string card_html(const std::string& value, const std::string& title,
                      const std::string& detail_html, bool na);

}  // namespace tavro::value
