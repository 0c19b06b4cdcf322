#pragma once
// Which operating system the installer behaves as, and the process environment.
// Windows-only behaviour (schtasks, %USERPROFILE%, CR LF line ends) is chosen by os(), which
// tests may switch so that those branches run on this machine.
#include <optional>
#include <string>

namespace tavro::platform {

enum class Os { linux, windows, macos };

Os os();
void set_os(Os value);  // tests only
bool is_windows();

// Environment: an empty value is returned as it is; callers decide what "unset" means.
std::optional<std::string> get_env(const std::string& name);
// Value of the variable, or "" when unset.
std::string env_or_empty(const std::string& name);
void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);

// The line end a text file is written with on the current os().
const char* platform_newline();

}  // namespace tavro::platform
