#pragma once
// The two things only a GUI build can do. The core reaches them through these hooks, so it never
// includes Qt and tests can put their own in place.
#include <functional>
#include <optional>
#include <string>

namespace tavro::installer {

struct Args;

struct Frontends {
  // Opens the window; returns when it is closed (exit code).
  std::function<int(const Args&)> run_window;
  // Shows the failure alert; must never throw, block without a display, or abort.
  std::function<void(const std::string& title, const std::string& text)> alert;
};

// What this build offers: the window and alert of the window module (loaded when first used),
// or a report that there is no window.
Frontends ui_frontends();

}  // namespace tavro::installer
