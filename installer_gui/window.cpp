// The installer window.
#include "installer_gui/errors.hpp"
#include "installer_gui/ui.hpp"

namespace tavro::installer {

void qt_alert(const std::string& title, const std::string& text);

Frontends ui_frontends() {
  Frontends f;
  f.run_window = [](const Args&) -> int { throw NotYetAvailableError("图形安装窗口"); };
  f.alert = qt_alert;
  return f;
}

}  // namespace tavro::installer
