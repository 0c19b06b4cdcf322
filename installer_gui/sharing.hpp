#pragma once
// History sharing: what a person's agents remember, previewed, confirmed, uploaded to the
// organisation's shared pool in batches under one batch id, recorded in a ledger, and
// withdrawable by that id.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "installer_gui/install.hpp"
#include "installer_gui/packages.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"

namespace tavro::installer {

namespace fs = std::filesystem;

// The error of an unattended "join with history" without explicit consent.
inline const std::string SHARE_CONSENT_ERROR =
    "「加入并上交」会批量把本机历史导入组织共享池：CLI 无人值守必须显式 "
    "--i-understand-irreversible 才执行（防静默批量；GUI 点击即本人触发）。";

// What the install run hands to its share stage.
struct ShareStageInput {
  const Targets* targets = nullptr;
  std::vector<std::string> agents;  // the selection, in order
  fs::path python;                  // the target interpreter
  std::string key;
  std::string subject;  // resolved, possibly empty
  std::string device_id;
  std::string instance_header;  // "<local id>:<secret>", possibly empty
  ConfirmFn on_confirm;
  StageFn on_stage;
  platform::LogFn log;
};

// The share stage of the install run (entered only when the join plan shares history): fills
// `shared`, `share_empty`, `share_error` or `share_history_declined` of `result`. The consent
// check is the caller's, before anything is sent.
void share_stage(const ShareStageInput& in, platform::Json& result);

// ---------------------------------------------------------------------------------------------
// Enumeration and preview (memory only: nothing is sent or written)

// The agents whose history the runtime packages can enumerate; the packages' own table.
inline constexpr const auto& _ENUM_ADAPTERS = IMPORTER_ADAPTERS;
inline constexpr std::chrono::seconds ENUM_TIMEOUT{120};

// Tags every shared item carries.
inline const std::string SHARED_VIA = "m2b3";
inline const std::string PERSONA_VISIBILITY = "private:013";

// The directory an agent's adapter enumerates: the agent's own directory, else the home.
fs::path _agent_root(const Targets& t, const std::string& agent);

// The script the target interpreter runs with "-c"; the agent id and the root follow it as
// arguments.
const std::string& _enum_script();

// One agent's enumeration report ({agent, count, bytes, kinds, items}), or nothing when it is
// not available (logged, except for an unreadable report). The child runs in the Tavro home
// with the run's home as its HOME.
std::optional<platform::Json> _enum_via_sdk(const Targets& t, const fs::path& python,
                                            const std::string& agent, const fs::path& root,
                                            const platform::LogFn& log,
                                            std::chrono::milliseconds timeout = ENUM_TIMEOUT);

struct FilterResult {
  platform::Json kept = platform::Json::array();
  int persona_skipped = 0;
};
// Drops persona items unless included and tags the rest (their metadata changes in place).
FilterResult _filter_and_tag(platform::Json items, const std::string& subject,
                             const std::string& device_id, bool include_persona = false);

// {summary, items, total, persona_skipped}; never fails for an agent's enumeration.
platform::Json share_history_preview(const Targets& t, const std::vector<std::string>& agents,
                                     const fs::path& python, const platform::LogFn& log,
                                     bool include_persona = false);

// ---------------------------------------------------------------------------------------------
// Upload, ledger, withdrawal

inline constexpr std::size_t SHARE_BATCH_SIZE = 50;
inline const std::string LEDGER_NAME = "shared_sources.json";
inline const std::string NOTHING_TO_SHARE = "无可上交条目";
inline const std::string SHARE_EMPTY_NOTE =
    "本机没有可上交的 Agent 历史/记忆条目（新装或重装后常见，不是故障）。身份文件由「核心记忆同步」"
    "另行上传 —— 见下方读数。";
inline const std::string NO_CORE_FILES =
    "未找到可导入的核心记忆文件（Agent 目录为空或适配器不可用）。请确认该 Agent 已在本机使用过，且 "
    "~/.workbuddy 下存在 IDENTITY.md / MEMORY.md / skills。";

// Sets the tags of the act of sharing (shared_via, device_id, shared_by) in place.
void _tag_shared_items(platform::Json& items, const std::string& subject,
                       const std::string& device_id);

// "m2b3-" and 12 random hex digits.
std::string _new_source_id();

// `.tavro/shared_sources.json` under the Targets' home, also when the Tavro home lives elsewhere.
fs::path ledger_path(const Targets& t);

// Appends one entry to the ledger; updates from threads of one process are serialised. A
// ledger that does not parse or holds no array is moved aside first, never replaced. Throws
// InstallError naming the batch id when the ledger cannot be written.
void _append_ledger(const Targets& t, const platform::Json& entry, const platform::LogFn& log);

// Uploads exactly the preview's items in batches of 50 under one batch id, appends the ledger
// entry and gives the upload result. Failed batches are counted, never raised.
platform::Json share_history_execute(const Targets& t, const platform::Json& preview,
                                     const std::string& key, const std::string& subject,
                                     const std::string& device_id,
                                     const std::string& instance_header,
                                     const platform::LogFn& log);

// Preview without persona items, tagging and upload in one call.
platform::Json share_history_upload(const Targets& t, const std::vector<std::string>& agents,
                                    const fs::path& python, const std::string& key,
                                    const std::string& subject, const std::string& device_id,
                                    const std::string& instance_header, const platform::LogFn& log);

// The core memory files (persona items included) uploaded without a confirmation step: the
// upload result with `imported` and `total`, or {imported false, reason, summary}.
platform::Json import_core_files(const Targets& t, const std::vector<std::string>& agents,
                                 const fs::path& python, const std::string& key,
                                 const std::string& subject = "", const std::string& device_id = "",
                                 const std::string& instance_header = "",
                                 const platform::LogFn& log = {});

// Withdraws a shared batch and gives the service's answer. Throws InstallError (a Chinese
// message without the key) on an error status, no answer or an answer that is not JSON.
// An empty log prints to the console.
platform::Json undo_shared_source(const std::string& source_id, const std::string& key,
                                  const platform::LogFn& log = {});

}  // namespace tavro::installer
