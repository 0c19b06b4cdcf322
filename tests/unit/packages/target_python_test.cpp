/*
 * Tests find_target_python, which picks the interpreter the installer will use, along with
 * _venv_python and externally_managed. TargetPythonTest adds two fake stdlib directories, one
 * carrying the EXTERNALLY-MANAGED marker, so fakes built from plain() or managed() steer the PEP
 * 668 check. The rule table rebuilds its scripts after reset for each case and compares both the
 * chosen path and the label; further tests cover the Windows rules, UTF-8 mode for Windows
 * children and the real system interpreter.
 */
#include <gtest/gtest.h>

#include <functional>

#include "installer_gui/packages.hpp"
#include "platform/os.hpp"
#include "platform/utf8.hpp"
#include "tests/unit/packages/fixture.hpp"

namespace tavro::test::packages {
namespace {

using installer::find_target_python;
using installer::TargetPython;

class TargetPythonTest : public PackagesTest {
 public:
  fs::path plain_stdlib, managed_stdlib;
  // Also runs on every reset, since reset calls the virtual SetUp, so both stdlib directories
  // exist again in each case.
  void SetUp() override {
    PackagesTest::SetUp();
    plain_stdlib = tmp / "stdlib-plain";
    managed_stdlib = tmp / "stdlib-managed";
    fs::create_directories(plain_stdlib);
    write_file(managed_stdlib / "EXTERNALLY-MANAGED", "[externally-managed]\n");
  }
  FakePython plain() const { return stdlib_at(plain_stdlib.string()); }
  FakePython managed() const { return stdlib_at(managed_stdlib.string()); }
  // The Linux layout of the private venv in the default Tavro home, as _venv_python builds it.
  fs::path private_python() const { return default_tavro_home() / "venv" / "bin" / "python3"; }
};

// _venv_python depends only on the OS override; TearDown sets it back to Linux.
TEST_F(TargetPythonTest, VenvLayoutFollowsTheOs) {
  EXPECT_EQ(installer::_venv_python("/r"), fs::path("/r/bin/python3"));
  platform::set_os(platform::Os::windows);
  EXPECT_EQ(installer::_venv_python("/r"), fs::path("/r/Scripts/python.exe"));
}

struct FindCase {
  const char* name;
  // Each function takes the fixture so paths are built from its temp dir after reset; python
  // yields std::nullopt when no interpreter should be chosen.
  std::function<void(TargetPythonTest&)> arrange;
  // Expected interpreter (relative to the temp dir; empty: none) and label.
  std::function<std::optional<fs::path>(TargetPythonTest&)> python;
  std::function<std::string(TargetPythonTest&)> label;
};

TEST_F(TargetPythonTest, ChoosesTheInterpreterByTheRules) {
  using T = TargetPythonTest;
  const std::vector<FindCase> cases = {
      {"workbuddy managed wins without probing",
       [](T& t) {
         // This interpreter exits 9, so it can only be chosen by its location; any probe of it
         // would fail.
         t.script(t.home / ".workbuddy/binaries/python/envs/default/bin/python3", "exit 9");
         t.fake_python("python3", t.plain());
       },
       [](T& t) { return t.home / ".workbuddy/binaries/python/envs/default/bin/python3"; },
       [](T&) { return "WorkBuddy 托管 Python"; }},
      {"path that does not exist is skipped",
       [](T& t) {
         // The probe reports a path that does not exist, so python3 is dropped and python is
         // probed next.
         t.fake_python("python3", printing_self((t.tmp / "nowhere/python3").string()));
         t.fake_python("python", t.plain());
       },
       [](T& t) { return t.bin / "python"; }, [](T&) { return "系统 python"; }},
      {"failing and missing candidates fall through to py",
       [](T& t) {
         // python3 fails and python is absent, which leaves py.
         t.script("python3", "exit 1");
         t.fake_python("py", t.plain());
       },
       [](T& t) { return t.bin / "py"; }, [](T&) { return "系统 py"; }},
      {"empty output is skipped",
       [](T& t) {
         // Exits 0 but prints nothing, which counts as no interpreter.
         t.script("python3", "exit 0");
         t.fake_python("python", t.plain());
       },
       [](T& t) { return t.bin / "python"; }, [](T&) { return "系统 python"; }},
      {"managed with existing private venv, later candidates untried",
       [](T& t) {
         t.fake_python("python3", t.managed());
         t.fake_python("python", t.plain());
         // An existing private interpreter is reused without creating the venv, even though python
         // would also be usable.
         t.script(t.private_python(), "exit 0");
       },
       [](T& t) { return t.private_python(); },
       [](T&) { return "Tavro 专用 venv（系统 Python 受 PEP 668 管理）"; }},
      {"managed, venv created", [](T& t) { t.fake_python("python3", t.managed()); },
       [](T& t) { return t.private_python(); }, [](T&) { return "Tavro 专用 venv（新建）"; }},
      {"managed, venv creation fails; the decision is final",
       [](T& t) {
         // A managed first candidate whose venv fails ends the search with no interpreter, though
         // python would be usable.
         FakePython f = t.managed();
         f.venv = "exit 1";
         t.fake_python("python3", f);
         t.fake_python("python", t.plain());
       },
       [](T&) { return std::nullopt; },
       [](T& t) {
         return "系统 Python 受 PEP 668 管理，且创建 venv 失败：" +
                (t.default_tavro_home() / "venv").string();
       }},
      {"managed, venv exits 0 but leaves no interpreter",
       [](T& t) {
         // Exit status alone is not trusted: with no interpreter file under the venv the result is
         // the same failure.
         FakePython f = t.managed();
         f.venv = "exit 0";
         t.fake_python("python3", f);
       },
       [](T&) { return std::nullopt; },
       [](T& t) {
         return "系统 Python 受 PEP 668 管理，且创建 venv 失败：" +
                (t.default_tavro_home() / "venv").string();
       }},
      {"no candidate at all", [](T&) {}, [](T&) { return std::nullopt; }, [](T&) { return ""; }},
      {"TAVRO_HOME moves the private venv",
       [](T& t) {
         // TAVRO_HOME replaces the default home as the place of the private venv.
         platform::set_env("TAVRO_HOME", (t.tmp / "elsewhere").string());
         t.fake_python("python3", t.managed());
       },
       [](T& t) { return t.tmp / "elsewhere/venv/bin/python3"; },
       [](T&) { return "Tavro 专用 venv（新建）"; }},
      {"TAVRO_HOME empty means the default",
       [](T& t) {
         // An empty value is treated like an unset one.
         platform::set_env("TAVRO_HOME", "");
         t.fake_python("python3", t.managed());
       },
       [](T& t) { return t.private_python(); }, [](T&) { return "Tavro 专用 venv（新建）"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // reset removes the previous case's scripts and venv and restores the environment, including
    // TAVRO_HOME.
    reset();
    c.arrange(*this);
    TargetPython got = find_target_python();
    EXPECT_EQ(got.python, c.python(*this));
    EXPECT_EQ(got.label, c.label(*this));
  }
}

// On Windows python3 is not a candidate and the PEP 668 check never runs, so a fake with a managed
// stdlib is taken as it is; no sysconfig call may appear in the log and no venv may be made.
TEST_F(TargetPythonTest, WindowsNeverAsksAboutPep668NorMakesAVenv) {
  platform::set_os(platform::Os::windows);
  fake_python("python3", plain());  // not a Windows candidate
  fake_python("python", managed());
  TargetPython got = find_target_python();
  EXPECT_EQ(got.python, bin / "python");
  EXPECT_EQ(got.label, "系统 python");
  for (const auto& call : calls()) EXPECT_EQ(call.find("sysconfig"), std::string::npos) << call;
  EXPECT_FALSE(fs::exists(default_tavro_home() / "venv"));

  // The managed interpreter's Windows layout under Scripts is found as well and wins over python.
  script(home / ".workbuddy/binaries/python/envs/default/Scripts/python.exe", "exit 0");
  EXPECT_EQ(find_target_python().label, "WorkBuddy 托管 Python");
}

// A Windows interpreter writes to a pipe in the ANSI code page unless UTF-8 mode is on; the fake
// plays that, so a home under a Chinese user name only survives when every child gets it.
TEST_F(TargetPythonTest, WindowsChildrenGetUtf8ModeSoNonAsciiPathsSurvive) {
  platform::set_os(platform::Os::windows);
  fs::path exe = tmp / "张三" / "python.exe";
  script(exe, "exit 0");
  // The path the fake prints without UTF-8 mode; no file exists there, so only the UTF-8 answer
  // can resolve.
  std::string gbk_path = (tmp / "\xD5\xC5\xC8\xFD" / "python.exe").string();
  // The fake answers by the PYTHONUTF8 it inherits, so the test passes only if the probe sets
  // PYTHONUTF8=1.
  script("python", "if [ \"$PYTHONUTF8\" = 1 ]; then printf '%s\\n' " + sq(exe.string()) +
                       "; else printf '%s\\n' " + sq(gbk_path) + "; fi");
  TargetPython got = find_target_python();
  EXPECT_EQ(got.python, exe);
  EXPECT_EQ(got.label, "系统 python");
}

// externally_managed must answer true only when the probe exits successfully and prints an
// existing stdlib directory that holds the marker.
TEST_F(TargetPythonTest, ExternallyManagedAnswersFalseOnAnyFailure) {
  struct Case {
    const char* name;
    FakePython fake;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"marker present", managed(), true},
      {"marker absent", plain(), false},
      {"stdlib directory missing", stdlib_at((tmp / "gone").string()), false},
      {"prints nothing", stdlib_at(""), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A bare name, so each probe script is written into bin and replaced per case.
    EXPECT_EQ(installer::externally_managed(fake_python("probe", c.fake)), c.expected);
  }
  // Printing the managed stdlib but exiting 1 still answers false.
  EXPECT_FALSE(installer::externally_managed(
      script("broken", "echo " + sq(managed_stdlib.string()) + "; exit 1")));
  // A nonexistent interpreter answers false rather than failing the call.
  EXPECT_FALSE(installer::externally_managed(tmp / "missing-python"));
}

// The real Debian interpreter: its marker sends the first run into a new private venv, and the
// second run reuses it.
TEST_F(TargetPythonTest, SystemPythonUnderPep668GetsAPrivateVenvOnce) {
  if (!system_python_is_managed()) GTEST_SKIP() << "/usr/bin/python3 is not externally managed";
  // The PATH candidate forwards to the real interpreter, so probes see the real stdlib and its
  // marker.
  script("python3", "exec /usr/bin/python3 \"$@\"");
  EXPECT_TRUE(installer::externally_managed("/usr/bin/python3"));

  TargetPython first = find_target_python();
  ASSERT_EQ(first.label, "Tavro 专用 venv（新建）");
  EXPECT_EQ(first.python, private_python());

  // A second creation would write the venv's configuration again.
  const fs::path cfg = default_tavro_home() / "venv" / "pyvenv.cfg";
  const auto made_at = fs::last_write_time(cfg);
  // Backdating pyvenv.cfg by an hour makes any rewrite visible, since a second creation would give
  // it a fresh time.
  fs::last_write_time(cfg, made_at - std::chrono::hours(1));
  TargetPython second = find_target_python();
  EXPECT_EQ(second.label, "Tavro 专用 venv（系统 Python 受 PEP 668 管理）");
  EXPECT_EQ(second.python, private_python());
  EXPECT_EQ(fs::last_write_time(cfg), made_at - std::chrono::hours(1));

  // The venv is a working interpreter of its own.
  EXPECT_EQ(
      platform::trim(
          run_child({private_python().string(), "-c", "import sys; print(sys.prefix)"}, tmp.path)
              .out),
      (default_tavro_home() / "venv").string());
}

}  // namespace
}  // namespace tavro::test::packages
