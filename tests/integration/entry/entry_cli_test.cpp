// The built installer as a user's script runs it: options, exit codes, console, failure log.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "platform/console.hpp"
#include "platform/utf8.hpp"
#include "tests/support/support.hpp"

using namespace tavro::test;

namespace {
// The value is long enough for the failure record to hide it as a long token. This lets the tests
// look for it verbatim to prove it never leaks.
const std::string KEY = "tvk_LIVE_9f8e7d6c5b4a39281706f5e4d3c2b1a0";

// Runs the built installer with HOME set to the given folder and cwd in that folder, killing it
// after 60 s. emplace does not replace a HOME the caller already put in env.
tavro::platform::ProcessResult run(const std::vector<std::string>& args, const fs::path& home,
                                   std::map<std::string, std::string> env = {}) {
  env.emplace("HOME", home.string());
  return run_program(installer_exe(), args, env, home, 60);
}
}  // namespace

TEST(Cli, HelpListsEveryOptionAndExitsZero) {
  TempDir home;
  auto r = run({"--help"}, home.path);
  // Each snippet is one line of the help text. They cover the title, the unattended mode, an
  // option with a value, a choice list and the session hint.
  EXPECT_EQ(r.exit_code, 0);
  for (const char* text :
       {"Tavro 一键安装器（多 Agent）", "无人值守模式（不弹窗）", "--undo-share SOURCE_ID",
        "--join-scope {join,join_with_history,local_only}",
        "--revoke-key 配套：账号会话凭据（也可设 TAVRO_SESSION）；该端点不接受 API Key"})
    EXPECT_NE(r.out.find(text), std::string::npos) << text;
  // Help must exit before creating any state folder under HOME.
  EXPECT_FALSE(fs::exists(home.path / ".tavro"));
}

TEST(Cli, UsageErrorsExitTwoWithoutRecord) {
  TempDir home;
  // The cases are a value outside the --join-scope choices, an unknown option, and --key with no
  // value. All are argument errors caught before any work starts.
  for (auto args :
       std::vector<std::vector<std::string>>{{"--join-scope", "local"}, {"--nope"}, {"--key"}}) {
    auto r = run(args, home.path);
    EXPECT_EQ(r.exit_code, 2) << args[0];
    EXPECT_NE(r.err.find("用法："), std::string::npos);
  }
  // Usage errors count as mistakes in the call, not as failed installs, so no failure record is
  // written.
  EXPECT_FALSE(fs::exists(home.path / ".tavro" / "install_failure.log"));
}

