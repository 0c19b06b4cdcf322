// Build without Qt: there is no window to open and no alert to show.
#include "installer_gui/errors.hpp"
#include "installer_gui/ui.hpp"

namespace tavro::installer {

Frontends ui_frontends() {
  Frontends f;
  f.run_window = [](const Args&) -> int {
    throw InstallError("此版本未包含图形界面，请使用 --cli 等命令行选项运行。");
  };
  f.alert = [](const std::string&, const std::string&) {};
  return f;
}

}  // namespace tavro::installer
