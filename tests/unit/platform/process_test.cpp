/*
 * Tests run_process on POSIX: separate capture of stdout and stderr, exit code and cwd, an
 * environment overlay that sets or removes variables, replacement of invalid bytes, empty stdin,
 * time-out by killing the whole process group, and the error kinds of failed starts.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

using namespace tavro::platform;

TEST(Process, CapturesOutputExitCodeAndCwd) {
  ProcessSpec spec;
  spec.argv = {"sh", "-c", "printf 'out中'; printf 'err' >&2; pwd; exit 3"};
  spec.cwd = "/tmp";
  auto r = run_process(spec);
  ASSERT_EQ(r.status, ProcessStatus::exited);
  EXPECT_EQ(r.exit_code, 3);
  // pwd's output follows text printed without a newline, so stdout reads out中/tmp.
  EXPECT_EQ(r.out, "out中/tmp\n");
  EXPECT_EQ(r.err, "err");
  EXPECT_FALSE(r.ok());
}

TEST(Process, EnvironmentOverlaySetsAndRemoves) {
  ProcessSpec spec;
  spec.argv = {"sh", "-c", "echo \"${TAVRO_A:-unset}-${HOME:-nohome}\""};
  spec.cwd = "/";
  // A nullopt value removes HOME from the child's environment.
  spec.env = {{"TAVRO_A", "set"}, {"HOME", std::nullopt}};
  auto r = run_process(spec);
  EXPECT_EQ(r.out, "set-nohome\n");

  // A name longer than other variables, set twice (the sanitizer build once caught a read
  // past the shorter ones).
  spec.argv = {"sh", "-c", "echo \"$TAVRO_A_NAME_LONGER_THAN_MOST_VARIABLES\""};
  spec.env = {{"TAVRO_A_NAME_LONGER_THAN_MOST_VARIABLES", "1"},
              {"TAVRO_A_NAME_LONGER_THAN_MOST_VARIABLES", "2"}};
  // When a name is given twice, the later value wins.
  EXPECT_EQ(run_process(spec).out, "2\n");
}

TEST(Process, BadBytesAreDecodedWithReplacement) {
  ProcessSpec spec;
  spec.argv = {"printf", "a\\377b"};
  spec.cwd = "/";
  // \377 is printf's octal escape for byte 0xFF, which comes back as U+FFFD's UTF-8 bytes.
  EXPECT_EQ(run_process(spec).out,
            "a\xEF\xBF\xBD"
            "b");
}

// cat ends at once only if its stdin is empty and closed; the 10-second limit keeps a wait from
// hanging the test.
TEST(Process, StdinIsEmpty) {
  ProcessSpec spec;
  spec.argv = {"cat"};
  spec.cwd = "/";
  spec.timeout = std::chrono::seconds(10);
  auto r = run_process(spec);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out, "");
}

TEST(Process, TimeoutKillsChildAndGrandchildren) {
  ProcessSpec spec;
  // The grandchild holds the output pipe open; only killing the group ends the wait.
  spec.argv = {"sh", "-c", "sleep 30 & sleep 30"};
  spec.cwd = "/";
  spec.timeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  auto r = run_process(spec);
  EXPECT_EQ(r.status, ProcessStatus::timed_out);
  EXPECT_EQ(r.error_kind, "TimeoutExpired");
  // Well under the sleeps' 30 seconds, showing the wait did not last until the grandchild exited.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(Process, StartFailuresHaveAKind) {
  ProcessSpec spec;
  spec.argv = {"/nonexistent/tavro-python"};
  spec.cwd = "/";
  auto r = run_process(spec);
  EXPECT_EQ(r.status, ProcessStatus::start_failed);
  EXPECT_EQ(r.error_kind, "FileNotFoundError");

  // A bare name is looked up on PATH and reports the same kind.
  spec.argv = {"no-such-program-tavro"};
  EXPECT_EQ(run_process(spec).error_kind, "FileNotFoundError");

  // A file without execute permission fails to start with PermissionError; it is removed before
  // the checks.
  auto plain = std::filesystem::temp_directory_path() / "tavro-not-executable";
  FILE* f = std::fopen(plain.c_str(), "w");
  std::fclose(f);
  std::filesystem::permissions(
      plain, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  spec.argv = {plain.string()};
  r = run_process(spec);
  std::filesystem::remove(plain);
  EXPECT_EQ(r.status, ProcessStatus::start_failed);
  EXPECT_EQ(r.error_kind, "PermissionError");
}

TEST(Process, PathOverlayIsUsedForLookup) {
  auto dir = std::filesystem::temp_directory_path() / "tavro-proc-path";
  std::filesystem::create_directories(dir);
  {
    FILE* f = std::fopen((dir / "fake-tool").c_str(), "w");
    std::fputs("#!/bin/sh\necho fake \"$@\"\n", f);
    std::fclose(f);
  }
  std::filesystem::permissions(dir / "fake-tool", std::filesystem::perms::owner_all);
  ProcessSpec spec;
  spec.argv = {"fake-tool", "a b"};
  spec.cwd = "/";
  // The overlay's PATH, not the parent's, is searched for the bare name, and "a b" arrives as a
  // single argument.
  spec.env = {{"PATH", dir.string() + ":/usr/bin:/bin"}};
  EXPECT_EQ(run_process(spec).out, "fake a b\n");
  std::filesystem::remove_all(dir);
}
