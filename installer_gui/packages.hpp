#pragma once
// The runtime packages: what the installer relies on, installing them into the target
// interpreter, and the update tasks.
#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"

namespace tavro::installer {

// The runtime packages as the installer knows them.
inline const std::string RUNTIME_VERSION = "0.3.7";
inline const std::array<std::string, 2> WHEEL_FILES = {"tavro-0.3.7-py3-none-any.whl",
                                                       "tavro_mcp-0.3.7-py3-none-any.whl"};
inline const std::string WHEELS_DIRNAME = "wheels";
inline const std::array<std::string, 2> REQUIREMENTS = {"tavro-mcp>=0.3.0", "tavro>=0.3.0"};
inline const std::array<std::string, 2> IMPORT_NAMES = {"tavro_mcp", "tavro"};
inline const std::array<std::string, 2> PIP_NAMES = {"tavro-mcp", "tavro"};
inline const std::string MCP_MODULE = "tavro_mcp";
inline const std::string CORE_SYNC_MODULE = "tavro.core_sync";
inline const std::string UPDATER_NAME = "tavro_update.py";

struct ImporterAdapter {
  const char* agent;
  const char* module;
  const char* cls;
};
inline constexpr std::array<ImporterAdapter, 4> IMPORTER_ADAPTERS = {{
    {"workbuddy", "tavro.importers.workbuddy", "WorkBuddyAdapter"},
    {"codex", "tavro.importers.codex", "CodexAdapter"},
    {"claude", "tavro.importers.claude", "ClaudeAdapter"},
    {"cursor", "tavro.importers.cursor", "CursorAdapter"},
}};

namespace fs = std::filesystem;
struct Targets;

// Time-outs of the child processes. pip's install runs have none: a slow download simply keeps
// the install waiting.
inline constexpr std::chrono::seconds PROBE_TIMEOUT{10};         // which interpreter is this
inline constexpr std::chrono::seconds STDLIB_PROBE_TIMEOUT{15};  // where is its stdlib
inline constexpr std::chrono::seconds VENV_TIMEOUT{300};
// As generous as the uninstall's pip run: a first import under an antivirus scan is slow.
inline constexpr std::chrono::seconds IMPORT_CHECK_TIMEOUT{300};
inline constexpr std::chrono::seconds PIP_UNINSTALL_TIMEOUT{300};
inline constexpr std::chrono::seconds SCHTASKS_TIMEOUT{60};
inline constexpr std::chrono::seconds CORE_SYNC_TIMEOUT{300};

// Scheduled tasks.
inline const std::string AUTOUPDATE_TASK = "tavro-autoupdate";
inline const std::string AUTOUPDATE_STIME = "09:30";
inline const std::string ACTIONS_TASK = "tavro-actions";
inline constexpr int ACTIONS_EVERY_MIN = 30;

// Labels of the target interpreter's source.
inline const std::string LABEL_WORKBUDDY = "WorkBuddy 托管 Python";
inline const std::string LABEL_SYSTEM_PREFIX = "系统 ";
inline const std::string LABEL_VENV_EXISTING = "Tavro 专用 venv（系统 Python 受 PEP 668 管理）";
inline const std::string LABEL_VENV_NEW = "Tavro 专用 venv（新建）";
inline const std::string LABEL_VENV_FAILED_PREFIX =
    "系统 Python 受 PEP 668 管理，且创建 venv 失败：";

inline const std::string INSTALL_FAILED_MESSAGE = "安装 tavro 包失败，请检查网络后重试。";

// The interpreter below a virtual environment's root; the one place that knows the layout.
fs::path _venv_python(const fs::path& root);
// WorkBuddy's managed interpreter under the real home, or under the sandbox home of a run
// started with --home (it may not exist).
fs::path workbuddy_managed_python(const Targets* sandbox = nullptr);
// Root of the private environment: `venv` in TAVRO_HOME, else in ~/.tavro; for a run started
// with --home, in that run's Tavro home, so that a sandboxed run writes nothing outside it.
fs::path private_venv_root(const Targets* sandbox = nullptr);

struct TargetPython {
  std::optional<fs::path> python;  // nothing when no usable interpreter was found
  std::string label;               // where it came from (empty when no candidate worked)
};

// Never fails; may create the private environment. `sandbox`: the run's Targets (only a
// Targets made from --home changes where the managed interpreter and the venv are looked for).
TargetPython find_target_python(const Targets* sandbox = nullptr);

// True when the interpreter's standard-library directory holds EXTERNALLY-MANAGED; any failure
// of the probe answers false.
bool externally_managed(const fs::path& python);

// Installs the runtime packages: offline from `wheel_dir` when it holds wheels, else (or when
// that fails) from the interpreter's configured index, then checks that both import. Throws
// InstallError. `tavro_home` is the children's working directory (default: the default Tavro
// home).
void install_packages(const fs::path& python, const std::optional<fs::path>& wheel_dir,
                      const platform::LogFn& log,
                      const std::optional<fs::path>& tavro_home = std::nullopt);

// The updater script among the data files delivered with the installer, if it is there.
std::optional<fs::path> _updater_source();

// Copies the updater into the Tavro home and registers the two scheduled tasks (Windows only).
// Returns the auto-update record; throws InstallError when the script cannot be copied or the
// scheduler tool cannot be run at all.
platform::Json setup_autoupdate(const Targets& targets, const fs::path& python,
                                const platform::LogFn& log);

// Runs the core sync once and returns its record; never throws. The child runs in `tavro_home`
// (default: the default Tavro home) and is told it through TAVRO_HOME, so a sandboxed run
// syncs the sandbox.
platform::Json _run_core_sync(const fs::path& python, const platform::LogFn& log,
                              const std::optional<fs::path>& tavro_home = std::nullopt,
                              std::chrono::milliseconds timeout = CORE_SYNC_TIMEOUT);

// Every child started from now on sees `home` as its home (HOME, and USERPROFILE on Windows):
// a sandboxed run (--home) must not let an interpreter read or upload the real home's files.
void point_children_at(const fs::path& home);

// The last line of a child's trimmed output (CR LF folded), or "" when there is none: where an
// interpreter's one-line answer or its final error line stands.
std::string _last_line(const std::string& text);

// Runs the interpreter with `args` in the Tavro home (created first), never in the user's
// current directory: after a double-click that is the download folder, and "-c"/"-m" would
// import whatever lies there. Every child interpreter goes through here.
platform::ProcessResult run_python(
    const fs::path& python, const std::vector<std::string>& args,
    std::optional<std::chrono::milliseconds> timeout,
    const std::optional<fs::path>& tavro_home = std::nullopt,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& env = {});

}  // namespace tavro::installer
