/*
 * Gives each package test an isolated environment and the interpreters it needs. SetUp saves every
 * variable it will set or clear, then points HOME, USERPROFILE and PATH into the test's temp dir,
 * unsets variables that could redirect pip or the runtime, and pins pip to no config, no retries
 * and a short timeout. TearDown puts those values back, along with the cwd, the OS override and
 * the resource dir. fake_python writes shell scripts into bin that append "<cwd>|<args>" to
 * calls_log and answer each kind of call with configured shell, and calls() reads that log back.
 * fresh_venv, make_wheels and shipped_or_stand_in_wheels use /usr/bin/python3 to supply real venvs
 * and wheels.
 */
#include "tests/unit/packages/fixture.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "installer_gui/packages.hpp"
#include "platform/os.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace tavro::test::packages {

namespace {

// Variables a test sets, and variables that would let the developer's machine decide where
// packages come from or which service the runtime talks to.
const char* const SET_VARS[] = {
    "HOME",        "USERPROFILE",        "PATH", "PIP_CONFIG_FILE", "PIP_DISABLE_PIP_VERSION_CHECK",
    "PIP_RETRIES", "PIP_DEFAULT_TIMEOUT"};
// These are unset in SetUp after their values are saved, so the code under test sees them absent;
// TearDown restores each one, unset again if it was unset before.
const char* const CLEARED_VARS[] = {
    "TAVRO_HOME",          "PIP_FIND_LINKS",  "PIP_INDEX_URL",
    "PIP_EXTRA_INDEX_URL", "PIP_NO_INDEX",    "PIP_REQUIRE_VIRTUALENV",
    "PYTHONPATH",          "VIRTUAL_ENV",     "TAVRO_BASE_URL",
    "TAVRO_API_KEY",       "TAVRO_DEVICE_ID", "TAVRO_AGENT_ID",
    "TAVRO_SUBJECT",       "TAVRO_INSTANCE",  "TAVRO_TELEMETRY_PREVIEW"};

// Runs in the system temp dir rather than the test's current directory, with a 300-second default
// limit.
platform::ProcessResult run(std::vector<std::string> argv, int timeout_s = 300) {
  return run_child(std::move(argv), fs::temp_directory_path(), timeout_s);
}

}  // namespace

// No environment overlay is set, so the child sees the variables SetUp arranged; capture and
// time-out come from platform::run_process.
platform::ProcessResult run_child(std::vector<std::string> argv, const fs::path& cwd,
                                  int timeout_s) {
  platform::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.cwd = cwd;
  spec.timeout = std::chrono::seconds(timeout_s);
  return platform::run_process(spec);
}

FakePython stdlib_at(const std::string& stdlib) {
  FakePython f;
  f.stdlib = stdlib;
  return f;
}

// Leaves stdlib empty, so this fake prints an empty line for the stdlib probe.
FakePython printing_self(const std::string& self) {
  FakePython f;
  f.self = self;
  return f;
}

