/*
 * Tests setup_autoupdate, which copies the bundled tavro_update.py into the Tavro home and, on
 * Windows only, registers a daily update task and a 30-minute actions task through schtasks. The
 * fixture points the resource directory at a temporary folder, builds install targets from the
 * fixture's home, and puts a fake schtasks script in place that records its arguments and can fail
 * per task. Each test picks the OS with set_os and then checks the returned record, the log lines,
 * the copied script and the recorded schtasks calls.
 */
#include <gtest/gtest.h>

#include "installer_gui/errors.hpp"
#include "installer_gui/install.hpp"
#include "installer_gui/packages.hpp"
#include "platform/os.hpp"
#include "platform/paths.hpp"
#include "tests/unit/packages/fixture.hpp"

namespace tavro::test::packages {
namespace {

using installer::setup_autoupdate;
using platform::Json;

class AutoupdateTest : public PackagesTest {
 protected:
  // The python path is never executed. It only appears inside the command that the tasks would
  // run.
  fs::path resources, schtasks_log, python = "C:/Py/python.exe";
  installer::Targets targets;
  std::vector<std::string> log;

  void SetUp() override {
    // The base SetUp runs first because tmp and home come from it.
    PackagesTest::SetUp();
    resources = tmp / "resources";
    schtasks_log = tmp / "schtasks.log";
    fs::create_directories(resources);
    platform::set_resource_dir(resources);
    targets = installer::make_targets(home.string());
  }
  platform::LogFn logger() {
    return [this](const std::string& line) { log.push_back(line); };
  }
  fs::path copied() const { return targets.tavro_home() / "tavro_update.py"; }
  // Records each call's arguments, one per line, and a "--" line after each call.
  void fake_schtasks(const std::string& daily, const std::string& actions) {
    // With /Create /TN name, $3 is the task name, so only tavro-actions gets the actions behaviour
    // and every other call gets the daily one. Paths are passed through sq so they survive shell
    // quoting.
    script("schtasks", "for a in \"$@\"; do printf '%s\\n' \"$a\" >> " + sq(schtasks_log.string()) +
                           "; done\nprintf -- '--\\n' >> " + sq(schtasks_log.string()) +
                           "\ncase \"$3\" in tavro-actions) " + actions + " ;; *) " + daily +
                           " ;; esac");
  }
  // Builds the /TR value as the quoted python path followed by the quoted copied script, the same
  // string the recorded call must contain.
  std::string task_command() const {
    return "\"" + python.string() + "\" \"" + copied().string() + "\"";
  }
};

TEST_F(AutoupdateTest, OnlyWindowsRegistersAndOnlyWithTheUpdater) {
  write_file(resources / "tavro_update.py", "print('update')\n");
  fake_schtasks("exit 0", "exit 0");
  Json rec = setup_autoupdate(targets, python, logger());
  // With the default OS the script is neither copied nor registered, even though the updater
  // exists and schtasks would succeed.
  EXPECT_EQ(platform::dump_line(rec),
            R"({"task":"tavro-autoupdate","status":"skipped:non-windows"})");
  EXPECT_EQ(log, std::vector<std::string>{
                     "  ℹ️ 自动更新：非 Windows 暂不注册计划任务（mac 走 "
                     "launchd，待办）"});
  EXPECT_FALSE(fs::exists(copied()));

  platform::set_os(platform::Os::windows);
  fs::remove(resources / "tavro_update.py");
  // Removing the resource file makes the source lookup find nothing.
  EXPECT_EQ(installer::_updater_source(), std::nullopt);
  log.clear();
  rec = setup_autoupdate(targets, python, logger());
  EXPECT_EQ(platform::dump_line(rec),
            R"({"task":"tavro-autoupdate","status":"error:updater-missing"})");
  EXPECT_EQ(log, std::vector<std::string>{
                     "  ⚠️ 自动更新：找不到 tavro_update.py（打包 datas "
                     "缺失？）—— 本次安装仍有效，升级需手动"});
  // A missing updater stops the stage before any schtasks call, so the log file was never created.
  EXPECT_FALSE(fs::exists(schtasks_log));
  EXPECT_FALSE(fs::exists(copied()));
}

TEST_F(AutoupdateTest, RegistersBothTasksWithTheCopiedScript) {
  platform::set_os(platform::Os::windows);
  write_file(resources / "tavro_update.py", "print('new')\n");
  write_file(copied(), "print('old')\n");
  EXPECT_EQ(installer::_updater_source(), resources / "tavro_update.py");
  fake_schtasks("exit 0", "exit 0");

  Json rec = setup_autoupdate(targets, python, logger());
  Json expected = {{"task", "tavro-autoupdate"},
                   {"status", "registered"},
                   {"script", copied().string()},
                   {"schedule", "每日 09:30"},
                   {"actions_task", {{"task", "tavro-actions"}, {"ok", true}, {"every_min", 30}}}};
  // Compared as dumped text, so key order in the record matters too.
  EXPECT_EQ(platform::dump_line(rec), platform::dump_line(expected));
  EXPECT_EQ(read_file(copied()), "print('new')\n");

  const std::string cmd = task_command();
  // The daily task runs at 09:30, and the actions task runs the same command with --actions-only
  // every 30 minutes. Both use /F, and the daily task is created first.
  EXPECT_EQ(read_file(schtasks_log), "/Create\n/TN\ntavro-autoupdate\n/TR\n" + cmd +
                                         "\n/SC\nDAILY\n/ST\n09:30\n/F\n--\n"
                                         "/Create\n/TN\ntavro-actions\n/TR\n" +
                                         cmd + " --actions-only\n/SC\nMINUTE\n/MO\n30\n/F\n--\n");
  EXPECT_EQ(log, (std::vector<std::string>{
                     "  ✅ 自动更新：已注册计划任务 tavro-autoupdate（每日 09:30 检查升级）",
                     "     从此版本自动升级，**无需再重装**；新版本在宿主下次拉起 MCP 时生效。",
                     "  ✅ 后台指令通道：已注册 tavro-actions（每 30 分钟拉一次）",
                     "     ⇒ 管理后台点「⚡ 立即同步」，这台机器最迟 30 "
                     "分钟内执行，不用再到机器上操作。"}));
}

TEST_F(AutoupdateTest, ActionsTaskFailingAloneIsRecordedSilently) {
  platform::set_os(platform::Os::windows);
  write_file(resources / "tavro_update.py", "print('new')\n");
  fake_schtasks("exit 0", "echo 'ERROR: denied' >&2; exit 1");
  Json rec = setup_autoupdate(targets, python, logger());
  EXPECT_EQ(rec["status"], "registered");
  EXPECT_EQ(platform::dump_line(rec["actions_task"]),
            R"({"task":"tavro-actions","ok":false,"every_min":30})");
  // Only the two daily-task lines are logged, and the failed actions task shows up only as ok
  // false in the record.
  EXPECT_EQ(log.size(), 2u);
}

TEST_F(AutoupdateTest, DailyTaskFailureKeepsTheToolsOwnWords) {
  platform::set_os(platform::Os::windows);
  write_file(resources / "tavro_update.py", "print('new')\n");
  // tail is 250 'x' plus 50 '后', 300 characters in all. With '前' in front, the output is 301
  // characters.
  std::string tail = std::string(250, 'x');
  for (int i = 0; i < 50; ++i) tail += "后";
  struct Case {
    const char* name;
    std::string daily;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"error output wins", "echo 'on stdout'; printf '错误: 拒绝访问。' >&2; exit 1",
       "错误: 拒绝访问。"},
      // 301 characters: the last 300, counted in characters, drop only the first.
      {"standard output when the error output is empty",
       "printf '%s' " + sq("前" + tail) + "; exit 2", tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    fs::remove(schtasks_log);
    fake_schtasks(c.daily, "exit 0");
    Json rec = setup_autoupdate(targets, python, logger());
    Json expected = {
        {"task", "tavro-autoupdate"}, {"status", "error:schtasks"}, {"error", c.error}};
    EXPECT_EQ(platform::dump_line(rec), platform::dump_line(expected));
    EXPECT_EQ(
        log,
        std::vector<std::string>{
            "  ⚠️ 自动更新：计划任务注册失败 —— 版本升级需手动跑：" +
            copied().string()});
    // After the daily task fails, the actions task is never attempted.
    EXPECT_EQ(read_file(schtasks_log).find("tavro-actions"), std::string::npos);
  }
}

TEST_F(AutoupdateTest, SchedulerThatCannotRunStopsTheStage) {
  platform::set_os(platform::Os::windows);
  write_file(resources / "tavro_update.py", "print('new')\n");
  // With no fake schtasks set up, the command cannot be started at all. That throws InstallError
  // instead of being recorded as a status.
  EXPECT_THROW(setup_autoupdate(targets, python, logger()), installer::InstallError);
}

}  // namespace
}  // namespace tavro::test::packages
