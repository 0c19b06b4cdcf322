#include <gtest/gtest.h>

#include "installer_gui/sharing.hpp"
#include "platform/os.hpp"
#include "tests/unit/sharing/fixture.hpp"

namespace tavro::test::sharing {
namespace {

using installer::_enum_via_sdk;
using installer::share_history_preview;
using packages::sq;

const std::string CODEX_REPORT =
    R"({"agent": "codex", "count": 1, "bytes": 3, "kinds": {"memory": 1}, "items": [{"text": "abc"}]})";

class EnumerationTest : public SharingTest {
 protected:
  // A fake interpreter: records how it was started, runs `workbuddy` for that agent and
  // answers codex with a fixed report.
  fs::path fake(const std::string& workbuddy) {
    // The log records $1, $3 and $4, where the tests expect the flag, the agent name and the root;
    // $2 is left out.
    return script("python",
                  "printf '%s|%s|%s|%s|%s|%s|%s\\n' \"$PWD\" \"$HOME\" \"$TAVRO_HOME\" "
                  "\"$USERPROFILE\" \"$1\" \"$3\" \"$4\" >> " +
                      sq(calls_log.string()) +
                      "\n"
                      "case \"$3\" in\n"
                      "  workbuddy) " +
                      workbuddy +
                      " ;;\n"
                      "  codex) printf '%s\\n' " +
                      sq(CODEX_REPORT) +
                      " ;;\n"
                      "  *) exit 9 ;;\n"
                      "esac\n");
  }
};

TEST_F(EnumerationTest, FailuresAndUnreadableReportsMakeTheAgentUnavailable) {
  // 130 characters of error must come out as 120, counted by character even though each one takes
  // three bytes.
  std::string long_error, cut_error;
  for (int i = 0; i < 130; ++i) long_error += "错";
  for (int i = 0; i < 120; ++i) cut_error += "错";
  const std::string fail = "  ⚠ workbuddy：枚举失败（";
  const std::string tail = "）—— 摘要不可用";
  const std::string report =
      R"({"agent": "workbuddy", "count": 1, "bytes": 2, "kinds": {"memory": 1}, "items": [{"text": "hi"}]})";

  struct Case {
    const char* name;
    std::string body;  // shell run for the workbuddy enumeration
    bool available;
    std::vector<std::string> log;
  };
  // A failing exit or a time-out produces a warning with the reason: the exit code, the last
  // non-empty stderr line cut to 120 characters, or TimeoutExpired. An exit 0 whose output holds
  // no usable report leaves the agent unavailable with nothing logged.
  const std::vector<Case> cases = {
      {"exit 1 and nothing on stderr", "exit 1", false, {fail + "rc=1" + tail}},
      {"exit 3 with a traceback: its last line",
       "printf 'Traceback (most recent call last):\\n  File x\\nModuleNotFoundError: No module "
       "named tavro\\n\\n' >&2; exit 3",
       false,
       {fail + "ModuleNotFoundError: No module named tavro" + tail}},
      {"a long error line is cut to 120 characters",
       "printf '%s\\n' " + sq(long_error) + " >&2; exit 1",
       false,
       {fail + cut_error + tail}},
      {"time-out", "exec /bin/sleep 20", false, {fail + "TimeoutExpired" + tail}},
      {"exit 0 without a report line", "printf 'done\\n'", false, {}},
      {"a report line that is not JSON", "printf '{oops\\n'", false, {}},
      {"a JSON object without the report's fields",
       "printf '{\"agent\": \"workbuddy\"}\\n'",
       false,
       {}},
      {"items that are not objects",
       "printf '%s\\n' " +
           sq(R"({"agent": "workbuddy", "count": 1, "bytes": 0, "kinds": {}, "items": [7]})"),
       false,
       {}},
      {"warnings and an earlier object before the report",
       "printf 'UserWarning: old\\n{\"partial\": true}\\n'; printf '%s\\n' " + sq(report) +
           "; echo 'warning: on stderr' >&2",
       true,
       {}},
      {"the report in CR LF output", "printf '%s\\r\\n' " + sq(report), true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    fs::path python = fake(c.body);
    // The 1500 ms limit bounds the sleeping case so the time-out path finishes quickly.
    auto got = _enum_via_sdk(targets, python, "workbuddy", targets.workbuddy_dir(), logger(),
                             std::chrono::milliseconds(1500));
    EXPECT_EQ(got.has_value(), c.available);
    if (got) {
      // When available, the items come from the report line, past any warnings and earlier
      // objects, and a trailing CR does not stop it parsing.
      EXPECT_EQ((*got)["items"], Json::parse(R"([{"text": "hi"}])"));
    }
    EXPECT_EQ(log, c.log);
  }

  log.clear();
  // A missing interpreter is reported as FileNotFoundError rather than thrown.
  EXPECT_FALSE(
      _enum_via_sdk(targets, tmp / "no-such-python", "codex", targets.codex_dir(), logger()));
  EXPECT_EQ(log, std::vector<std::string>{"  ⚠ codex：枚举失败（FileNotFoundError）—— 摘要不可用"});
}

// The child runs in the Tavro home with the run's home, whatever our own HOME says; the
// root arrives as its own argument, quotes and all.
TEST_F(EnumerationTest, ChildRunsInTheTavroHomeWithTheRunsHome) {
  fs::path python = fake("exit 1");
  // th and h belong to the run's targets, while home is the fixture's own, so the expected lines
  // tell them apart.
  const std::string th = targets.tavro_home().string(), h = targets.home.string();
  _enum_via_sdk(targets, python, "workbuddy", targets.workbuddy_dir(), logger());
  platform::set_os(platform::Os::windows);
  _enum_via_sdk(targets, python, "codex", targets.codex_dir(), logger());
  // The child's working directory and TAVRO_HOME are the Tavro home, and HOME is the run's home.
  // USERPROFILE keeps the outer value under linux and becomes the run's home once the OS is
  // windows.
  EXPECT_EQ(calls(),
            (std::vector<std::string>{
                th + "|" + h + "|" + th + "|" + home.string() + "|-c|workbuddy|" +
                    targets.workbuddy_dir().string(),
                th + "|" + h + "|" + th + "|" + h + "|-c|codex|" + targets.codex_dir().string()}));
}

TEST_F(EnumerationTest, PreviewPassesOverAgentsWithoutHistoryAndGoesOnAfterAFailure) {
  // The final false leaves persona items out.
  fs::path python = fake("exit 1");
  Json preview =
      share_history_preview(targets, {"workbuddy", "harness", "codex"}, python, logger(), false);
  // The failed agent appears as unavailable with no counts, and the next agent still contributes
  // its item. The agent named harness is absent from the summary.
  EXPECT_EQ(preview, Json::parse(R"({
      "summary": [{"agent": "workbuddy", "available": false},
                  {"agent": "codex", "available": true, "count": 1, "bytes": 3,
                   "kinds": {"memory": 1}}],
      "items": [{"text": "abc", "metadata": {"shared_via": "m2b3", "device_id": ""}}],
      "total": 1, "persona_skipped": 0})"));
  // Sizes print in KB with one decimal, so 3 bytes shows as 0.0 KB.
  EXPECT_EQ(log, (std::vector<std::string>{"  ⚠ workbuddy：枚举失败（rc=1）—— 摘要不可用",
                                           "  📋 codex：1 条 · 0.0 KB · 类型 memory=1"}));
  EXPECT_EQ(calls().size(), 2u);  // harness is never enumerated
}

// The real enumeration script, in the system interpreter.
TEST_F(EnumerationTest, ScriptReportsUnknownAgentsAndMissingPackages) {
  // The real script refuses an unknown agent with its own message. Without the tavro package, the
  // import error becomes the reason.
  EXPECT_FALSE(_enum_via_sdk(targets, PYTHON3, "nobody", targets.home, logger()));
  EXPECT_FALSE(_enum_via_sdk(targets, PYTHON3, "workbuddy", targets.workbuddy_dir(), logger()));
  EXPECT_EQ(log, (std::vector<std::string>{
                     "  ⚠ nobody：枚举失败（没有这个 Agent 的历史适配器：nobody）—— 摘要不可用",
                     "  ⚠ workbuddy：枚举失败（ModuleNotFoundError: No module named 'tavro'）—— "
                     "摘要不可用"}));
}

// Counting and tagging through the real script and stand-in adapters: workbuddy's takes the
// root, codex's refuses it and must then read the run's home, never ours.
TEST_F(EnumerationTest, PreviewCountsKindsAndBytesAndLeavesPersonaOutUnlessAsked) {
  install_stand_in_adapters();
  write_items(
      targets.workbuddy_dir(),
      {Json{{"text", std::string(1527, 'a')}, {"kind", "persona"}}, Json{{"text", "记忆库"}},
       Json{{"kind", "memory"},
            {"metadata", {{"path", "m.md"}, {"device_id", "old"}, {"where", "?"}}}}});
  write_items(targets.codex_dir(), {Json{{"text", "sandbox codex"}, {"kind", ""}}});
  write_items(home / ".codex", {Json{{"text", "the real home's codex"}}});

  // bytes 1536 is 1527 plus the 9 UTF-8 bytes of the CJK text plus nothing for the item without
  // text. Items with no kind or an empty kind are counted as memory. The persona item is counted
  // in the summary but kept out of items, so persona_skipped is 1.
  Json preview = share_history_preview(targets, {"workbuddy", "codex"}, PYTHON3, logger());
  const std::string th = targets.tavro_home().string();
  // The old device_id comes back emptied, and where is the child's working directory and Tavro
  // home.
  EXPECT_EQ(preview, Json::parse(R"({
      "summary": [{"agent": "workbuddy", "available": true, "count": 3, "bytes": 1536,
                   "kinds": {"persona": 1, "memory": 2}},
                  {"agent": "codex", "available": true, "count": 1, "bytes": 13,
                   "kinds": {"memory": 1}}],
      "items": [{"text": "记忆库", "metadata": {"shared_via": "m2b3", "device_id": ""}},
                {"kind": "memory", "metadata": {"path": "m.md", "device_id": "",
                 "where": {"cwd": )" +
                                 Json(th).dump() + R"(, "tavro_home": )" + Json(th).dump() + R"(},
                 "shared_via": "m2b3"}},
                {"text": "sandbox codex", "kind": "",
                 "metadata": {"shared_via": "m2b3", "device_id": ""}}],
      "total": 3, "persona_skipped": 1})"));
  EXPECT_EQ(log,
            (std::vector<std::string>{"  📋 workbuddy：3 条 · 1.5 KB · 类型 memory=2、persona=1",
                                      "  📋 codex：1 条 · 0.0 KB · 类型 memory=1"}));

  // With persona included, all three items are kept, and the persona item carries the
  // visibility_pending and persona_included marks.
  Json with = share_history_preview(targets, {"workbuddy"}, PYTHON3, logger(), true);
  EXPECT_EQ(with["total"], 3);
  EXPECT_EQ(with["persona_skipped"], 0);
  EXPECT_EQ(with["items"][0]["metadata"], Json::parse(R"({"shared_via": "m2b3", "device_id": "",
      "visibility_pending": "private:013", "persona_included": "1"})"));
}

TEST(FilterAndTag, SubjectAndDeviceGoIntoMetadataThatIsAnObject) {
  auto f = installer::_filter_and_tag(Json::parse(R"([
      {"text": "a", "metadata": "not an object"},
      {"text": "b", "kind": "persona", "metadata": {"keep": 1, "device_id": "old"}}])"),
                                      "alice", "dev-1", true);
  // The last argument includes persona items, so nothing is skipped.
  EXPECT_EQ(f.persona_skipped, 0);
  // Metadata that is not an object is replaced by a new one. An existing object keeps its other
  // keys, while device_id is overwritten with the given device and shared_by is added.
  EXPECT_EQ(f.kept, Json::parse(R"([
      {"text": "a", "metadata": {"shared_via": "m2b3", "device_id": "dev-1", "shared_by": "alice"}},
      {"text": "b", "kind": "persona", "metadata": {"keep": 1, "device_id": "dev-1",
       "shared_via": "m2b3", "visibility_pending": "private:013", "persona_included": "1",
       "shared_by": "alice"}}])"));
}

}  // namespace
}  // namespace tavro::test::sharing