// Wraps the text in single quotes and turns each embedded quote into '\'' (close, escaped quote,
// reopen), so it's becomes 'it'\''s'; empty text gives ''.
std::string sq(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Both lists are saved before anything changes, so TearDown can restore even a variable that SetUp
// only clears; a saved empty optional is restored by unsetting.
void PackagesTest::SetUp() {
  // reset runs SetUp again after TearDown has put the originals back, so the list starts over
  // instead of growing.
  saved_env_.clear();
  for (const char* name : SET_VARS) saved_env_.emplace_back(name, platform::get_env(name));
  for (const char* name : CLEARED_VARS) saved_env_.emplace_back(name, platform::get_env(name));
  saved_cwd_ = fs::current_path();
  home = tmp / "home";
  bin = tmp / "bin";
  calls_log = tmp / "calls.log";
  fs::create_directories(home);
  fs::create_directories(bin);
  platform::set_env("HOME", home.string());
  platform::set_env("USERPROFILE", home.string());
  // PATH holds only bin, so candidates are found solely among scripts a test writes there; this is
  // why FakePython's default venv piece calls /bin/mkdir by full path.
  platform::set_env("PATH", bin.string());
  for (const char* name : CLEARED_VARS) platform::unset_env(name);
  // /dev/null as config keeps the developer's pip configuration out; zero retries and a 5-second
  // timeout make failing index lookups end quickly.
  platform::set_env("PIP_CONFIG_FILE", "/dev/null");
  platform::set_env("PIP_DISABLE_PIP_VERSION_CHECK", "1");
  platform::set_env("PIP_RETRIES", "0");
  platform::set_env("PIP_DEFAULT_TIMEOUT", "5");
}

// Restores in the saved order, unsetting names saved without a value, then returns the cwd, the OS
// override and the resource dir to their defaults so a test that switched to Windows does not leak
// it.
void PackagesTest::TearDown() {
  for (const auto& [name, value] : saved_env_) {
    if (value)
      platform::set_env(name, *value);
    else
      platform::unset_env(name);
  }
  fs::current_path(saved_cwd_);
  platform::set_os(platform::Os::linux);
  platform::set_resource_dir({});
}

// TearDown runs first so the cwd and environment no longer point into tmp when it is deleted;
// SetUp's create_directories then remakes tmp along with home and bin.
void PackagesTest::reset() {
  TearDown();
  fs::remove_all(tmp.path);
  SetUp();
}

// A path with any parent part is used as given; a bare name lands in bin and so becomes a PATH
// candidate. The permissions are 0750, runnable by the owner.
fs::path PackagesTest::script(const fs::path& path, const std::string& body) {
  fs::path p = path.has_parent_path() ? path : bin / path;
  write_file(p, "#!/bin/sh\n" + body + "\n");
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return p;
}

// Each call first appends "$PWD|$*" to calls_log, then dispatches on its first two arguments: "-c
// import sysconfig…" prints stdlib, "-c import sys;…" prints self, "-c import tavro_mcp…" runs
// import_check, and "-m venv", "-m pip", "-m tavro.core_sync" run their pieces; anything else
// exits 0 silently. For example "-m venv /h/venv" with the default piece leaves an empty
// /h/venv/bin/python3.
fs::path PackagesTest::fake_python(const fs::path& path, const FakePython& f) {
  // "$0" is left for the shell to expand at run time, giving the path the script was run by; a
  // given self is quoted literally.
  std::string self = f.self.empty() ? "\"$0\"" : sq(f.self);
  return script(path, "printf '%s|%s\\n' \"$PWD\" \"$*\" >> " + sq(calls_log.string()) +
                          "\n"
                          "case \"$1 $2\" in\n"
                          "  '-c import sysconfig'*) printf '%s\\n' " +
                          sq(f.stdlib) +
                          " ;;\n"
                          "  '-c import sys;'*) printf '%s\\n' " +
                          self +
                          " ;;\n"
                          "  '-c import tavro_mcp'*) " +
                          f.import_check +
                          " ;;\n"
                          "  '-m venv') " +
                          f.venv +
                          " ;;\n"
                          "  '-m pip') " +
                          f.pip +
                          " ;;\n"
                          "  '-m tavro.core_sync') " +
                          f.core_sync + " ;;\n" + "esac\n");
}

// Splits on '\n'; the newline ending each logged call yields no empty last entry, because the loop
// stops once start reaches the end.
std::vector<std::string> PackagesTest::calls() const {
  std::vector<std::string> out;
  std::string text = read_file(calls_log);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// True only when the stdlib probe succeeds within 30 seconds and its trimmed output names a
// directory holding EXTERNALLY-MANAGED.
bool system_python_is_managed() {
  auto r = run(
      {"/usr/bin/python3", "-c", "import sysconfig; print(sysconfig.get_paths()['stdlib'])"}, 30);
  return r.ok() && fs::exists(fs::path(platform::trim(r.out)) / "EXTERNALLY-MANAGED");
}

fs::path fresh_venv(const fs::path& dir) {
  // ensurepip makes a venv slow to create, so one is made per build tree and copied.
  fs::path store = build_dir() / "test-venvs";
  fs::create_directories(store);
  fs::path base = store / "base";
  // The file lock serialises test processes sharing the build tree, so only one builds base while
  // others wait and then copy; if the lock file cannot be opened the work goes on unlocked.
  int fd = ::open((store / "lock").c_str(), O_CREAT | O_RDWR, 0644);
  if (fd >= 0) ::flock(fd, LOCK_EX);
  // .complete is written only after venv succeeds, so a half-made base from a failed or
  // interrupted run is removed and rebuilt.
  if (!fs::exists(base / ".complete")) {
    fs::remove_all(base);
    auto r = run({"/usr/bin/python3", "-m", "venv", base.string()});
    if (r.ok()) write_file(base / ".complete", "");
  }
  if (fd >= 0) ::close(fd);
  // An empty path tells the caller no venv could be made.
  if (!fs::exists(base / ".complete")) return {};
  // copy_symlinks keeps the venv's interpreter links as links instead of copying what they point
  // to.
  fs::copy(base, dir, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  // The interpreter path follows the current OS layout, bin/python3 on Linux.
  return installer::_venv_python(dir);
}

fs::path make_wheels(const fs::path& out, const std::string& version,
                     const std::vector<std::string>& flags) {
  std::vector<std::string> argv = {
      "/usr/bin/python3", (source_dir() / "tests/fixtures/packages/make_wheels.py").string(),
      out.string(), version};
  argv.insert(argv.end(), flags.begin(), flags.end());
  // The output path is returned even when the script fails; the failure is recorded as a non-fatal
  // expectation with the script's stderr.
  auto r = run(argv, 60);
  EXPECT_TRUE(r.ok()) << r.err;
  return out;
}

fs::path shipped_or_stand_in_wheels(const fs::path& scratch) {
  fs::path shipped = build_dir() / "data" / installer::WHEELS_DIRNAME;
  bool both = true;
  // The build's wheels are used only when every name in WHEEL_FILES is present; otherwise wheels
  // of RUNTIME_VERSION are built in scratch.
  for (const auto& name : installer::WHEEL_FILES) both = both && fs::exists(shipped / name);
  return both ? shipped : make_wheels(scratch, installer::RUNTIME_VERSION);
}

}  // namespace tavro::test::packages
