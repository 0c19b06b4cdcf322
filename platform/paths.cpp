/*
 * Finds the user's home, the working directory, the executable and the data folder. home_dir and
 * expand_user follow os() for Windows-only lookups; executable_path reads the /proc/self/exe link.
 * resource_dir prefers a test override, then an embedded payload unpacked once under
 * g_unpack_mutex into its cache folder, then a data folder next to the executable.
 */
#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <mutex>

#include "platform/os.hpp"
#include "platform/payload.hpp"

namespace tavro::platform {

fs::path home_dir() {
  if (is_windows()) {
    auto profile = get_env("USERPROFILE");
    // An empty USERPROFILE counts as unset and falls through to HOME.
    if (profile && !profile->empty()) return *profile;
  }
  auto home = get_env("HOME");
  if (home && !home->empty()) return *home;
  // Last resort when HOME is unset or empty: the password entry of the real user id.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return current_dir();
}

fs::path current_dir() {
  std::error_code ec;
  fs::path p = fs::current_path(ec);
  // current_path fails when the working directory has been removed; "." is returned then.
  return ec ? fs::path(".") : p;
}

fs::path executable_path() {
  std::error_code ec;
  // The link exists only where /proc is mounted; elsewhere the result is empty and resource_dir
  // falls back to the working directory.
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

namespace {
fs::path g_resource_override;
std::mutex g_unpack_mutex;
fs::path g_unpacked;
}  // namespace

void set_resource_dir(const fs::path& dir) { g_resource_override = dir; }

fs::path resource_dir() {
  if (!g_resource_override.empty()) return g_resource_override;
  // A delivered file unpacks its data on the first call only: commands that need no data file
  // never pay for it. The window's worker and interface threads may both ask.
  if (auto info = payload_info()) {
    std::lock_guard<std::mutex> lock(g_unpack_mutex);
    // Only the first caller unpacks; an exception from unpack_payload leaves g_unpacked empty, so
    // the next call tries again.
    if (g_unpacked.empty())
      g_unpacked = unpack_payload(executable_path(), *info, payload_cache_root());
    return g_unpacked;
  }
  fs::path exe = executable_path();
  fs::path dir = exe.empty() ? current_dir() : exe.parent_path();
  std::error_code ec;
  if (fs::is_directory(dir / "data", ec)) return dir / "data";
  return dir;
}

fs::path expand_user(const std::string& text) {
  if (text == "~") return home_dir();
  // Only "~" alone or followed by a separator expands: "~user/x" and "a/~" are returned unchanged;
  // "~\dir" expands only on Windows.
  if (text.rfind("~/", 0) == 0 || (is_windows() && text.rfind("~\\", 0) == 0))
    return home_dir() / text.substr(2);
  return text;
}

}  // namespace tavro::platform
