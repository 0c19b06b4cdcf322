// The window and the alert live in a module next to the data files; it is loaded only when one
// of them is needed, so the executable links no Qt library and an unattended run never loads it.
#include <dlfcn.h>

#include <string>

#include "installer_gui/errors.hpp"
#include "installer_gui/ui.hpp"
#include "installer_gui/window_module_api.hpp"
#include "platform/paths.hpp"

namespace tavro::installer {

namespace {
struct Module {
  tavro_window_run_fn* run = nullptr;
  tavro_window_alert_fn* alert = nullptr;
  std::string problem;  // why it could not be used
};

std::filesystem::path module_path() { return platform::resource_dir() / TAVRO_WINDOW_MODULE_NAME; }

Module open_module() {
  Module m;
  std::filesystem::path path = module_path();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    m.problem = "找不到图形界面模块 " + path.string();
    return m;
  }
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    m.problem = "图形界面模块无法加载（" + path.string() + "）：" + (why ? why : "未知原因");
    return m;
  }
  auto* abi = reinterpret_cast<tavro_window_abi_fn*>(::dlsym(handle, "tavro_window_abi"));
  auto* run = reinterpret_cast<tavro_window_run_fn*>(::dlsym(handle, "tavro_window_run"));
  auto* alert = reinterpret_cast<tavro_window_alert_fn*>(::dlsym(handle, "tavro_window_alert"));
  if (!abi || !run || !alert || abi() != TAVRO_WINDOW_ABI) {
    m.problem = "图形界面模块与安装器版本不匹配（" + path.string() + "）";
    return m;
  }
  m.run = run;
  m.alert = alert;
  return m;
}

// Loaded once; the handle stays open until the process ends.
const Module& module() {
  static const Module m = open_module();
  return m;
}
}  // namespace

Frontends ui_frontends() {
  Frontends f;
  f.run_window = [](const Args& args) -> int {
    const Module& m = module();
    if (!m.run)
      throw InstallError(
          m.problem +
          "。请重新下载完整的安装包（含 data 文件夹），或使用 --cli 等命令行选项运行。");
    char error[4096] = {0};
    if (m.run(&args, error, sizeof error) != 0)
      throw InstallError(error[0] ? error : "安装窗口出错（未知错误）");
    return 0;
  };
  f.alert = [](const std::string& title, const std::string& text) {
    try {
      const Module& m = module();
      if (m.alert) m.alert(title.c_str(), text.c_str());
    } catch (...) {
    }
  };
  return f;
}

}  // namespace tavro::installer
