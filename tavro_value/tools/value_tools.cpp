/*
 * Parses the command line of value_report and timeline_view and runs them. parse turns the
 * arguments into Options and throws UsageError for anything unusable; run_tool reports that error
 * with the usage text and exit code 2. run_tool then loads the events or builds demo rows, applies
 * the day window, and computes the metrics. It either prints them as JSON or renders the report or
 * timeline page and prints the path the page was saved to. Any other exception on the way gives
 * exit code 1.
 */
#include "tavro_value/tools/value_tools.hpp"

#include <charconv>
#include <cmath>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/time.hpp"
#include "tavro_demo_data/demo_data.hpp"
#include "tavro_value/events.hpp"
#include "tavro_value/metrics.hpp"
#include "tavro_value/report.hpp"
#include "tavro_value/timeline.hpp"

namespace tavro::value {

namespace {

// Appended to the page title when --demo is used.
const std::string SAMPLE_NOTE = "（样例数据，不是真实统计）";

struct Options {
  std::vector<fs::path> events;
  // Unset means the tool's default: 7 days for the report and 0, meaning no window, for the
  // timeline.
  std::optional<int> days;
  double minutes = TS_PER_MINUTE;
  bool preview = true;
  std::optional<fs::path> out;
  bool demo = false;
  std::optional<SysTime> now;
  bool json = false;
  bool help = false;
};

struct UsageError {
  std::string message;
};

std::string usage(Tool tool) {
  std::string name = tool == Tool::report ? "value_report" : "timeline_view";
  std::string s = "用法：" + name +
                  " [--events 文件]... [--days N] [--minutes X] [--no-preview] [--out 文件] "
                  "[--demo] [--now 时间]";
  if (tool == Tool::report) s += " [--json]";
  s += "\n  --events 文件  事件文件，可重复；缺省为 Tavro 目录下的 events.jsonl\n"
       "  --days N       只看最近 N 天（0 = 全部；缺省 " +
       std::string(tool == Tool::report ? "7" : "0") +
       "）\n"
       "  --minutes X    每条被用上的记忆折算的分钟数（缺省 1.5）\n"
       "  --no-preview   隐藏记忆片段，只显示指纹（可对外分享）\n"
       "  --out 文件     页面写到这里；缺省写入 Tavro 目录下的 reports\n"
       "  --demo         用样例数据生成（标题注明不是真实统计）\n"
       "  --now 时间     计算所用的当前时间（ISO 8601），便于复现\n";
  if (tool == Tool::report) s += "  --json         不写页面，按字段顺序打印指标记录（JSON）\n";
  return s;
}

Options parse(Tool tool, int argc, char** argv) {
  Options o;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i], value;
    bool inline_value = false;
    // Only arguments starting with -- are split at the first '=', so --days=3 works like --days 3.
    // A separate value that contains '=' is left alone.
    if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inline_value = true;
    }
    // Without an inline value, take consumes the next argument and advances i, so the loop does
    // not read that argument as an option.
    auto take = [&]() -> std::string {
      if (inline_value) return value;
      if (i + 1 >= args.size()) throw UsageError{"选项 " + name + " 缺少取值"};
      return args[++i];
    };
    // Flags reject an inline value such as --demo=1.
    auto flag = [&]() {
      if (inline_value) throw UsageError{"选项 " + name + " 不带取值"};
    };
    if (name == "--events") {
      o.events.emplace_back(take());
    } else if (name == "--days") {
      std::string v = take();
      int d = -1;
      // from_chars must consume the whole text, so "3x" and "" are rejected, and d < 0 rejects
      // "-1".
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
      if (ec != std::errc() || p != v.data() + v.size() || d < 0)
        throw UsageError{"--days 需要一个不小于 0 的整数，收到：" + v};
      o.days = d;
    } else if (name == "--minutes") {
      std::string v = take();
      double x = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
      // Infinity and NaN are rejected even though from_chars parses them.
      if (ec != std::errc() || p != v.data() + v.size() || !std::isfinite(x) || x < 0)
        throw UsageError{"--minutes 需要一个不小于 0 的数，收到：" + v};
      o.minutes = x;
    } else if (name == "--no-preview") {
      flag();
      o.preview = false;
    } else if (name == "--out") {
      o.out = fs::path(take());
    } else if (name == "--demo") {
      flag();
      o.demo = true;
    } else if (name == "--now") {
      std::string v = take();
      // --now follows the same time rules as the events' ts fields.
      o.now = parse_ts(std::string_view(v));
      if (!o.now) throw UsageError{"--now 不是可识别的时间：" + v};
    } else if (name == "--json" && tool == Tool::report) {
      flag();
      o.json = true;
    } else if (name == "--help" || name == "-h") {
      // --help does not stop parsing, so a later bad option still gives a usage error.
      o.help = true;
    } else {
      throw UsageError{"未知选项：" + args[i]};
    }
  }
  if (o.demo && !o.events.empty()) throw UsageError{"--demo 与 --events 不能同时使用"};
  return o;
}

}  // namespace

int run_tool(Tool tool, int argc, char** argv, std::ostream& out, std::ostream& err) {
  Options o;
  try {
    o = parse(tool, argc, argv);
  } catch (const UsageError& e) {
    err << "❌ " << e.message << "\n" << usage(tool);
    return 2;
  }
  if (o.help) {
    out << usage(tool);
    return 0;
  }
  // One instant drives the demo rows, the window, the metrics and the default file name, so --now
  // makes runs repeatable.
  const SysTime now = o.now ? *o.now : platform::now();
  const int days = o.days.value_or(tool == Tool::report ? 7 : 0);
  try {
    EventTable table;
    if (o.demo) {
      Json sample = demo_data::demo_events(now);
      // The demo rows are generated relative to now.
      table = event_table_from_rows(Rows(sample.begin(), sample.end()));
    } else {
      table = load_event_table(o.events);
    }
    // The table is windowed before the metrics are computed; days 0 is passed to compute_metrics
    // as no window.
    window_table(table, days, now);
    ComputeOptions co;
    co.window_days = days == 0 ? std::nullopt : std::optional<int>(days);
    co.minutes_per_event = o.minutes;
    co.now = now;
    Metrics m = compute_metrics(table, co);
    // With --json nothing is written to disk; the record goes to out.
    if (o.json) {
      write_json(m, out);
      return 0;
    }
    std::string html;
    std::string stem;
    if (tool == Tool::report) {
      ReportOptions ro;
      ro.title = REPORT_TITLE + (o.demo ? SAMPLE_NOTE : "");
      ro.show_preview = o.preview;
      html = render_report_html(m, ro);
      stem = "value_report_";
    } else {
      TimelineOptions to;
      to.title = TIMELINE_TITLE + (o.demo ? SAMPLE_NOTE : "");
      to.show_preview = o.preview;
      // The timeline reuses the windowed record for its cross-agent card instead of computing one
      // over the whole table.
      to.m = std::move(m.record);
      html = render_timeline_html(table, to);
      stem = "timeline_";
    }
    // Without --out, the page goes to a reports directory beside the default events file, named by
    // the tool's stem plus the local date of now.
    fs::path target = o.out ? *o.out
                            : default_events_path().parent_path() / "reports" /
                                  (stem + platform::format_local(now, "%Y-%m-%d") + ".html");
    out << save_html(html, target).string() << "\n";
    return 0;
  } catch (const std::exception& e) {
    err << "❌ " << e.what() << "\n";
    return 1;
  }
}

int run_tool(Tool tool, int argc, char** argv) {
  return run_tool(tool, argc, argv, std::cout, std::cerr);
}

}  // namespace tavro::value
