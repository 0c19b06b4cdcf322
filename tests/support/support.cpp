/*
 * These are helpers the tests share. TempDir makes a folder with a random suffix under the system
 * temp dir and removes it on destruction. The path functions return build-time definitions, and
 * run_program launches a built program with a pared-down environment. printed_result pulls the
 * install record out of captured output, and read_tree gathers every file's text under a tree for
 * scans.
 */
#include "tests/support/support.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/random.hpp"
#include "platform/text_file.hpp"

namespace tavro::test {

TempDir::TempDir(const std::string& prefix) {
  // The random hex suffix keeps apart directories that share a prefix.
  path = fs::temp_directory_path() / (prefix + "-" + platform::token_hex(6));
  fs::create_directories(path);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  fs::remove_all(path, ec);
}

fs::path build_dir() { return TAVRO_BUILD_DIR; }
fs::path source_dir() { return TAVRO_SOURCE_DIR; }
fs::path installer_exe() { return build_dir() / "tavro-installer"; }

void write_file(const fs::path& p, const std::string& bytes) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  // Binary mode keeps the bytes exactly as given; an existing file is truncated.
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& p) { return platform::read_bytes(p).text; }

platform::ProcessResult run_program(const fs::path& exe, const std::vector<std::string>& args,
                                    const std::map<std::string, std::string>& env,
                                    const fs::path& cwd, int timeout_s) {
  platform::ProcessSpec spec;
  spec.argv.push_back(exe.string());
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  // An empty cwd falls back to the system temp dir.
  spec.cwd = cwd.empty() ? fs::temp_directory_path() : cwd;
  spec.timeout = std::chrono::seconds(timeout_s);
  // Start from a clean slate: drop every TAVRO_* and display variable we might carry.
  for (const char* name :
       {"TAVRO_HOME", "TAVRO_BASE_URL", "TAVRO_API_KEY", "TAVRO_INVITE", "TAVRO_DEVICE_ID",
        "TAVRO_INSTANCE_SECRET", "TAVRO_SUBJECT", "TAVRO_DISPLAY_NAME", "TAVRO_HARNESS_DIR",
        "TAVRO_SESSION", "TAVRO_TELEMETRY_PREVIEW", "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM",
        "LC_ALL", "LANGUAGE"})
    spec.env.emplace_back(name, std::nullopt);
  // LANG is forced after the removals, and the caller's variables are appended last, so they can
  // override it or bring back a removed one, as tests do with DISPLAY and HOME.
  spec.env.emplace_back("LANG", "C.UTF-8");
  for (const auto& [k, v] : env) spec.env.emplace_back(k, v);
  return platform::run_process(spec);
}

std::string mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return "missing";
  char buf[8];
  // Only the permission bits are kept, printed in octal: mode 0100600 gives "600".
  std::snprintf(buf, sizeof buf, "%o", st.st_mode & 0777);
  return buf;
}

platform::Json printed_result(const std::string& out) {
  auto start = out.find("\n{\n");
  // The search for the closing line starts at the opening brace, so a "}" line earlier in the
  // output is ignored.
  auto end = out.find("\n}\n", start == std::string::npos ? 0 : start);
  if (start == std::string::npos || end == std::string::npos) return nullptr;
  // The slice runs from the "{" through the closing "}". With the newline before "{" at s and the
  // one before "}" at e, it starts at s+1 and takes e-s+1 characters, ending at e+1. A parse
  // failure gives null.
  auto parsed = platform::parse_json(out.substr(start + 1, end - start + 1));
  return parsed.ok() ? *parsed.value : platform::Json(nullptr);
}

std::string read_tree(const fs::path& root) {
  std::string all;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Each file's text is followed by a newline. An iteration error ends the walk quietly and
    // returns what was read so far.
    if (it->is_regular_file(ec)) all += platform::read_bytes(it->path()).text + "\n";
  }
  return all;
}

}  // namespace tavro::test
