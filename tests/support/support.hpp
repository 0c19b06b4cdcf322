#pragma once
// What the tests share: temporary directories, the built programs, the stand-in service.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/process.hpp"

namespace tavro::test {

namespace fs = std::filesystem;

// A fresh directory under the system temp dir, removed with everything in it.
struct TempDir {
  fs::path path;
  explicit TempDir(const std::string& prefix = "tavro-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  fs::path operator/(const std::string& rel) const { return path / rel; }
};

fs::path build_dir();   // the CMake build tree the test was built in
fs::path source_dir();  // the repository
fs::path installer_exe();

// Writes a file (creating parents) with exactly these bytes.
void write_file(const fs::path& p, const std::string& bytes);
std::string read_file(const fs::path& p);

// Runs a built program in a clean environment: only PATH, LANG and the given variables, with
// HOME pointing at `home` when given. Never inherits the developer's TAVRO_* variables.
platform::ProcessResult run_program(const fs::path& exe, const std::vector<std::string>& args,
                                    const std::map<std::string, std::string>& env = {},
                                    const fs::path& cwd = {}, int timeout_s = 120);

// Permission bits of a path itself (not following a link) in octal, "600"; "missing" when absent.
std::string mode_of(const fs::path& p);

// The install result an unattended run prints after its version line (the JSON record up to its
// closing brace at column 0); null when there is none.
platform::Json printed_result(const std::string& out);

// Everything a test artefact holds (files under a tree), for secret scans.
std::string read_tree(const fs::path& root);

}  // namespace tavro::test
