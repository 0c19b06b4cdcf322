// `tavro-installer --remember-key` as a user runs it, against a sandbox home.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/support.hpp"

using namespace tavro::test;

namespace {

// Must appear only in the key file: every test checks that this literal is absent from stdout and
// stderr.
const std::string KEY = "tk-remember-0123456789abcdefABCDEF";

}  // namespace

TEST(RememberKeyCli, StoresKeyOwnerOnlyAndRepeats) {
  TempDir home("tavro-remember");
  fs::path key_file = home.path / ".tavro" / "tavro_team.key";
  // Runs twice with the same key; the second run must succeed the same way and leave exactly one
  // copy of the key plus a newline, not an appended second copy.
  for (int run = 0; run < 2; ++run) {
    auto r =
        run_program(installer_exe(), {"--remember-key", "--home", home.path.string(), "--key", KEY},
                    {}, home.path, 60);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(r.out.starts_with("安装器版本 ")) << r.out;
    EXPECT_NE(r.out.find("✅ 已记住 Key（指纹 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("，来源 argv）→ " + key_file.string() + "\n"), std::string::npos);
    EXPECT_NE(r.out.find("   下次装其它 Agent / 新机器时，不填 Key 也能自动读到。\n"),
              std::string::npos);
    EXPECT_EQ(read_file(key_file), KEY + "\n");
    // Owner read and write only, compared as an octal string.
    EXPECT_EQ(mode_of(key_file), "600");
    EXPECT_EQ((r.out + r.err).find(KEY), std::string::npos);
  }
}

TEST(RememberKeyCli, KeyFromEnvironmentNamesItsSource) {
  TempDir home("tavro-remember");
  // The key is padded with spaces in the environment; the exact file check below shows they are
  // trimmed before storing.
  auto r = run_program(installer_exe(), {"--remember-key", "--home", home.path.string()},
                       {{"TAVRO_API_KEY", " " + KEY + " "}}, home.path, 60);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("，来源 env:TAVRO_API_KEY）→ "), std::string::npos) << r.out;
  EXPECT_EQ(read_file(home.path / ".tavro" / "tavro_team.key"), KEY + "\n");
  EXPECT_EQ((r.out + r.err).find(KEY), std::string::npos);
}

TEST(RememberKeyCli, NoKeyExitsOneWithGuidance) {
  TempDir home("tavro-remember");
  auto r = run_program(installer_exe(), {"--remember-key", "--home", home.path.string()}, {},
                       home.path, 60);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("没有拿到 Key，无法记住。\n请用以下任一方式提供团队 Key：\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("（仓库里**不存** Key；这一步是刻意的。）"), std::string::npos);
  // With no key from argv or the environment, no key file may be created.
  EXPECT_FALSE(fs::exists(home.path / ".tavro" / "tavro_team.key"));
}

TEST(RememberKeyCli, UnwritableHomeExitsOneAndLeavesNoKey) {
  TempDir home("tavro-remember");
  // A regular file where the .tavro directory belongs makes the write fail, which drives the error
  // path.
  write_file(home.path / ".tavro", "a file where the Tavro home should be");
  auto r =
      run_program(installer_exe(), {"--remember-key", "--home", home.path.string(), "--key", KEY},
                  {}, home.path, 60);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("写入失败（不影响使用，下次粘贴即可）。"), std::string::npos) << r.out;
  // read_tree reads the whole sandbox, so a partial write anywhere would be caught.
  EXPECT_EQ(read_tree(home.path).find(KEY), std::string::npos);
  EXPECT_EQ((r.out + r.err).find(KEY), std::string::npos);
}
