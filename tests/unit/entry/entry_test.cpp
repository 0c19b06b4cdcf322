/*
 * Unit tests for the installer's entry code, driven through tavro_main and main_entry with a
 * Frontends whose window and alert are replaced by lambdas. They cover redaction of long tokens
 * and secret option values, parsing with prefixes, usage errors and help, and which path a set of
 * arguments selects. They also cover the failure path: the printed line, the alert shown only
 * without a console, the failure log, fingerprints and Ctrl+C. Tests that may write a log point
 * TAVRO_HOME at a fresh TempDir and unset it at the end.
 */
#include "installer_gui/entry.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "installer_gui/errors.hpp"
#include "platform/os.hpp"
#include "tests/support/support.hpp"

using namespace tavro::installer;
using tavro::test::TempDir;

namespace {
// KEY40 has 39 characters and the first case adds "x". KEY19 has 19, and adding "0" makes 20,
// where redaction begins, so these two pin the length limit.
const std::string KEY40 = "sk-live-0123456789abcdefghijklmnopqrstu";  // 39 + 1 below
const std::string KEY19 = "abcdefghij123456789";
const std::string R = "<REDACTED:long-token>";
}  // namespace

TEST(Redact, LongTokenRunsAndTheFinalCheck) {
  // The cases show that a run counts letters, digits, "-", "=" and "/": "key=" is swallowed along
  // with the key, while a space or "." breaks the path into short pieces. Only an exact option
  // name of the installer's own is spared.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"--key " + KEY40 + "x", "--key " + R},
      {KEY19, KEY19},
      {KEY19 + "0", R},
      {"/home/someone/projects/x", R},  // long path of letters and "/"
      {"/home/a b/c.d", "/home/a b/c.d"},
      {"失败：key=" + KEY40 + "。再试", "失败：" + R + "。再试"},
      {"a " + KEY40 + " b " + KEY40, "a " + R + " b " + R},
      {"", ""},
      // Our own option names stay readable; a look-alike next to them does not.
      {"须显式 --i-understand-irreversible 才执行", "须显式 --i-understand-irreversible 才执行"},
      {"--i-understand-irreversibleX", R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_redact(c.in), c.out) << c.in;
    // Every redacted output must itself pass the check, so redaction never leaves a run behind.
    EXPECT_TRUE(_redact_ok(_redact(c.in)));
  }
  EXPECT_FALSE(_redact_ok(KEY40));
  EXPECT_TRUE(_redact_ok(R + R));  // the replacement never forms a run by itself
}

TEST(Redact, SecretOptionValuesAreHiddenWholeInEverySpelling) {
  // Values of --key, --invite and --session are hidden whole however short, in any prefix spelling
  // and with a space or "=". Other values, such as those of --subject and --home, stay, but still
  // go through the long-token check.
  struct Case {
    std::vector<std::string> argv;
    std::string line;
  } cases[] = {
      {{"--key", KEY19}, "--key " + R},
      {{"--key=" + KEY19}, "--key=" + R},
      {{"--k", "short"}, "--k " + R},
      {{"--ke=short"}, "--ke=" + R},
      {{"--invite", "INV-1"}, "--invite " + R},
      {{"--inv=INV-1"}, "--inv=" + R},
      {{"--session", "tok"}, "--session " + R},
      {{"--se=tok"}, "--se=" + R},
      {{"--subject", "alice", "--cli"}, "--subject alice --cli"},
      {{"--home", "/tmp/x", "--key", "k", "--list"}, "--home /tmp/x --key " + R + " --list"},
      {{"--agents", KEY40}, "--agents " + R},  // the long-token net still applies
  };
  for (const auto& c : cases) EXPECT_EQ(redacted_argv_line(c.argv), c.line);
}

TEST(Parser, SpellingsPrefixesAndChoices) {
  // Each prefix resolves to the one option it can be: --ag to the agents, --no-i to the
  // no-import-history flag, --dev to the device name. A value containing a space is kept whole.
  Args a = parse_args({"--cli", "--home=/h", "--ag", "codex", "--join-scope", "local_only",
                       "--no-i", "--dev=PC 1", "--key", "k1", "--key", "k2"});
  EXPECT_TRUE(a.cli);
  EXPECT_EQ(a.home, "/h");
  EXPECT_EQ(a.agents, "codex");
  EXPECT_EQ(a.join_scope, "local_only");
  EXPECT_TRUE(a.no_import_history);
  EXPECT_EQ(a.device_name, "PC 1");
  EXPECT_EQ(a.key, "k2");  // the last one wins
  // join is the default scope, and a value attached with "=" may begin with "-".
  EXPECT_EQ(parse_args({}).join_scope, "join");
  EXPECT_EQ(parse_args({"--subject=-x"}).subject, "-x");
}

