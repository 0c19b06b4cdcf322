/*
 * Checks the demo-data program and the report and timeline command-line tools end to end. The demo
 * main is called directly with stdout captured, and the JSONL file it writes is read back through
 * load_events and compared with demo_events. The tools are driven through run_tool by the local
 * run helper, which passes in-memory streams and returns the exit code and both outputs. The
 * middle of the tools test points TAVRO_HOME at a temporary directory and unsets it afterwards, so
 * no other case reads that home.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "platform/os.hpp"
#include "platform/paths.hpp"
#include "rows.hpp"
#include "tavro_demo_data/demo_data.hpp"
#include "tavro_value/events.hpp"
#include "tavro_value/tools/value_tools.hpp"
#include "tests/support/support.hpp"

using namespace tavro::value;
using tavro::test::TempDir;
namespace demo = tavro::demo_data;

namespace {

// Exit code plus everything the tool wrote to its output and error streams in one run.
struct ToolRun {
  int code;
  std::string out, err;
};

// Prepends a program name so args lines up with argv[1..]; the char pointers point into this
// frame's copy of args, which lives until run_tool has returned.
ToolRun run(Tool tool, std::vector<std::string> args) {
  args.insert(args.begin(), "tool");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  std::ostringstream out, err;
  int code = run_tool(tool, static_cast<int>(argv.size()), argv.data(), out, err);
  return {code, out.str(), err.str()};
}

}  // namespace

TEST(DemoData, ProgramPrintsAndWritesRowsThatReadBack) {
  TempDir dir;
  char prog[] = "demo";
  char* no_args[] = {prog};
  testing::internal::CaptureStdout();
  EXPECT_EQ(demo::main(1, no_args), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "样例事件 23 条\n");
  // Without a path argument the program only prints the count, and nothing appears in the
  // temporary directory.
  EXPECT_TRUE(fs::is_empty(dir.path));

  std::string target = (dir / "sample.jsonl").string();
  char* args[] = {prog, target.data()};
  testing::internal::CaptureStdout();
  EXPECT_EQ(demo::main(2, args), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "样例事件 23 条\n已写入 " + target + "\n");

  std::string text = tavro::test::read_file(target);
  EXPECT_EQ(text.rfind("{\"ts\": \"", 0), 0u);  // ", " and ": " separators, as written
  EXPECT_NE(text.find("\"written_previews\": [\"接入 Tavro"), std::string::npos);
  Rows back = load_events({target});
  Json built = demo::demo_events();
  ASSERT_EQ(back.size(), 23u);
  for (std::size_t i = 0; i < back.size(); ++i) {
    // load_events tags every row with its file in _src, so the tag is checked and then removed
    // before comparing with the freshly built row.
    EXPECT_EQ(back[i]["_src"], target);
    back[i].erase("_src");
    Json b = built[i];
    b.erase("ts"), back[i].erase("ts");  // minutes may have turned over between the two builds
    EXPECT_EQ(back[i], b) << i;
  }
  // Every entry of a built event's written and retrieved lists must pass is_fingerprint.
  for (const Json& r : built) {
    for (const char* list : {"written", "retrieved"}) {
      if (!r.contains(list)) continue;
      for (const Json& f : r[list]) EXPECT_TRUE(is_fingerprint(f.get<std::string>())) << f;
    }
  }
  // fp must be deterministic: the literal text and MEM("org") must yield the same fingerprint.
  EXPECT_EQ(demo::fp("接入 Tavro 用的 org 是 tavro-team，5 台电脑共用同一把团队 Key"),
            demo::fp(demo::MEM("org")));
  EXPECT_EQ(demo::fp("abc"), "ba7816bf8f01");
}

TEST(Tools, JsonOutputPagesAndErrors) {
  TempDir dir;
  const std::string now = "2026-03-10T12:00:00+08:00";
  // --now fixes the clock so generated_at can be compared, and --json prints the metrics object to
  // stdout.
  ToolRun j = run(Tool::report, {"--demo", "--now", now, "--json"});
  ASSERT_EQ(j.code, 0) << j.err;
  Json m = Json::parse(j.out);
  EXPECT_EQ(m["generated_at"], "2026-03-10 12:00:00");
  EXPECT_EQ(m["window_days"], 7);
  EXPECT_EQ(m["events"], 23);
  // A key-sorted object would begin with agents, so this holds only while the output keeps
  // insertion order.
  EXPECT_EQ(m.begin().key(), "generated_at");

  fs::path page = dir / "out" / "r.html";
  // Both the --now=value and the --now value forms must be accepted; with --out the tool prints
  // only the page path.
  ToolRun r = run(Tool::report, {"--demo", "--now=" + now, "--out", page.string(), "--no-preview"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, page.string() + "\n");
  std::string html = tavro::test::read_file(page);
  EXPECT_NE(html.find("<h1>Tavro 个人记忆周报（样例数据，不是真实统计）</h1>"), std::string::npos);
  EXPECT_NE(html.find("片段已隐藏（可安全对外分享）"), std::string::npos);

  // Real events by default from the Tavro home; the page lands in its reports folder.
  tavro::platform::set_env("TAVRO_HOME", dir.path.string());
  // Two recalls, one the day before now and one about ten weeks earlier, so the 7-day report
  // counts one and --days 0 counts both.
  tavro::test::write_file(dir / "events.jsonl",
                          test_rows::recall("2026-03-09T12:00:00+08:00", "d", "a", {}).dump() +
                              "\n" +
                              test_rows::recall("2026-01-01T12:00:00+08:00", "d", "a", {}).dump());
  ToolRun t = run(Tool::timeline, {"--now", now});
  ASSERT_EQ(t.code, 0) << t.err;
  // With no --out the timeline page goes into reports under the home, named after the local date
  // of now.
  EXPECT_EQ(t.out, (dir / "reports" / "timeline_").string() +
                       tavro::platform::format_local(test_rows::at(now), "%Y-%m-%d") + ".html\n");
  EXPECT_NE(tavro::test::read_file(t.out.substr(0, t.out.size() - 1)).find("共 2 条事件"),
            std::string::npos);
  // --minutes replaces the per-event minutes reported under tsr.
  ToolRun week = run(Tool::report, {"--now", now, "--json", "--minutes", "2"});
  EXPECT_EQ(Json::parse(week.out)["events"], 1);
  EXPECT_EQ(Json::parse(week.out)["tsr"]["per_event_minutes"], 2.0);
  // --days 0 turns the window off: every event counts and window_days is null.
  ToolRun all = run(Tool::report, {"--now", now, "--json", "--days", "0"});
  EXPECT_EQ(Json::parse(all.out)["events"], 2);
  EXPECT_TRUE(Json::parse(all.out)["window_days"].is_null());
  tavro::platform::unset_env("TAVRO_HOME");

  struct Bad {
    std::vector<std::string> args;
    std::string message;
  };
  // Each argument list must make the report exit with code 2 and print its message to the error
  // stream.
  const Bad bad[] = {
      {{"--days", "-1"}, "--days 需要一个不小于 0 的整数"},
      {{"--days"}, "选项 --days 缺少取值"},
      {{"--minutes", "abc"}, "--minutes 需要一个不小于 0 的数"},
      {{"--now", "someday"}, "--now 不是可识别的时间"},
      {{"--demo", "--events", "x"}, "--demo 与 --events 不能同时使用"},
      {{"--bogus"}, "未知选项：--bogus"},
      {{"--no-preview=1"}, "选项 --no-preview 不带取值"},
  };
  for (const auto& b : bad) {
    ToolRun e = run(Tool::report, b.args);
    EXPECT_EQ(e.code, 2) << b.message;
    EXPECT_NE(e.err.find(b.message), std::string::npos) << e.err;
  }
  EXPECT_EQ(run(Tool::timeline, {"--json"}).code, 2);  // the timeline has no JSON output

  fs::create_directories(dir / "adir");
  // A directory given as the events file cannot be read; that exits with 1, not the usage code 2.
  ToolRun unreadable = run(Tool::report, {"--events", (dir / "adir").string(), "--json"});
  EXPECT_EQ(unreadable.code, 1);
  EXPECT_NE(unreadable.err.find("无法读取事件文件"), std::string::npos);
}
