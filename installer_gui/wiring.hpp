#pragma once
// Agent wiring: the Tavro entry in the hosts' MCP configuration files (WorkBuddy's JSON, CodeX's
// TOML), the readers that tell which agents are wired with which key, the texts logged after
// wiring, and the Harness snippet.
//
// The hosts' files belong to the user: every byte outside our entry survives, a file that does
// not parse is never touched, the first pre-install state is kept once beside the file, and a
// write counts only once it has been read back. Failures are thrown as InstallError with a
// Chinese message that never carries a key.
#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "installer_gui/install.hpp"
#include "platform/json.hpp"

namespace tavro::installer {

namespace fs = std::filesystem;

// The TAVRO_* keys of one entry, in the order they are written.
using AgentEnv = std::vector<std::pair<std::string, std::string>>;
// What a reader found in an entry's environment.
using EnvMap = std::map<std::string, std::string>;

inline const std::string MCP_SERVER_NAME = "tavro";
inline const std::string TOML_TABLE = "mcp_servers.tavro";
inline const std::string BACKUP_SUFFIX = ".tavro.bak";

// TAVRO_API_KEY, TAVRO_DEVICE_ID, TAVRO_AGENT_ID, then TAVRO_SUBJECT and TAVRO_INSTANCE when not
// empty; TAVRO_BASE_URL last when this machine talks to a service other than the default.
AgentEnv agent_env(const std::string& agent_id, const std::string& key,
                   const std::string& device_id, const std::string& subject = "",
                   const std::string& instance = "");

// Outcome of one configuration write.
struct WireResult {
  std::string path;
  std::optional<std::string> backup;  // made by this call
  bool ok = true;
  std::string action;  // TOML only: "replaced" or "appended"
  bool verified = true;
  // path, backup, ok, [action,] verified
  platform::Json to_json() const;
};

WireResult upsert_json_server(const fs::path& path, const fs::path& python, const AgentEnv& env);
WireResult upsert_toml_server(const fs::path& path, const fs::path& python, const AgentEnv& env,
                              const std::string& table = TOML_TABLE);

// Take our entry back out of a host's file (uninstall), with the writers' care: a missing file
// is left alone, a file that does not parse or would change beyond our entry is refused
// (InstallError) and stays as it was; no backup is made.
// JSON: an empty file counts as an empty object; without an "mcpServers" object nothing is
// written; otherwise the document is rewritten in the writer's layout, with or without an entry.
void remove_json_server(const fs::path& path);
// TOML: our table family goes with the blank line before it; without it nothing is written.
void remove_toml_server(const fs::path& path);

// Copies `path` to `path` + ".tavro.bak" (times and mode kept) unless that copy exists or the
// file does not; returns the copy it made. Throws when the copy cannot be made.
std::optional<fs::path> _backup_once(const fs::path& path);

std::string _toml_str(const std::string& value);
std::string _toml_block(const std::string& table, const fs::path& python, const AgentEnv& env);
// [first line, line after the last) of the table and its sub-tables.
std::optional<std::pair<std::size_t, std::size_t>> _toml_span(
    const std::vector<std::string>& lines, const std::string& table = TOML_TABLE);
// A text cut at LF only (CR stays on its line); a final empty piece is dropped.
std::vector<std::string> _split_lines(const std::string& text);

// Readers never fail: anything unreadable is an empty map.
EnvMap _read_json_env(const fs::path& path, const std::string& server = MCP_SERVER_NAME);
EnvMap _read_toml_env(const fs::path& path, const std::string& table = TOML_TABLE);

// Our entry as its host starts it: command, arguments and environment from the parsed file;
// nullopt when the file, the entry or its command is missing or unreadable. Never throws.
struct ServerEntry {
  std::string command;
  std::vector<std::string> args;
  EnvMap env;
};
std::optional<ServerEntry> read_json_server(const fs::path& path,
                                            const std::string& server = MCP_SERVER_NAME);
std::optional<ServerEntry> read_toml_server(const fs::path& path,
                                            const std::string& table = TOML_TABLE);

// Holds a key in plain: show it only as a fingerprint.
struct WiredSubject {
  std::string agent;
  std::string configured_as;  // "workbuddy" or "codex"
  std::string key;
  std::string subject;
};

// WorkBuddy first, then CodeX; only entries with a key. Reads only.
std::vector<WiredSubject> wired_subjects(const Targets& t);

extern const std::array<std::string, 3> WB_ACTIVATION_STEPS;
std::string wb_activation_text(const std::string& sep = "\n   ");
// Throws ValueError for an agent other than "workbuddy" and "codex".
std::string wiring_success_msg(const std::string& agent_id, const WireResult& result);

// Test seam: called between a configuration write and its read-back, to play a program that
// changes the file at that moment.
extern std::function<void(const fs::path&)> _after_config_write;

// Python source with {key}, {device} and {base} in place of the three values.
extern const std::string HARNESS_SNIPPET_TMPL;
std::string harness_snippet_text(const std::string& key, const std::string& device_id);
// Writes the snippet into the Tavro home (owner-only) and returns its path.
fs::path write_harness_snippet(const Targets& t, const std::string& key,
                               const std::string& device_id);

}  // namespace tavro::installer
