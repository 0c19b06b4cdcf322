// The entry points of the window module, which the installer loads only for a windowed start
// or an alert (so an unattended run never loads Qt). Plain C names, no exception crosses.
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QGuiApplication>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "installer_gui/entry.hpp"
#include "installer_gui/window_module_api.hpp"
#include "installer_gui/window_ui.hpp"
#include "platform/os.hpp"

namespace tavro::installer {
void qt_alert(const std::string& title, const std::string& text);
}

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

// Qt aborts the whole process when it cannot reach the display named in the environment, so a
// child tries first; only when the child got through does this process open its window.
std::string display_problem() {
  if (virtual_platform()) return "";
  std::string display = env_or_empty("DISPLAY"), wayland = env_or_empty("WAYLAND_DISPLAY");
  if (display.empty() && wayland.empty())
    return "没有可用的图形显示（未设置 DISPLAY / WAYLAND_DISPLAY），无法打开安装窗口。"
           "请在桌面环境中双击运行，或使用 --cli 等命令行选项运行。";
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return "";  // cannot probe: let Qt try
  if (pid == 0) {
    // The probe must not draw or print anything of its own.
    std::freopen("/dev/null", "w", stderr);
    int argc = 1;
    char name[] = "tavro-installer";
    char* argv[] = {name, nullptr};
    QGuiApplication probe(argc, argv);
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return "无法连接图形显示（DISPLAY=" + display +
         (wayland.empty() ? "" : "，WAYLAND_DISPLAY=" + wayland) +
         "），无法打开安装窗口。请在桌面环境中双击运行，或使用 --cli 等命令行选项运行。";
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
    int argc = 1;
    char name[] = "tavro-installer";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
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
    tavro::installer::qt_alert(title ? title : "", text ? text : "");
  } catch (...) {
  }
}

}  // extern "C"
