/*
 * Builds install targets from an optional home override, detects which agents are present by
 * probing paths, turns a join scope into its plan flags, and formats the agent list. make_targets
 * decides whether the Tavro home is pinned. Targets::tavro_home then resolves it on every call, so
 * each derived path follows that choice. detect_agents produces the records that list_lines
 * prints, while join_plan stands alone.
 */
#include "installer_gui/install.hpp"

#include "installer_gui/errors.hpp"
#include "platform/os.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"
#include "tavro_keyfile/keyfile.hpp"

namespace tavro::installer {

using platform::Json;

// Keyed by agent id; agent_display falls back to the id itself for any key not here.
const std::map<std::string, std::string> AGENT_DISPLAY = {
    {"workbuddy", "WorkBuddy"}, {"codex", "CodeX"}, {"harness", "DeepSeek Harness"}};

// One user-facing hint per join scope, using the same three keys as JOIN_SCOPES.
const std::map<std::string, std::string> CONSENT_HINTS = {
    {"join", "接入组织共享记忆；历史导入到本机记忆库"},
    {"join_with_history", "额外把本机历史记忆上交到组织共享池（共享 = 其他成员可读）"},
    {"local_only", "不连接云端、不登记设备；以后随时可加入"},
};

std::string agent_display(const std::string& id) {
  auto it = AGENT_DISPLAY.find(id);
  return it == AGENT_DISPLAY.end() ? id : it->second;
}

fs::path default_tavro_home() { return keyfile::default_home(); }

fs::path Targets::tavro_home() const {
  // The override wins even over TAVRO_HOME, and an empty TAVRO_HOME counts as unset. The variable
  // is read again on each call, so changing it mid-run moves every derived path.
  if (tavro_override) return *tavro_override;
  auto env = platform::get_env("TAVRO_HOME");
  if (env && !env->empty()) return *env;
  return home / ".tavro";
}

Targets make_targets(const std::optional<std::string>& home,
                     const std::optional<std::string>& tavro_home) {
  Targets t;
  // An empty home string is treated like no home: the real home directory and no override, so the
  // Tavro home follows TAVRO_HOME.
  if (home && !home->empty()) {
    t.home = platform::expand_user(*home);
    // A sandboxed run never writes into the real Tavro home, whatever TAVRO_HOME says.
    t.tavro_override =
        tavro_home && !tavro_home->empty() ? platform::expand_user(*tavro_home) : t.home / ".tavro";
  } else {
    t.home = platform::home_dir();
  }
  return t;
}

namespace {

// Returns the first probe in list order that exists; an error from exists counts as absent instead
// of throwing.
std::optional<fs::path> first_existing(const std::vector<fs::path>& probes) {
  for (const auto& p : probes) {
    std::error_code ec;
    if (fs::exists(p, ec)) return p;
  }
  return std::nullopt;
}

// Positional order puts not_found into evidence, so evidence shows that text unless a probe hits,
// and then the found path replaces it.
AgentSpec make_agent(std::string id, std::string name, std::string kind,
                     const std::vector<fs::path>& probes, std::string not_found, std::string note) {
  AgentSpec a{std::move(id), std::move(name),      std::move(kind),
              false,         std::move(not_found), std::move(note)};
  if (auto hit = first_existing(probes)) {
    a.present = true;
    a.evidence = hit->string();
  }
  return a;
}

}  // namespace

std::vector<AgentSpec> detect_agents(const Targets& t) {
  std::vector<AgentSpec> out;
  out.push_back(make_agent(
      "workbuddy", "WorkBuddy", "mcp-json",
      {t.workbuddy_mcp(), t.workbuddy_dir() / "binaries", t.workbuddy_dir() / "app"},
      "未发现（" + t.workbuddy_dir().string() + " 不存在）", "写 ~/.workbuddy/mcp.json"));
  out.push_back(make_agent("codex", "CodeX", "mcp-toml", {t.codex_config(), t.codex_dir()},
                           "未发现（" + t.codex_dir().string() + " 不存在）",
                           "写 ~/.codex/config.toml"));
  std::vector<fs::path> harness_probes;
  // A whitespace-only TAVRO_HARNESS_DIR counts as unset; when set, it is probed before the home
  // and working-directory guesses.
  std::string harness_env = platform::trim(platform::env_or_empty("TAVRO_HARNESS_DIR"));
  if (!harness_env.empty()) harness_probes.emplace_back(harness_env);
  harness_probes.push_back(t.home / "deepseek-harness");
  harness_probes.push_back(t.home / "harness");
  harness_probes.push_back(platform::current_dir() / "harness");
  out.push_back(make_agent("harness", "DeepSeek Harness（SDK 集成）", "sdk", harness_probes,
                           "未自动探测到（可手动勾选，安装器会生成接入代码）",
                           "生成填好 Key 的代码片段，需粘进 harness"));
  return out;
}

Json JoinPlan::to_json() const {
  return Json{{"scope", scope},
              {"local_only", local_only},
              {"enroll", enroll},
              {"wire_org", wire_org},
              {"import_history_local", import_history_local},
              {"share_history", share_history}};
}

JoinPlan join_plan(const std::string& scope, bool import_history) {
  // Field order is scope, local_only, enroll, wire_org, import_history_local, share_history. Only
  // join_with_history shares, and local_only ignores import_history.
  if (scope == "join") return {scope, false, true, true, import_history, false};
  if (scope == "join_with_history") return {scope, false, true, true, import_history, true};
  if (scope == "local_only") return {scope, true, false, false, false, false};
  throw ValueError("join_scope 非法：'" + scope +
                   "'（允许 ('join', 'join_with_history', 'local_only')）");
}

std::vector<std::string> list_lines(const std::vector<AgentSpec>& agents) {
  std::vector<std::string> lines;
  for (const auto& a : agents) {
    // utf8_ljust pads id to 10 and name to 28 display columns so rows line up.
    lines.push_back(std::string(a.present ? "✅" : "·") + " " + platform::utf8_ljust(a.id, 10) +
                    " " + platform::utf8_ljust(a.name, 28) + " " + a.evidence);
  }
  return lines;
}

}  // namespace tavro::installer