TEST(Parser, UsageErrorsAndHelpExitThroughMain) {
  Frontends ui;
  // Usage errors exit 2 with a reason and the usage line on standard error; help exits 0 with the
  // banner on standard output. Ambiguity, a missing or unwanted value, or a bad choice beats help,
  // while an unknown option or stray word does not.
  struct Case {
    std::vector<std::string> argv;
    int code;
    std::string err_part;
  } cases[] = {
      {{"--join-scope", "local"}, 2, "无效的选择：'local'"},
      {{"--bogus"}, 2, "无法识别的参数：--bogus"},
      {{"--s", "x"}, 2, "有歧义"},  // --subject, --skip-autoupdate, --session
      {{"--key"}, 2, "需要一个值"},
      {{"--home", "--cli"}, 2, "需要一个值"},
      {{"--cli=yes"}, 2, "不接受值"},
      {{"stray"}, 2, "无法识别的参数：stray"},
      {{"--help"}, 0, ""},
      {{"-h", "--bogus"}, 0, ""},
      // Help takes part in prefixes; it wins once met, even after an unknown option or value.
      {{"--h", "X"}, 2, "选项 --h 有歧义，可能是：--help, --home"},
      {{"--help", "--h"}, 2, "有歧义"},  // every argument is classified first
      {{"--he"}, 0, ""},
      {{"--hel"}, 0, ""},
      {{"--bogus", "--help"}, 0, ""},
      {{"stray", "--he"}, 0, ""},
      {{"--hel=3"}, 2, "不接受值（3）"},
      {{"--key", "--help"}, 2, "需要一个值"},  // an option is not a value
      {{"--join-scope", "bad", "--help"}, 2, "无效的选择"},
      // A lone "--" ends the options: what follows is a stray value, help included.
      {{"--", "--help"}, 2, "无法识别的参数：-- --help"},
      {{"--cli", "--", "--list"}, 2, "无法识别的参数：-- --list"},
      {{"--key", "--"}, 2, "需要一个值"},
  };
  TempDir home;
  // TAVRO_HOME points at a fresh folder, so the final check can see that no failure log was
  // written.
  tavro::platform::set_env("TAVRO_HOME", home.path.string());
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int code = tavro_main(c.argv, ui);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, c.code) << testing::PrintToString(c.argv);
    if (c.code == 2) {
      EXPECT_NE(err.find(c.err_part), std::string::npos) << err;
      EXPECT_NE(err.find("用法：tavro-installer"), std::string::npos);
    } else {
      EXPECT_NE(out.find("Tavro 一键安装器（多 Agent）"), std::string::npos);
    }
  }
  // Neither help nor a usage error is a failure.
  EXPECT_FALSE(std::filesystem::exists(home.path / "install_failure.log"));
  tavro::platform::unset_env("TAVRO_HOME");
}

TEST(Dispatch, OrderOfTheRules) {
  TempDir home;
  tavro::platform::set_env("TAVRO_HOME", (home.path / "th").string());
  int window_calls = 0;
  Frontends ui;
  // Counts window starts instead of opening a window.
  ui.run_window = [&](const Args&) {
    ++window_calls;
    return 0;
  };
  // Captures each call's standard output and hands it back through out when asked.
  auto run = [&](std::vector<std::string> argv, std::string* out = nullptr) {
    testing::internal::CaptureStdout();
    int code = tavro_main(argv, ui);
    std::string o = testing::internal::GetCapturedStdout();
    if (out) *out = o;
    return code;
  };
  std::string out;
  // The conflict is reported on standard output with exit 2.
  EXPECT_EQ(run({"--remember-key", "--check-status"}, &out), 2);
  EXPECT_EQ(
      out, "错误：--remember-key 会写本机 Key 文件，--check-status 承诺只读，二者不能同时使用。\n");

  // Options that select nothing stay on the window path.
  EXPECT_EQ(run({"--key", "k", "--agents", "codex", "--join-scope", "join"}), 0);
  // One start so far shows that the conflict above never reached the window.
  EXPECT_EQ(window_calls, 1);
  EXPECT_EQ(run({"--revoke-key", "", "--undo-share", ""}), 0);  // empty values count as absent
  EXPECT_EQ(window_calls, 2);

  // --list wins over --uninstall; --home alone is a command-line run.
  EXPECT_EQ(run({"--list", "--uninstall", "--home", home.path.string()}, &out), 0);
  // A command-line run prints the version line first, and the window count stays at 2.
  EXPECT_EQ(out.rfind("安装器版本 ", 0), 0u);
  EXPECT_NE(out.find("workbuddy"), std::string::npos);
  EXPECT_EQ(window_calls, 2);
  tavro::platform::unset_env("TAVRO_HOME");
}

