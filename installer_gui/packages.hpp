#pragma once
// The runtime packages: what the installer relies on, installing them into the target
// interpreter, and the update tasks.
#include <array>
#include <string>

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

}  // namespace tavro::installer
