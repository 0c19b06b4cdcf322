// The failure alert: a Qt message box, shown only when a display can be opened. Part of the
// window module.
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "platform/os.hpp"

namespace tavro::installer {

namespace {
// Without any display named there is nothing to try.
bool display_named() {
  if (platform::is_windows()) return true;
  std::string qpa = platform::env_or_empty("QT_QPA_PLATFORM");
  if (qpa.rfind("offscreen", 0) == 0 || qpa.rfind("minimal", 0) == 0) return true;
  return !platform::env_or_empty("DISPLAY").empty() ||
         !platform::env_or_empty("WAYLAND_DISPLAY").empty();
}

void show_box(const std::string& title, const std::string& text) {
  int argc = 1;
  char name[] = "tavro-installer";
  char* argv[] = {name, nullptr};
  std::unique_ptr<QApplication> owned;
  if (!QApplication::instance()) owned = std::make_unique<QApplication>(argc, argv);
  QWidget hidden;  // parent that is never shown, as a hidden main window
  QMessageBox::critical(&hidden, QString::fromStdString(title), QString::fromStdString(text));
}
}  // namespace

// Qt aborts the whole process when the display named in the environment cannot be reached (a
// dead X server, a stale DISPLAY), and nothing can catch that. The box is therefore shown by a
// child process: whatever happens to the child, this process still ends with its own report.
void qt_alert(const std::string& title, const std::string& text) {
  try {
    if (!display_named()) return;
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return;
    if (pid == 0) {
      try {
        show_box(title, text);
      } catch (...) {
      }
      ::_exit(0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  } catch (...) {
  }
}

}  // namespace tavro::installer
