#pragma once
// A log callback shows one line: the console printer on the command line, the window's log in
// the GUI. Every run has exactly one.
#include <functional>
#include <string>

namespace tavro::platform {

using LogFn = std::function<void(const std::string& line)>;

// Calls the callback if there is one; a failing callback never harms the caller.
inline void log_line(const LogFn& log, const std::string& line) {
  if (!log) return;
  try {
    log(line);
  } catch (...) {
  }
}

}  // namespace tavro::platform
