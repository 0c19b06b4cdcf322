/*
 * Shared helpers for the wiring tests: fixture environments and expected config entries, fixture
 * files, and a Python interpreter that reads back what the installer wrote. WiringTest clears
 * TAVRO_BASE_URL and reloads the installer's base URL before each test, then restores the earlier
 * value, or the unset state, and reloads again afterwards. This way every test sees the default
 * address and leaves the process environment as it found it. Each test gets its own TempDir home,
 * and targets() places both roots inside it.
 */
#pragma once
// What the wiring tests share: a temporary home with the default service address, the
// fixtures, and the real Python that parses what we write.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "installer_gui/service_client.hpp"
#include "installer_gui/wiring.hpp"
#include "platform/json.hpp"
#include "platform/os.hpp"
#include "platform/process.hpp"
#include "platform/text_file.hpp"
#include "tests/support/support.hpp"

namespace tavro::test {

namespace fs = std::filesystem;
using platform::Json;

inline const std::string PYTHON = "/opt/tavro/venv/bin/python";

inline installer::AgentEnv fixture_env(const std::string& agent) {
  return {{"TAVRO_API_KEY", "sk-test-1234"},
          {"TAVRO_DEVICE_ID", "dev-0123456789abcdef"},
          {"TAVRO_AGENT_ID", agent},
          {"TAVRO_SUBJECT", "alice"},
          {"TAVRO_INSTANCE", "inst-1:s3cret"}};
}

// A missing fixture yields std::nullopt; one that exists is returned whole through read_file.
inline std::optional<std::string> fixture(const std::string& name) {
  fs::path p = source_dir() / "tests/fixtures/wiring" / name;
  if (!fs::exists(p)) return std::nullopt;
  return read_file(p);
}

inline bool exists_at_all(const fs::path& p) {
  std::error_code ec;
  // symlink_status counts a dangling symlink as present; with the error_code form, a failed lookup
  // reports false instead of throwing.
  return fs::exists(fs::symlink_status(p, ec));
}

inline platform::ProcessResult run_python(const std::string& exe,
                                          const std::vector<std::string>& args,
                                          const fs::path& cwd = fs::temp_directory_path()) {
  platform::ProcessSpec spec;
  spec.argv = {exe};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = cwd;
  spec.timeout = std::chrono::seconds(60);
  // Stops the interpreter from writing bytecode caches; the 60-second timeout bounds a hung
  // helper.
  spec.env = {{"PYTHONDONTWRITEBYTECODE", "1"}};
  return platform::run_process(spec);
}

// The real interpreter behind "python3", looked up once: version-manager shims on PATH cost
// seconds per start.
inline platform::ProcessResult python(const std::vector<std::string>& args,
                                      const fs::path& cwd = fs::temp_directory_path()) {
  // Resolved once per process; if python3 fails or prints nothing, the plain "python3" name is
  // used.
  static const std::string exe = [] {
    auto r = run_python("python3", {"-c", "import sys; print(sys.executable)"});
    std::string path = r.ok() ? r.out.substr(0, r.out.find('\n')) : "";
    return path.empty() ? std::string("python3") : path;
  }();
  return run_python(exe, args, cwd);
}

inline fs::path helper(const std::string& name) {
  return source_dir() / "tests/unit/wiring" / name;
}

// The Tavro table of a config.toml as tomllib reads it.
inline Json tomllib_entry(const fs::path& config) {
  auto r = python({helper("toml_entry.py").string(), config.string()});
  // On a failed run or bad JSON, the EXPECTs record the failure and a null Json comes back, so the
  // caller's comparison fails too.
  EXPECT_TRUE(r.ok()) << r.err;
  auto parsed = platform::parse_json(r.out);
  EXPECT_TRUE(parsed.ok()) << r.out;
  return parsed.ok() ? *parsed.value : Json();
}

inline Json expected_entry(const std::string& python, const installer::AgentEnv& env) {
  Json e = Json::object();
  for (const auto& [k, v] : env) e[k] = v;
  // For example, fixture_env("a") gives an entry whose env holds those five variables, with
  // TAVRO_AGENT_ID "a".
  return Json{{"command", python}, {"args", {"-m", "tavro_mcp"}}, {"env", e}};
}

// Every test runs against the built-in service address unless it says otherwise.
class WiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_base_ = platform::get_env("TAVRO_BASE_URL");
    platform::unset_env("TAVRO_BASE_URL");
    installer::reload_base_url();
  }
  void TearDown() override {
    if (saved_base_)
      platform::set_env("TAVRO_BASE_URL", *saved_base_);
    else
      platform::unset_env("TAVRO_BASE_URL");
    installer::reload_base_url();
  }
  TempDir home_{"tavro-wiring"};
  installer::Targets targets() const {
    return installer::Targets{home_.path, home_.path / ".tavro"};
  }

 private:
  std::optional<std::string> saved_base_;
};

}  // namespace tavro::test