TEST(Cli, ListOutputExactly) {
  TempDir home;
  fs::create_directories(home.path / ".workbuddy" / "binaries");
  write_file(home.path / ".codex" / "config.toml", "");
  TempDir harness;
  // TAVRO_HARNESS_DIR gives the harness entry a folder to report. Without it, the harness line
  // reads as not detected, as in ListOnEmptyHome.
  auto r = run({"--cli", "--list", "--home", home.path.string()}, home.path,
               {{"TAVRO_HARNESS_DIR", harness.path.string()}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The padding after each name is part of the expected text. Changing the column widths or the
  // display names breaks this exact match.
  std::string expected = "✅ workbuddy  WorkBuddy                    " +
                         (home.path / ".workbuddy" / "binaries").string() + "\n" +
                         "✅ codex      CodeX                        " +
                         (home.path / ".codex" / "config.toml").string() + "\n" +
                         "✅ harness    DeepSeek Harness（SDK 集成）     " + harness.path.string() +
                         "\n";
  // The first line is the version banner and its content varies, so only its prefix is checked.
  // Everything after the first newline must match exactly.
  auto first_nl = r.out.find('\n');
  EXPECT_EQ(r.out.substr(0, first_nl).rfind("安装器版本 ", 0), 0u);
  EXPECT_EQ(r.out.substr(first_nl + 1), expected);
}

TEST(Cli, ListOnEmptyHome) {
  TempDir home;
  auto r = run({"--list", "--home", home.path.string()}, home.path);
  ASSERT_EQ(r.exit_code, 0);
  // An absent agent is shown with "·" and names the folder it looked for.
  EXPECT_NE(r.out.find("· workbuddy  WorkBuddy                    未发现（" +
                       (home.path / ".workbuddy").string() + " 不存在）\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("· harness    DeepSeek Harness（SDK 集成）     未自动探测到"),
            std::string::npos);
}

TEST(Failure, KeyOnlyOpensTheWindowPathAndReportsWithoutLeaking) {
  TempDir home;
  // --key alone, without --cli, takes the windowed path. Under this test environment that path
  // fails with exit 1 and a failure record.
  auto r = run({"--key", KEY}, home.path);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("\n❌ 安装器执行失败："), std::string::npos);
  fs::path log = home.path / ".tavro" / "install_failure.log";
  EXPECT_NE(r.out.find("   详情已写入：" + log.string()), std::string::npos);
  std::string record = read_file(log);
  // Both argv[0] and the key value appear only as redaction markers in the recorded command line.
  EXPECT_NE(record.find("argv: <REDACTED:long-token> --key <REDACTED:long-token>\n"),
            std::string::npos)
      << record;
  // read_tree covers every file under HOME, so the key must be absent from all of them as well as
  // from both streams.
  for (const std::string& text : {r.out, r.err, record, read_tree(home.path)})
    EXPECT_EQ(text.find(KEY), std::string::npos);
}

TEST(Failure, TavroHomeDecidesTheLogEvenWithHomeOption) {
  TempDir home, sandbox;
  fs::path th = home.path / "fresh" / "th";
  // An install is a failure in this build or, later, for want of a key: either way a record.
  auto r = run({"--cli", "--home", sandbox.path.string(), "--no-packages"}, home.path,
               {{"TAVRO_HOME", th.string()}, {"TAVRO_BASE_URL", "http://127.0.0.1:1"}});
  EXPECT_EQ(r.exit_code, 1);
  // The log goes under TAVRO_HOME even though --home names a sandbox. The sandbox gets no record
  // of its own.
  EXPECT_TRUE(fs::exists(th / "install_failure.log"));
  EXPECT_FALSE(fs::exists(sandbox.path / ".tavro" / "install_failure.log"));
}

TEST(Failure, TwoFailuresTwoRecords) {
  TempDir home;
  // Both calls fail for want of a usable setup. Only the records they leave behind are checked,
  // not their exit codes.
  run({"--key", "a"}, home.path);
  run({"--invite", "b"}, home.path);
  std::string log = read_file(home.path / ".tavro" / "install_failure.log");
  std::size_t records = 0;
  // Each record starts with a line beginning "\n--- ". Searching again from p + 1 steps past the
  // current match, so each header is counted once.
  for (std::size_t p = log.find("\n--- "); p != std::string::npos; p = log.find("\n--- ", p + 1))
    ++records;
  EXPECT_EQ(records, 2u);
  // rfind at position 0 is a starts-with test: the log opens with a record header.
  EXPECT_EQ(log.rfind("\n--- ", 0), 0u);
  EXPECT_NE(log.find(" ---\nargv: "), std::string::npos);
  // Every record ends with a blank line, so the file ends in two newlines.
  EXPECT_EQ(log.substr(log.size() - 2), "\n\n");
}

TEST(Console, GbkConsoleLosesOnlyTheSymbol) {
  TempDir home;
  auto r = run({"--key", "k"}, home.path, {{"LC_ALL", "zh_CN.GBK"}});
  EXPECT_EQ(r.exit_code, 1);
  // The runner hands output back as UTF-8 with bad bytes replaced: compare it the same way.
  std::string gbk = tavro::platform::encode_for_console("\n❌ 安装器执行失败：", "GBK");
  EXPECT_EQ(gbk.substr(0, 2), "\n?");
  // The runner returns output as UTF-8 with invalid bytes replaced. Sanitizing the GBK bytes the
  // same way lets the two be compared.
  std::string expected = tavro::platform::utf8_sanitize(gbk);
  EXPECT_NE(r.out.find(expected), std::string::npos);
}

TEST(Console, WindowedStartWithoutDisplayNeverHangs) {
  TempDir home;
  // No arguments and no standard output: a double-click. Without a display the alert must
  // neither abort nor wait for a click.
  tavro::platform::ProcessSpec spec;
  // sh receives the installer path as $0, closes stdout with >&-, and then execs it with no
  // arguments.
  spec.argv = {"sh", "-c", "exec \"$0\" >&-", installer_exe().string()};
  spec.cwd = home.path;
  spec.timeout = std::chrono::seconds(30);
  // nullopt entries remove these variables, so no display is reachable and TAVRO_HOME does not
  // move the log away from HOME.
  spec.env = {{"HOME", home.path.string()},
              {"DISPLAY", std::nullopt},
              {"WAYLAND_DISPLAY", std::nullopt},
              {"QT_QPA_PLATFORM", std::nullopt},
              {"TAVRO_HOME", std::nullopt}};
  auto r = tavro::platform::run_process(spec);
  // exited means the process ended on its own within the 30 s limit, rather than being killed for
  // hanging.
  EXPECT_EQ(r.status, tavro::platform::ProcessStatus::exited);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(fs::exists(home.path / ".tavro" / "install_failure.log"));
}

namespace {
// Starts the installer without arguments through a shell that first applies `redirections`,
// as a desktop or a service manager may start it.
tavro::platform::ProcessResult start_with(const std::string& redirections, const fs::path& home,
                                          std::map<std::string, std::optional<std::string>> env) {
  tavro::platform::ProcessSpec spec;
  // The redirections are applied by the shell before exec, so the installer starts with those
  // descriptors already closed.
  spec.argv = {"sh", "-c", "exec \"$0\" " + redirections, installer_exe().string()};
  spec.cwd = home;
  spec.timeout = std::chrono::seconds(60);
  spec.env = {{"HOME", home.string()},
              {"DISPLAY", std::nullopt},
              {"WAYLAND_DISPLAY", std::nullopt},
              {"QT_QPA_PLATFORM", std::nullopt},
              {"TAVRO_HOME", std::nullopt}};
  // Extra variables are appended after the defaults. A name such as DISPLAY given here therefore
  // appears a second time after its removal entry.
  for (auto& [k, v] : env) spec.env.emplace_back(k, v);
  return tavro::platform::run_process(spec);
}

// Counts record headers the same way TwoFailuresTwoRecords does. Each failed run adds exactly one
// header.
std::size_t records_in(const std::string& log) {
  std::size_t n = 0;
  for (auto p = log.find("\n--- "); p != std::string::npos; p = log.find("\n--- ", p + 1)) ++n;
  return n;
}
}  // namespace

// Closed standard streams must neither turn console lines into an interrupt nor hide the
// windowed start: one ordinary failure record, and the alert exactly when stdout was missing.
TEST(Console, ClosedStandardStreamsAtStart) {
  struct Case {
    const char* redirections;
    bool alert;
  } cases[] = {
      {">&-", true},
      {"<&- >&-", true},
      {"<&- >&- 2>&-", true},
      {"<&-", false},
      {"2>&-", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.redirections);
    TempDir home;
    fs::path alerts = home.path / "alerts.txt";
    // The test reads the alert from this file, so it can check whether an alert was shown and what
    // it said without a display.
    auto r = start_with(c.redirections, home.path, {{"TAVRO_TEST_ALERT_FILE", alerts.string()}});
    ASSERT_EQ(r.status, tavro::platform::ProcessStatus::exited);
    EXPECT_EQ(r.exit_code, 1);
    std::string log = read_file(home.path / ".tavro" / "install_failure.log");
    EXPECT_EQ(records_in(log), 1u) << log;
    // A closed stream must not turn into an interrupt-style failure.
    EXPECT_EQ(log.find("KeyboardInterrupt"), std::string::npos) << log;
    // The record must name one of the two ordinary failure kinds.
    EXPECT_TRUE(log.find("\nNotYetAvailable: ") != std::string::npos ||
                log.find("\nInstallError: ") != std::string::npos)
        << log;
    EXPECT_EQ(fs::exists(alerts), c.alert);
    if (c.alert) {
      EXPECT_NE(read_file(alerts).find("Tavro 安装器执行失败\n"), std::string::npos);
    }
  }
}

// A display that is named but not served: the alert may fail, the process may not abort.
TEST(Console, AlertWithADeadDisplay) {
  TempDir home;
  // DISPLAY names a display with no server behind it. The alert attempt may fail, but the run must
  // still end normally with one record.
  auto r = start_with(">&-", home.path, {{"DISPLAY", ":99"}});
  ASSERT_EQ(r.status, tavro::platform::ProcessStatus::exited);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(records_in(read_file(home.path / ".tavro" / "install_failure.log")), 1u);
}

// The failure log is never written through a link planted at its name.
TEST(Failure, LogIsNotWrittenThroughALink) {
  TempDir home;
  fs::create_directories(home.path / ".tavro");
  fs::path other = home.path / "other.txt";
  write_file(other, "precious\n");
  // The log name is planted as a symbolic link to a user file. A run that writes through it would
  // overwrite "precious".
  fs::create_symlink(other, home.path / ".tavro" / "install_failure.log");
  auto r = run({"--key", "k"}, home.path);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(read_file(other), "precious\n");
  EXPECT_NE(r.out.find("\n❌ 安装器执行失败："), std::string::npos);
  // The console still shows the failure, plus a note that the log could not be written.
  EXPECT_NE(r.out.find("   （日志写入失败，请检查目录权限）"), std::string::npos);
}