TEST(Failure, AlertOnlyForAWindowedStartWithoutConsole) {
  TempDir home;
  tavro::platform::set_env("TAVRO_HOME", home.path.string());
  std::vector<std::pair<std::string, std::string>> alerts;
  Frontends ui;
  // The window throws an error carrying a key-like token, and the alert itself throws; neither
  // changes the result or lets the token through.
  ui.run_window = [](const Args&) -> int {
    throw InstallError("窗口坏了 sk-0123456789abcdefghijXYZ");
  };
  ui.alert = [&](const std::string& title, const std::string& text) {
    alerts.emplace_back(title, text);
    throw std::runtime_error("an alert that fails must not matter");
  };

  testing::internal::CaptureStdout();
  // The failure returns 1 and prints the reason with the token redacted.
  EXPECT_EQ(tavro_main(std::vector<std::string>{}, ui), 1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(alerts.empty());  // a console exists: the lines are visible already
  EXPECT_NE(out.find("\n❌ 安装器执行失败：InstallError: 窗口坏了 <REDACTED:long-token>\n"),
            std::string::npos);

  // No standard output: a double-click start.
  std::fflush(stdout);
  // Standard output is saved, closed for the call and then restored, so tavro_main sees no
  // console; the fflush beforehand sends buffered output while the descriptor is still open.
  int saved = ::dup(1);
  ::close(1);
  int code = tavro_main(std::vector<std::string>{}, ui);
  ::dup2(saved, 1);
  ::close(saved);
  EXPECT_EQ(code, 1);
  // The alert is called once even though it throws, and the exit code stays 1.
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].first, "Tavro 安装器执行失败");
  EXPECT_EQ(alerts[0].second, "InstallError: 窗口坏了 <REDACTED:long-token>\n\n详情已写入：\n" +
                                  (home.path / "install_failure.log").string());

  // Two failures, two records, each opening with an empty line and ending with one.
  std::string log = tavro::test::read_file(home.path / "install_failure.log");
  // The log begins with the first record's empty line, and "\n\n\n--- " is the end of the first
  // record meeting the start of the second.
  EXPECT_EQ(log.rfind("\n--- ", 0), 0u);
  EXPECT_NE(log.find("\n\n\n--- "), std::string::npos);
  EXPECT_EQ(log.substr(log.size() - 2), "\n\n");
  // The token is redacted in the log as well as on screen.
  EXPECT_EQ(log.find("sk-0123"), std::string::npos);
  tavro::platform::unset_env("TAVRO_HOME");
}

TEST(Failure, UnwritableLogIsReportedAndStillExitsOne) {
  TempDir home;
  tavro::test::write_file(home.path / "file", "x");
  tavro::platform::set_env("TAVRO_HOME", (home.path / "file").string());  // a file, not a dir
  Frontends ui;
  ui.run_window = [](const Args&) -> int { throw InstallError("boom"); };
  testing::internal::CaptureStdout();
  // A log that cannot be written adds a note to the printed lines but leaves the exit code at 1.
  EXPECT_EQ(tavro_main(std::vector<std::string>{}, ui), 1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("   （日志写入失败，请检查目录权限）"), std::string::npos);
  tavro::platform::unset_env("TAVRO_HOME");
}

TEST(Fingerprint, UnreadableFileIsUnknown) {
  // A missing file or an empty path gives "unknown" rather than an error.
  EXPECT_EQ(fingerprint_of_file("/nonexistent/tavro-installer"), "unknown");
  EXPECT_EQ(fingerprint_of_file(""), "unknown");
  TempDir d;
  tavro::test::write_file(d.path / "exe", "abc");
  // A known three-byte content gives a fixed eight-digit hex fingerprint, and the running
  // executable's fingerprint has the same length.
  EXPECT_EQ(fingerprint_of_file(d.path / "exe"), "ba7816bf");
  EXPECT_EQ(self_fingerprint().size(), 8u);
}

TEST(Failure, InterruptIsReportedNotASilentDeath) {
  TempDir home;
  // Flushing before fork keeps buffered output from being written twice, once by each process.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    tavro::platform::set_env("TAVRO_HOME", home.path.string());
    Frontends ui;
    ui.run_window = [](const Args&) {
      // The window sleeps long enough for the parent's SIGINT to arrive while it runs.
      std::this_thread::sleep_for(std::chrono::seconds(30));
      return 0;
    };
    char prog[] = "tavro-installer";
    char* argv[] = {prog, nullptr};
    ::_exit(main_entry(1, argv, ui) + 100);  // not reached when interrupted
  }
  std::string log_path = (home.path / "install_failure.log").string();
  // Wait until the child runs its window, then press Ctrl+C.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The child must exit normally with 1. It must not die from the signal, and it must not return
  // from the window, which would give 100 or more. The interrupt must also appear in the log.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::string log = tavro::test::read_file(log_path);
  EXPECT_NE(log.find("KeyboardInterrupt: 用户中断了安装（Ctrl+C）"), std::string::npos) << log;
}
