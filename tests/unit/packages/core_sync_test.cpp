/*
 * Tests _run_core_sync, which runs core sync through a given python and reduces the exit code, the
 * last line of standard output and the error output to a JSON record plus log lines. A fake python
 * from the fixture plays the child through a shell body, so each case fixes its output and exit
 * code. Cases cover success, failure, the approval-pending case with its own message, cut-down
 * output, a timeout and a missing executable.
 */
#include <gtest/gtest.h>

#include "installer_gui/packages.hpp"
#include "platform/json.hpp"
#include "tests/unit/packages/fixture.hpp"

namespace tavro::test::packages {
namespace {

using installer::_run_core_sync;
using platform::Json;

class CoreSyncTest : public PackagesTest {
 protected:
  std::vector<std::string> log;
  platform::LogFn logger() {
    return [this](const std::string& line) { log.push_back(line); };
  }
  // Only the core_sync body of FakePython is set, and the fake is created under the name python.
  fs::path sync_python(const std::string& body) {
    FakePython f;
    f.core_sync = body;
    return fake_python("python", f);
  }
};

// Logged for every outcome that is neither success nor pending approval.
const std::string NOT_DONE =
    "  ⚠️ 核心记忆同步未完成（不影响安装；可手动跑 `python -m "
    "tavro.core_sync`）";
const std::vector<std::string> PENDING = {
    "  ⏸ 核心记忆同步被**设备审批**挡住（当时本机还在待审批）。",
    "    ⇒ 批准后补传任选其一：① 再双击一次安装器直接安装（幂等）；② 跑 "
    "~/.tavro/tavro_update.py；③ 等每天 09:30 自动补传。"};

TEST_F(CoreSyncTest, RecordsTheOutcomeAndToldPendingApart) {
  std::string long_line;
  for (int i = 0; i < 250; ++i) long_line += "长";
  std::string first_200;
  for (int i = 0; i < 200; ++i) first_200 += "长";

  struct Case {
    const char* name;
    std::string out, err;
    int rc;
    std::string record;  // JSON text of the expected record
    std::vector<std::string> log;
  };
  // The record always has rc. result holds the last stdout line when it parses as JSON, and
  // stdout_tail holds it otherwise. stderr_tail is left out only on full success. Pending needs
  // reason ingest_failed together with 403 in the detail or PENDING in the error output; no_key
  // with 403 is not enough. Only ok true counts as done, whatever the exit code. A JSON array is
  // kept as result but is not done. A 250-character line keeps its first 200 characters.
  const std::vector<Case> cases = {
      {"success",
       "scanning\n{\"ok\": true, \"items\": 3, \"result\": {\"inserted\": 2, \"skipped\": 1}}\n",
       "",
       0,
       R"({"rc":0,"result":{"ok":true,"items":3,"result":{"inserted":2,"skipped":1}}})",
       {"  ✅ 核心记忆已同步：3 条（新增 2 / 跳过 1）"}},
      {"success without counts",
       "{\"ok\": true}",
       "",
       0,
       R"({"rc":0,"result":{"ok":true}})",
       {"  ✅ 核心记忆已同步：? 条（新增 ? / 跳过 ?）"}},
      {"exit 0 but ok false",
       "{\"ok\": false, \"reason\": \"no_key\"}\n",
       "boom",
       0,
       R"({"rc":0,"result":{"ok":false,"reason":"no_key"},"stderr_tail":"boom"})",
       {NOT_DONE}},
      {"refused with 403 in the detail",
       "{\"ok\": false, \"reason\": \"ingest_failed\", \"detail\": \"HTTP 403\"}", "", 1,
       R"({"rc":1,"result":{"ok":false,"reason":"ingest_failed","detail":"HTTP 403"},"stderr_tail":"","core_sync_pending":true})",
       PENDING},
      {"refused with PENDING in the error output",
       "{\"ok\": false, \"reason\": \"ingest_failed\", \"detail\": \"refused\"}", "Device PENDING",
       1,
       R"({"rc":1,"result":{"ok":false,"reason":"ingest_failed","detail":"refused"},"stderr_tail":"Device PENDING","core_sync_pending":true})",
       PENDING},
      {"403 for another reason is no approval matter",
       "{\"ok\": false, \"reason\": \"no_key\", \"detail\": \"403\"}",
       "",
       1,
       R"({"rc":1,"result":{"ok":false,"reason":"no_key","detail":"403"},"stderr_tail":""})",
       {NOT_DONE}},
      {"last line not JSON",
       "Traceback\nModuleNotFoundError: No module named 'tavro'\n",
       "trace",
       1,
       R"({"rc":1,"stdout_tail":"ModuleNotFoundError: No module named 'tavro'","stderr_tail":"trace"})",
       {NOT_DONE}},
      {"long line cut to 200 characters",
       long_line,
       "",
       0,
       R"({"rc":0,"stdout_tail":")" + first_200 + R"(","stderr_tail":""})",
       {NOT_DONE}},
      {"no output", "", "", 0, R"({"rc":0,"stderr_tail":""})", {NOT_DONE}},
      {"JSON but not an object",
       "[1, 2]",
       "",
       0,
       R"({"rc":0,"result":[1,2],"stderr_tail":""})",
       {NOT_DONE}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    // printf '%s' writes each text exactly, without adding a newline or reading % signs in it.
    fs::path python = sync_python("printf '%s' " + sq(c.out) + "; printf '%s' " + sq(c.err) +
                                  " >&2; exit " + std::to_string(c.rc));
    Json rec = _run_core_sync(python, logger());
    EXPECT_EQ(platform::dump_line(rec), c.record);
    EXPECT_EQ(log, c.log);
  }
}

TEST_F(CoreSyncTest, FailuresToRunLeaveOnlyTheError) {
  // exec makes sleep the child process itself. The 300 ms limit expires long before 20 s, and the
  // record then holds only the error.
  Json rec = _run_core_sync(sync_python("exec /bin/sleep 20"), logger(), std::nullopt,
                            std::chrono::milliseconds(300));
  EXPECT_EQ(platform::dump_line(rec), R"({"error":"TimeoutExpired: timed out after 300 ms"})");
  EXPECT_EQ(log,
            std::vector<std::string>{
                "  ⚠️ 核心记忆同步跳过（TimeoutExpired）—— 不影响安装"});

  log.clear();
  rec = _run_core_sync(tmp / "no-such-python", logger());
  // A python that does not exist leaves a single error field starting with FileNotFoundError.
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec["error"].get<std::string>().rfind("FileNotFoundError: ", 0), 0u);
  EXPECT_EQ(log,
            std::vector<std::string>{
                "  ⚠️ 核心记忆同步跳过（FileNotFoundError）—— 不影响安装"});
}

// A sandboxed install syncs the sandbox: the child runs in, and is told, that Tavro home.
TEST_F(CoreSyncTest, RunsInTheGivenTavroHome) {
  fs::path sandbox = tmp / "sandbox" / ".tavro";
  // The child reports TAVRO_HOME and its working directory back as JSON, so the record shows both.
  fs::path python = sync_python(
      "printf '{\"ok\": true, \"home\": \"%s\", \"cwd\": \"%s\"}' \"$TAVRO_HOME\" \"$PWD\"");
  Json rec = _run_core_sync(python, logger(), sandbox);
  EXPECT_EQ(rec["result"]["home"], sandbox.string());
  EXPECT_EQ(rec["result"]["cwd"], sandbox.string());
}

}  // namespace
}  // namespace tavro::test::packages
