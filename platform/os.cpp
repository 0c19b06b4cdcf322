/*
 * Holds the operating system the process behaves as in an atomic, starting from the build target,
 * so set_os can switch it at run time and threads always read a whole value. The environment
 * helpers wrap getenv, setenv and unsetenv; platform_newline follows the current os() rather than
 * the build target.
 */
#include "platform/os.hpp"

#include <atomic>
#include <cstdlib>

namespace tavro::platform {
namespace {
constexpr Os native_os() {
#if defined(_WIN32)
  return Os::windows;
#elif defined(__APPLE__)
  return Os::macos;
#else
  return Os::linux;
#endif
}
std::atomic<Os> g_os{native_os()};
}  // namespace

Os os() { return g_os.load(); }
void set_os(Os value) { g_os.store(value); }
bool is_windows() { return os() == Os::windows; }

std::optional<std::string> get_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  // An empty value comes back as an empty string, distinct from nullopt for an unset variable.
  return std::string(v);
}

std::string env_or_empty(const std::string& name) { return get_env(name).value_or(""); }

// The third argument 1 makes setenv overwrite an existing value.
void set_env(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}
void unset_env(const std::string& name) { ::unsetenv(name.c_str()); }

// Decided at call time, so a test that switches to Windows gets "\r\n".
const char* platform_newline() { return is_windows() ? "\r\n" : "\n"; }

}  // namespace tavro::platform
