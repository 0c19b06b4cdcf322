#include "installer_gui/entry.hpp"

#include <iostream>

#include "installer_gui/errors.hpp"

namespace tavro::installer {

std::string error_type_name(const std::exception& e) {
  if (dynamic_cast<const InstallError*>(&e)) return "InstallError";
  if (dynamic_cast<const ValueError*>(&e)) return "ValueError";
  if (dynamic_cast<const NotYetAvailableError*>(&e)) return "NotYetAvailableError";
  return "RuntimeError";
}

void _say(const std::string& line) { std::cout << line << std::endl; }
platform::LogFn console_log() { return [](const std::string& l) { _say(l); }; }

int main_entry(int, char**, const Frontends&) { return 0; }

}  // namespace tavro::installer
