#pragma once
// Shared set-up of the package tests: a home, PATH and pip configuration of their own, fake
// interpreters that record how they were called, and real venvs and wheels.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/support.hpp"

namespace tavro::test::packages {

namespace fs = std::filesystem;

// Behaviour of a fake interpreter; each piece is shell run for that kind of call.
struct FakePython {
  std::string self;    // printed by the executable probe; empty prints the script's own path
  std::string stdlib;  // printed by the stdlib probe
  std::string venv = "/bin/mkdir -p \"$3/bin\" && : > \"$3/bin/python3\"";
  std::string pip = "exit 0";
  std::string import_check = "exit 0";
  std::string core_sync = "exit 0";
};

FakePython stdlib_at(const std::string& stdlib);
FakePython printing_self(const std::string& self);

// Members are public so that tables of cases can arrange a test through them.
class PackagesTest : public ::testing::Test {
 public:
  TempDir tmp{"tavro-pkg"};
  fs::path home;       // HOME and USERPROFILE
  fs::path bin;        // the whole PATH
  fs::path calls_log;  // one line per fake call: "<cwd>|<arguments>"

  void SetUp() override;
  void TearDown() override;
  // A clean slate inside one test, for tables of cases.
  void reset();

  // An executable shell script at `path` (made in `bin` when `path` is a bare name).
  fs::path script(const fs::path& path, const std::string& body);
  fs::path fake_python(const fs::path& path, const FakePython& f);
  std::vector<std::string> calls() const;
  fs::path default_tavro_home() const { return home / ".tavro"; }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  fs::path saved_cwd_;
};

// A child process run directly, outside the code under test.
platform::ProcessResult run_child(std::vector<std::string> argv, const fs::path& cwd,
                                  int timeout_s = 300);

// Shell single-quoted literal.
std::string sq(const std::string& text);

// The Debian system interpreter carries the EXTERNALLY-MANAGED marker.
bool system_python_is_managed();
// A copy of a real venv (made once per build tree); returns its interpreter.
fs::path fresh_venv(const fs::path& dir);
// Stand-in wheels of the runtime packages' names (see the fixture script for the flags).
fs::path make_wheels(const fs::path& out, const std::string& version,
                     const std::vector<std::string>& flags = {});
// The wheels the build made, when both are there; otherwise stand-ins made in `scratch`.
fs::path shipped_or_stand_in_wheels(const fs::path& scratch);

}  // namespace tavro::test::packages
