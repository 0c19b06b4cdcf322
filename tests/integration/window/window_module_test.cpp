// The window lives in a module that the installer loads only for a window or an alert: the
// executable links no Qt, runs its command line without the module, and reports a missing or
// broken module, or a display it cannot use, through its failure path instead of aborting.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/support.hpp"

namespace tavro::test {
namespace {

const std::string MODULE = "tavro_window.so";

TEST(WindowModule, ExecutableNamesNoQtLibrary) {
  auto r =
      platform::run_process({{"readelf", "-d", installer_exe().string()}, build_dir(), {}, {}, {}});
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_NE(r.out.find("(NEEDED)"), std::string::npos);
  EXPECT_EQ(r.out.find("Qt"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(build_dir() / "data" / MODULE));
}

// A copy of the installer with a data folder of our making beside it.
struct Copy {
  TempDir dir{"tavro-window-module"};
  fs::path exe = dir.path / "tavro-installer";
  fs::path home = dir.path / "home";
  Copy() {
    fs::copy_file(installer_exe(), exe);
    fs::create_directories(dir.path / "data");
    fs::create_directories(home);
  }
};

TEST(WindowModule, CommandLineRunsWithoutTheModule) {
  Copy c;
  auto r = run_program(c.exe, {"--cli", "--list", "--home", c.home.string()}, {}, c.dir.path);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("workbuddy"), std::string::npos) << r.out;
}

// Each start would open the window; each ends with exit 1 and a Chinese reason in the failure
// record, never a signal.
TEST(WindowModule, WindowStartsThatCannotOpenFailCleanly) {
  struct Case {
    const char* name;
    std::string module;  // "" none, "copy" the real one, else these bytes
    std::map<std::string, std::string> env;
    std::string expected;
  };
  const Case cases[] = {
      {"missing", "", {{"DISPLAY", ":0"}}, "找不到图形界面模块"},
      {"broken", "not an ELF file", {{"DISPLAY", ":0"}}, "图形界面模块无法加载"},
      {"no display", "copy", {}, "没有可用的图形显示"},
      {"dead display", "copy", {{"DISPLAY", ":93"}}, "无法连接图形显示（DISPLAY=:93）"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Copy c;
    if (k.module == "copy")
      fs::copy_file(build_dir() / "data" / MODULE, c.dir.path / "data" / MODULE);
    else if (!k.module.empty())
      write_file(c.dir.path / "data" / MODULE, k.module);
    auto env = k.env;
    env["HOME"] = c.home.string();
    auto r = run_program(c.exe, {"--key", "tk-window-module-test"}, env, c.dir.path, 60);
    ASSERT_EQ(r.status, platform::ProcessStatus::exited) << r.error_message;
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("❌ 安装器执行失败：InstallError: " + k.expected), std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(r.out.find("tk-window-module-test"), std::string::npos);
  }
}

}  // namespace
}  // namespace tavro::test
