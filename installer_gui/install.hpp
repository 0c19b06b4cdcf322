#pragma once
// Install targets, agent detection and the join plan; the install run itself.
#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/log.hpp"

namespace tavro::installer {

namespace fs = std::filesystem;

// Every path the installer reads or writes, derived on each access from one home.
struct Targets {
  fs::path home;
  std::optional<fs::path> tavro_override;

  fs::path workbuddy_dir() const { return home / ".workbuddy"; }
  fs::path codex_dir() const { return home / ".codex"; }
  fs::path tavro_home() const;  // override, else TAVRO_HOME (read now), else home/.tavro
  fs::path events() const { return tavro_home() / "events.jsonl"; }
  fs::path device_file() const { return tavro_home() / "device.json"; }
  fs::path instance_file() const { return tavro_home() / "instance.json"; }
  fs::path reports_dir() const { return tavro_home() / "reports"; }
  fs::path workbuddy_mcp() const { return workbuddy_dir() / "mcp.json"; }
  fs::path workbuddy_rules() const { return workbuddy_dir() / "MEMORY.md"; }
  fs::path codex_config() const { return codex_dir() / "config.toml"; }
  fs::path codex_rules() const { return codex_dir() / "AGENTS.md"; }
  fs::path harness_snippet() const { return tavro_home() / "harness_integration.py"; }
};

// The default Tavro home: TAVRO_HOME when set and non-empty, else ~/.tavro (the real home).
fs::path default_tavro_home();

Targets make_targets(const std::optional<std::string>& home = std::nullopt,
                     const std::optional<std::string>& tavro_home = std::nullopt);

struct AgentSpec {
  std::string id;
  std::string name;
  std::string kind;  // "mcp-json", "mcp-toml", "sdk"
  bool present = false;
  std::string evidence;
  std::string note;
};

std::vector<AgentSpec> detect_agents(const Targets& t);

// Display name of an agent id; unknown ids are shown as themselves.
std::string agent_display(const std::string& id);
extern const std::map<std::string, std::string> AGENT_DISPLAY;

inline const std::array<std::string, 3> JOIN_SCOPES = {"join", "join_with_history", "local_only"};
inline const std::string DEFAULT_JOIN_SCOPE = "join";
inline constexpr bool DEFAULT_IMPORT_HISTORY = true;
inline const std::string POLICY_VERSION = "installer-2026-09-26";
extern const std::map<std::string, std::string> CONSENT_HINTS;

struct JoinPlan {
  std::string scope;
  bool local_only = false;
  bool enroll = false;
  bool wire_org = false;
  bool import_history_local = false;
  bool share_history = false;
  platform::Json to_json() const;
};

// Throws ValueError for a scope outside JOIN_SCOPES.
JoinPlan join_plan(const std::string& scope, bool import_history);

// The `--list` lines, one per agent record.
std::vector<std::string> list_lines(const std::vector<AgentSpec>& agents);

// ---------------------------------------------------------------------------------------------
// The install run

inline constexpr int BAR_DONE = 100;
inline constexpr int BAR_FAIL_CAP = 96;

// Progress report: (percentage, text).
using StageFn = std::function<void(int, const std::string&)>;
// Asks the user to confirm the share preview; true shares.
using ConfirmFn = std::function<bool(const platform::Json& preview)>;

// BAR_DONE for a success; otherwise the percentage truncated and clamped to 0..BAR_FAIL_CAP.
int bar_state(bool success, double pct);
// Every stage report goes through here: capped below full, a failing callback ignored.
void _emit_stage(const StageFn& on_stage, double pct, const std::string& text);

// The path by which the process was started (argv[0] as received), where a claim code may sit
// in the file name. Set by the entry point; tests set their own.
void set_program_path(const std::string& argv0);
const std::string& program_path();

struct InstallOptions {
  std::optional<std::string> py;
  std::optional<std::string> key;
  std::optional<fs::path> wheel_dir;
  bool with_packages = true;
  std::optional<std::string> subject;
  bool detect = true;
  std::optional<std::string> invite_code;
  std::string join_scope = DEFAULT_JOIN_SCOPE;
  bool import_history = DEFAULT_IMPORT_HISTORY;
  bool i_understand_irreversible = false;
  std::optional<std::string> display_name;
  std::optional<std::string> owner_note;
  ConfirmFn on_confirm;
  StageFn on_stage;
  platform::LogFn log;  // empty: the console
  bool enable_autoupdate = false;
};

// The install run: returns the install result record (fields in their documented order) or
// throws InstallError / ValueError. Holds the run lock of the Tavro home while it runs.
platform::Json install(const Targets& t, const std::vector<std::string>& agents,
                       const InstallOptions& options = {});

// The local-only branch (no key, no service, no wiring).
platform::Json _install_local_only(const Targets& t, const std::vector<std::string>& agents,
                                   const JoinPlan& plan, const std::optional<std::string>& py,
                                   bool with_packages, const StageFn& on_stage,
                                   const platform::LogFn& log);

struct UninstallOptions {
  std::vector<std::string> agents;  // empty: all three
  bool remove_packages = false;
  bool remove_autoupdate = false;
  platform::LogFn log;  // empty: the console
};
// Takes the wiring back out; returns {"done": {agent: record}}.
platform::Json uninstall(const Targets& t, const UninstallOptions& options = {});

// One run at a time per Tavro home: an exclusive lock on a file there, released by the
// operating system when the process ends. Throws InstallError when another run holds it.
class RunLock {
 public:
  explicit RunLock(const Targets& t);
  ~RunLock();
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace tavro::installer
