/*
 * Checks the time and path helpers that depend on process-wide overrides: a fixed clock, the OS
 * selection and a resource-directory redirect. Each test puts back what it overrides, using
 * nullopt, Os::linux or an empty path, so later tests see the defaults.
 */
#include <gtest/gtest.h>

#include <regex>

#include "platform/os.hpp"
#include "platform/paths.hpp"
#include "platform/time.hpp"

using namespace tavro::platform;
using namespace std::chrono;

TEST(Time, Utc8FormattingAndFixedClock) {
  SysTime t = SysTime(seconds(1772359200));  // 2026-03-01T10:00:00Z
  // Formatting adds eight hours, so 10:00 UTC prints as 18:00 with a +0800 offset.
  EXPECT_EQ(format_utc8(t, "%Y-%m-%dT%H:%M:%S%z"), "2026-03-01T18:00:00+0800");
  // Ten hours earlier is 00:00 UTC, which formats as 08:00 on the same day.
  EXPECT_EQ(format_utc8(t - hours(10), "%m-%d %H:%M"), "03-01 08:00");
  set_fixed_now(t);
  EXPECT_EQ(now(), t);
  EXPECT_TRUE(
      std::regex_match(local_stamp(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4})")));
  set_fixed_now(std::nullopt);
  // Clearing the fixed time returns now() to the real clock.
  EXPECT_NE(now(), t);
}

TEST(Paths, HomeFollowsOsAndExpandUser) {
  set_env("HOME", "/home/linuxuser");
  set_env("USERPROFILE", "C:/Users/win");
  EXPECT_EQ(home_dir(), "/home/linuxuser");
  // home_dir chooses its variable by the OS setting, not by the machine the test runs on.
  set_os(Os::windows);
  EXPECT_EQ(home_dir(), "C:/Users/win");
  set_os(Os::linux);
  EXPECT_EQ(expand_user("~/sandbox"), fs::path("/home/linuxuser/sandbox"));
  // Only a leading tilde is expanded; one inside an absolute path stays literal.
  EXPECT_EQ(expand_user("/abs/~x"), fs::path("/abs/~x"));
  EXPECT_FALSE(executable_path().empty());
  EXPECT_TRUE(fs::exists(executable_path()));
}

TEST(Paths, ResourceDirCanBeRedirected) {
  fs::path real = resource_dir();
  set_resource_dir("/tmp/elsewhere");
  EXPECT_EQ(resource_dir(), fs::path("/tmp/elsewhere"));
  set_resource_dir({});
  EXPECT_EQ(resource_dir(), real);
}
