// Uninstall: the wiring comes back out; everything else the user has stays.
#include "installer_gui/entry.hpp"
#include "installer_gui/errors.hpp"
#include "installer_gui/install.hpp"
#include "installer_gui/packages.hpp"
#include "installer_gui/wiring.hpp"
#include "platform/os.hpp"
#include "platform/process.hpp"
#include "tavro_rules/rules.hpp"

namespace tavro::installer {

using platform::Json;
using platform::log_line;

namespace {

// schtasks /Delete: a task that does not exist is no error; one that hangs stops the uninstall.
void delete_task(const std::string& name) {
  platform::ProcessSpec spec;
  spec.argv = {"schtasks", "/Delete", "/TN", name, "/F"};
  spec.timeout = SCHTASKS_TIMEOUT;
  std::error_code ec;
  // Gets the temp directory through an error code, so a failing lookup leaves the working
  // directory empty instead of throwing.
  spec.cwd = fs::temp_directory_path(ec);
  platform::ProcessResult r = platform::run_process(spec);
  // Only a timeout stops the uninstall; any other outcome, a nonzero exit for a task that does not
  // exist included, passes silently.
  if (r.status == platform::ProcessStatus::timed_out)
    throw InstallError("计划任务工具 schtasks 删除 " + name + " 超时（" +
                       std::to_string(SCHTASKS_TIMEOUT.count()) + " 秒）");
}

}  // namespace

Json uninstall(const Targets& t, const UninstallOptions& o) {
  // The run lock is held for the whole uninstall, across every agent, package and task step below.
  RunLock lock(t);
  const platform::LogFn log = o.log ? o.log : console_log();
  point_children_at(t.home);

  std::vector<std::string> agents = o.agents;
  // An empty selection means every agent this code knows how to remove: workbuddy, codex and
  // harness.
  if (agents.empty()) agents = {"workbuddy", "codex", "harness"};
  Json done = Json::object();
  for (const auto& id : agents) {
    // Each agent has its own try, so one failure is recorded as {error} under its id and the loop
    // goes on; an id that matches no branch gets no entry in `done`.
    try {
      if (id == "workbuddy" || id == "codex") {
        const bool wb = id == "workbuddy";
        if (wb)
          remove_json_server(t.workbuddy_mcp());
        else
          remove_toml_server(t.codex_config());
        // The same workbuddy/codex flag picks the rules file, and the action it reports goes both
        // into the result and into the log line.
        rules::RemoveRecord removed = rules::remove(wb ? t.workbuddy_rules() : t.codex_rules());
        done[id] = Json{{"config", "removed"}, {"rules", removed.action}};
        log_line(log, std::string(wb ? "✅ WorkBuddy" : "✅ CodeX") + "：已移出配置项，规则块 " +
                          removed.action);
      } else if (id == "harness") {
        std::error_code ec;
        // The error code keeps a missing snippet from failing, so "removed" is reported either
        // way.
        fs::remove(t.harness_snippet(), ec);
        done[id] = Json{{"snippet", "removed"}};
        log_line(log, "✅ Harness：已删除生成的接入代码（你粘进工程的副本需自行处理）");
      }
    } catch (const std::exception& e) {
      done[id] = Json{{"error", e.what()}};
      log_line(log, "❌ " + id + " 卸载失败：" + e.what());
    }
  }

  if (o.remove_packages) {
    TargetPython found = find_target_python(&t);
    if (found.python) {
      (void)run_python(*found.python, {"-m", "pip", "uninstall", "-y", "tavro-mcp", "tavro"},
                       PIP_UNINSTALL_TIMEOUT, t.tavro_home());
      log_line(log, "已卸载 tavro 包");
    }
  }

  if (o.remove_autoupdate) {
    // Scheduled tasks exist only on Windows; the updater script is removed on every platform, and
    // a missing file is ignored.
    if (platform::is_windows()) {
      delete_task(ACTIONS_TASK);
      delete_task(AUTOUPDATE_TASK);
    }
    std::error_code ec;
    fs::remove(t.tavro_home() / UPDATER_NAME, ec);
    log_line(log, "✅ 自动更新：已移除计划任务与更新脚本（再次安装会重新注册）");
  }
  return Json{{"done", done}};
}

}  // namespace tavro::installer
