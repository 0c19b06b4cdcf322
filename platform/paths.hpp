#pragma once
// Where things are: the user's home, the working directory, the running executable and the
// data files delivered with it.
#include <filesystem>
#include <string>

namespace tavro::platform {

namespace fs = std::filesystem;

// The user's home: %USERPROFILE% on Windows, else $HOME, else the password database.
fs::path home_dir();
// The current working directory ("." when it cannot be determined).
fs::path current_dir();
// The running executable file itself (empty when unknown).
fs::path executable_path();
// Data files delivered with the installer. A file that carries them (payload.hpp) unpacks them
// on the first call into its private cache folder and answers that folder; PayloadError when
// they are damaged. Otherwise the folder `data` next to the executable when it exists, else the
// executable's own directory.
fs::path resource_dir();
// Tests only: makes resource_dir() answer `dir`; an empty path restores the lookup.
void set_resource_dir(const fs::path& dir);
// "~" or "~/..." at the start becomes the home directory.
fs::path expand_user(const std::string& text);

}  // namespace tavro::platform
