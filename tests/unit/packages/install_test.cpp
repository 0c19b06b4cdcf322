/*
 * Tests install_packages against fake and real interpreters: the order and working directory of
 * every child call, an offline install from shipped wheels into a real venv, and the fallback to
 * the configured index with its errors. InstallTest collects each logged line through logger() so
 * tests can compare the exact log or search it. Table cases call reset and clear the log for each
 * case, since the temp tree and the collected lines would otherwise carry over.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "installer_gui/errors.hpp"
#include "installer_gui/packages.hpp"
#include "platform/os.hpp"
#include "tests/unit/packages/fixture.hpp"

namespace tavro::test::packages {
namespace {

using installer::install_packages;

class InstallTest : public PackagesTest {
 protected:
  std::vector<std::string> log;
  platform::LogFn logger() {
    return [this](const std::string& line) { log.push_back(line); };
  }
  bool logged(const std::string& line) const {
    return std::find(log.begin(), log.end(), line) != log.end();
  }
  bool logged_containing(const std::string& part) const {
    return std::any_of(log.begin(), log.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
};

// OFFLINE is the prefix of the offline attempt's line and is followed by the wheels directory;
// ONLINE is the whole line logged on falling back to the index.
const std::string OFFLINE = "[离线] 使用内置安装包：";
const std::string ONLINE = "[网络] 离线包不可用，改走 PyPI…";

// Every child interpreter runs in the Tavro home, whatever the current directory holds, and pip
// is told never to prompt.
TEST_F(InstallTest, ChildrenRunInTheTavroHomeAndPipNeverPrompts) {
  // The cwd is the temp root, not the Tavro home, so each logged $PWD shows the child's directory
  // was set explicitly.
  fs::current_path(tmp.path);
  fs::path wheels = tmp / "wheels";
  write_file(wheels / "tavro-0.3.7-py3-none-any.whl", "not really a wheel");
  // The marker in the fake stdlib makes find_target_python create a private venv, which gives the
  // first three expected calls.
  write_file(tmp / "stdlib/EXTERNALLY-MANAGED", "");

  FakePython f = stdlib_at((tmp / "stdlib").string());
  // Only the --no-index call fails, after two lines on stdout and one on stderr, so the log order
  // and the fallback can be checked; the index call succeeds.
  f.pip = "case \"$*\" in *--no-index*) echo o1; echo o2; echo e1 >&2; exit 1 ;; esac; exit 0";
  fs::path python = fake_python("python3", f);

  ASSERT_FALSE(fs::exists(default_tavro_home()));
  EXPECT_EQ(installer::find_target_python().label, "Tavro 专用 venv（新建）");
  install_packages(python, wheels, logger());
  // core_sync is run directly so its arguments and directory are checked too.
  installer::_run_core_sync(python, logger());

  const std::string w = wheels.string();
  const std::vector<std::string> expected_args = {
      "-c import sys; print(sys.executable)",
      "-c import sysconfig; print(sysconfig.get_paths()['stdlib'])",
      "-m venv " + (default_tavro_home() / "venv").string(),
      "-m pip install --no-input -U --no-index --find-links " + w +
          " tavro-mcp>=0.3.0 tavro>=0.3.0",
      "-m pip install --no-input -U tavro-mcp>=0.3.0 tavro>=0.3.0",
      "-c import tavro_mcp, tavro",
      "-m tavro.core_sync --json",
  };
  std::vector<std::string> args;
  for (const auto& call : calls()) {
    // Each log line is "<cwd>|<arguments>"; the part before the first bar must be the Tavro home.
    auto bar = call.find('|');
    EXPECT_EQ(fs::path(call.substr(0, bar)), default_tavro_home()) << call;
    args.push_back(call.substr(bar + 1));
  }
  EXPECT_EQ(args, expected_args);
  // The offline attempt's output, standard output first, then the fallback.
  const std::vector<std::string> head = {OFFLINE + w, "o1", "o2", "e1", ONLINE};
  // Checked before taking the prefix, so a short log fails here instead of reading past its end.
  ASSERT_GE(log.size(), head.size());
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + head.size()), head);
}

// The real venv and wheels make pip actually install; the downloads folder becomes the cwd so a
// module there would shadow the installed one if the check ran from it.
TEST_F(InstallTest, OfflineFromTheShippedWheelsIntoARealVenv) {
  fs::path python = fresh_venv(tmp / "venv");
  ASSERT_FALSE(python.empty()) << "could not make a venv";
  fs::path wheels = shipped_or_stand_in_wheels(tmp / "wheels");
  // Started by double-click from a download folder that holds a module of the same name: the
  // import check must not pick it up.
  fs::path downloads = tmp / "downloads";
  write_file(downloads / "tavro_mcp.py", "raise SystemExit('imported from the download folder')\n");
  fs::current_path(downloads);

  install_packages(python, wheels, logger());
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), OFFLINE + wheels.string());
  EXPECT_FALSE(logged(ONLINE));
  EXPECT_TRUE(logged_containing("Successfully installed"));
  // Imports again from tmp, away from the downloads folder, to confirm the installed packages
  // themselves load.
  EXPECT_TRUE(run_child({python.string(), "-c", "import tavro_mcp, tavro"}, tmp.path).ok());
}

TEST_F(InstallTest, FallsBackToTheConfiguredIndexAndFailsInChinese) {
  // absent passes no folder at all; no_whl a folder without any .whl; too_old wheels of 0.2.0,
  // below the >=0.3.0 requirement; broken wheels built with --broken.
  enum class Wheels { absent, no_whl, too_old, broken };
  struct Case {
    const char* name;
    Wheels wheels;
    bool index_has_packages;
    std::string error;  // empty: the install succeeds
    bool tried_offline;
  };
  const std::vector<Case> cases = {
      {"no folder", Wheels::absent, true, "", false},
      {"folder without wheels", Wheels::no_whl, true, "", false},
      {"offline wheels too old", Wheels::too_old, true, "", true},
      {"nothing anywhere", Wheels::too_old, false, "安装 tavro 包失败，请检查网络后重试。", true},
      {"installed but does not import", Wheels::broken, true, "无法导入", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    log.clear();
    fs::path python = fresh_venv(tmp / "venv");
    ASSERT_FALSE(python.empty());
    fs::path index = tmp / "index";
    if (c.index_has_packages)
      make_wheels(index, "0.3.7", {"--index"});
    else
      fs::create_directories(index);
    platform::set_env("PIP_INDEX_URL", "file://" + index.string());

    // Starts as the path and is emptied only for absent, which reaches install_packages as
    // std::nullopt.
    std::optional<fs::path> wheels = tmp / "wheels";
    switch (c.wheels) {
      case Wheels::absent:
        wheels = std::nullopt;
        break;
      case Wheels::no_whl:
        write_file(*wheels / "README.txt", "no wheels here");
        break;
      case Wheels::too_old:
        make_wheels(*wheels, "0.2.0");
        break;
      case Wheels::broken:
        make_wheels(*wheels, "0.3.7", {"--broken"});
        break;
    }

    std::string error;
    try {
      install_packages(python, wheels, logger());
    } catch (const installer::InstallError& e) {
      error = e.what();
    }
    // An expected error is matched as a substring of the InstallError message; any other exception
    // type escapes the test.
    if (c.error.empty())
      EXPECT_EQ(error, "");
    else
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(logged_containing(OFFLINE), c.tried_offline);
    // Only broken wheels skip the index: they install offline, so the failure comes from the
    // import check rather than a fallback.
    EXPECT_EQ(logged(ONLINE), c.wheels != Wheels::broken);
  }
}

}  // namespace
}  // namespace tavro::test::packages
