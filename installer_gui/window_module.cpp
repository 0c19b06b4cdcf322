// The entry points of the window module, which the installer loads only for a windowed start
// or an alert (so an unattended run never loads Qt). Plain C names, no exception crosses.
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "installer_gui/entry.hpp"
#include "installer_gui/window_module_api.hpp"
#include "installer_gui/window_ui.hpp"
#include "platform/os.hpp"

namespace {
using tavro::platform::env_or_empty;

void copy_out(const std::string& text, char* out, std::size_t size) {
  if (!out || size == 0) return;
  std::size_t n = std::min(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

bool virtual_platform() {
  std::string qpa = env_or_empty("QT_QPA_PLATFORM");
  return qpa.rfind("offscreen", 0) == 0 || qpa.rfind("minimal", 0) == 0;
}

// Qt aborts the whole process when it cannot reach the display named in the environment (a dead
// X server, a stale DISPLAY), and nothing can catch that. Whatever may meet that display first
// runs in a child, so this process always ends with its own report. Whether the child ended
// normally; nullopt when no child could be started.
std::optional<bool> in_child(const std::function<void()>& body) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    try {
      body();
    } catch (...) {
    }
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Qt keeps the argument count and vector for the application's lifetime.
struct AppArgs {
  int argc = 1;
  char name[16] = "tavro-installer";
  char* argv[2] = {name, nullptr};
};

// Empty when the window can open; else why not, in Chinese.
std::string display_problem() {
  if (virtual_platform()) return "";
  std::string display = env_or_empty("DISPLAY"), wayland = env_or_empty("WAYLAND_DISPLAY");
  if (display.empty() && wayland.empty())
    return "没有可用的图形显示（未设置 DISPLAY / WAYLAND_DISPLAY），无法打开安装窗口。"
           "请在桌面环境中双击运行，或使用 --cli 等命令行选项运行。";
  std::optional<bool> reached = in_child([] {
    // The probe must not draw or print anything of its own.
    std::freopen("/dev/null", "w", stderr);
    AppArgs a;
    QGuiApplication probe(a.argc, a.argv);
  });
  if (reached.value_or(true)) return "";  // a probe that could not start lets Qt try
  return "无法连接图形显示（DISPLAY=" + display +
         (wayland.empty() ? "" : "，WAYLAND_DISPLAY=" + wayland) +
         "），无法打开安装窗口。请在桌面环境中双击运行，或使用 --cli 等命令行选项运行。";
}

// The failure alert: a message box, shown only when a display is named.
void alert(const std::string& title, const std::string& text) {
  if (!tavro::platform::is_windows() && !virtual_platform() && env_or_empty("DISPLAY").empty() &&
      env_or_empty("WAYLAND_DISPLAY").empty())
    return;
  (void)in_child([&] {
    AppArgs a;
    std::unique_ptr<QApplication> owned;
    if (!QApplication::instance()) owned = std::make_unique<QApplication>(a.argc, a.argv);
    QWidget hidden;  // parent that is never shown, as a hidden main window
    QMessageBox::critical(&hidden, QString::fromStdString(title), QString::fromStdString(text));
  });
}
}  // namespace

extern "C" {

int tavro_window_abi() { return TAVRO_WINDOW_ABI; }

int tavro_window_run(const tavro::installer::Args* /*args*/, char* error, std::size_t error_size) {
  try {
    std::string problem = display_problem();
    if (!problem.empty()) {
      copy_out(problem, error, error_size);
      return 1;
    }
    AppArgs a;
    QApplication app(a.argc, a.argv);
    tavro::installer::build_ui();
    if (tavro::installer::InstallerWindow::running_tasks() > 0) {
      // Closed during a run or a background task: end here rather than tear down state that a
      // running thread still uses. The run's own lock goes with the process.
      std::fflush(nullptr);
      ::_exit(0);
    }
    return 0;
  } catch (const std::exception& e) {
    copy_out(std::string("安装窗口出错：") + e.what(), error, error_size);
  } catch (...) {
    copy_out("安装窗口出错（未知错误）", error, error_size);
  }
  return 1;
}

void tavro_window_alert(const char* title, const char* text) {
  try {
    alert(title ? title : "", text ? text : "");
  } catch (...) {
  }
}

}  // extern "C"
