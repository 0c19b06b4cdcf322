// Fuzz target for the events loader and the metrics: any bytes as an events file must load
// without a crash or sanitizer report, the two row shapes must give the same metrics, and the
// compact metrics must print and render exactly as their JSON record.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>

#include "tavro_value/events.hpp"
#include "tavro_value/metrics.hpp"
#include "tavro_value/report.hpp"
#include "tavro_value/timeline.hpp"

using namespace tavro::value;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = "/tmp/tavro_events_fuzz_" + std::to_string(getpid()) + ".jsonl";
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  } else {
    return 0;
  }
  const SysTime now = *parse_ts(std::string_view("2026-03-10T12:00:00+08:00"));
  const ComputeOptions o{7, 1.5, now};

  EventTable table = load_event_table({path});
  window_table(table, 7, now);
  Metrics compact = compute_metrics(table, o);
  Json m = compact.to_json();
  Rows rows = window(load_events({path}), 7, now);
  if (compute(rows, o) != m) __builtin_trap();  // the two shapes disagree

  // What the tools print and render from compact metrics equals the JSON record's forms.
  std::ostringstream printed;
  write_json(compact, printed);
  if (printed.str() != tavro::platform::dump_pretty(m)) __builtin_trap();
  const ReportOptions ro{REPORT_TITLE, true, std::string("/nonexistent")};
  if (render_report_html(compact, ro) != render_report_html(m, ro)) __builtin_trap();
  TimelineOptions to;
  to.m = m;
  (void)render_timeline_html(table, to);
  (void)parse_ts(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
