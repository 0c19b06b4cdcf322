// Fuzz target for the events loader and the metrics: any bytes as an events file must load
// without a crash or sanitizer report, and the two row shapes must give the same metrics.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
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
  Json m = compute(table, o);
  Rows rows = window(load_events({path}), 7, now);
  if (compute(rows, o) != m) __builtin_trap();  // the two shapes disagree

  (void)render_report_html(m, ReportOptions{REPORT_TITLE, true, std::string("/nonexistent")});
  TimelineOptions to;
  to.m = m;
  (void)render_timeline_html(table, to);
  (void)parse_ts(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
