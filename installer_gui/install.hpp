#pragma once
// Install targets, agent detection and the join plan; the install run itself.
#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"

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

}  // namespace tavro::installer
