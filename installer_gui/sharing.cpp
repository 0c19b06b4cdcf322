/*
 * Collects an agent's local history by running a generated Python script against the installed
 * importer adapters, summarises and tags the items, uploads them in batches under one fresh batch
 * id, and appends each upload to a JSON ledger so undo_shared_source can roll the batch back
 * later. share_history_preview enumerates and filters; share_history_execute uploads and writes
 * the ledger. share_history_upload, import_core_files and share_stage combine the two with
 * different persona rules, tagging and confirmation. One process-wide mutex keeps concurrent
 * ledger appends from losing entries.
 */
#include "installer_gui/sharing.hpp"

#include "installer_gui/packages.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "installer_gui/entry.hpp"
#include "installer_gui/errors.hpp"
#include "installer_gui/identity.hpp"
#include "installer_gui/service_client.hpp"
#include "platform/os.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "platform/text_file.hpp"
#include "platform/time.hpp"
#include "platform/utf8.hpp"

namespace tavro::installer {

using platform::Json;
using platform::log_line;
using platform::LogFn;

namespace {

const std::string LEDGER_BAD_SUFFIX = ".bad-";

// The report's fields with the types the preview relies on; items must be objects to be tagged.
bool is_report(const Json& v) {
  if (!v.is_object()) return false;
  for (const char* f : {"agent", "count", "bytes", "kinds", "items"})
    if (!v.contains(f)) return false;
  if (!v["count"].is_number_integer() || !v["bytes"].is_number_integer() ||
      !v["kinds"].is_object() || !v["items"].is_array())
    return false;
  // Every item must be an object as well, because tagging writes into each item's metadata.
  return std::all_of(v["items"].begin(), v["items"].end(),
                     [](const Json& item) { return item.is_object(); });
}

// An item without a string "kind" is not a persona.
bool is_persona(const Json& item) { return platform::get_string(item, "kind") == "persona"; }

Json& metadata_of(Json& item) {
  // A missing or non-object metadata is replaced with an empty object, so tags can always be
  // written.
  if (!item.contains("metadata") || !item["metadata"].is_object())
    item["metadata"] = Json::object();
  return item["metadata"];
}

long long count_of(const Json& obj, std::string_view key) {
  // A missing or non-integer value counts as 0.
  return platform::get_int(obj, key).value_or(0);
}

std::string shown(const Json& v) {
  return v.is_string() ? v.get<std::string>() : platform::dump_line(v);
}

std::string kinds_text(const Json& kinds) {
  std::vector<std::string> names;
  // Names are sorted so the log line is stable: {"skill":2,"memory":5} prints as
  // "memory=5、skill=2".
  for (auto it = kinds.begin(); it != kinds.end(); ++it) names.push_back(it.key());
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += "、";
    out += name + "=" + shown(kinds[name]);
  }
  return out;
}

std::string ledger_error(const fs::path& path, const std::string& why,
                         const std::string& source_id) {
  // The batch id is put into the message so the user can still undo the upload when the ledger
  // could not be written.
  return "上交批次记录写不进 " + path.string() + "（" + why + "）。本次上交的批次号是 " +
         source_id + "，需要撤回时运行：tavro-installer --undo-share " + source_id;
}

// A free name beside the ledger for a copy that could not be read as a list.
fs::path aside_name(const fs::path& ledger) {
  // The ledger name plus ".bad-" and a local timestamp to the second; a second bad copy in the
  // same second gets "-2", then "-3", and so on.
  std::string base = ledger.string() + LEDGER_BAD_SUFFIX +
                     platform::format_local(platform::now(), "%Y%m%d-%H%M%S");
  fs::path candidate = base;
  std::error_code ec;
  // symlink_status counts a dangling link as taken, so the rename never lands on an existing
  // entry.
  for (int n = 2; fs::exists(fs::symlink_status(candidate, ec)); ++n)
    candidate = base + "-" + std::to_string(n);
  return candidate;
}

// Threads of one process (two imports pressed at once, an import beside a withdrawal's
// follow-up) must not each read the old ledger and write back without the other's entry.
std::mutex& ledger_mutex() {
  // A function-local static is created on first use, and its initialisation is thread-safe.
  static std::mutex m;
  return m;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Enumeration and preview

fs::path _agent_root(const Targets& t, const std::string& agent) {
  if (agent == "workbuddy") return t.workbuddy_dir();
  if (agent == "codex") return t.codex_dir();
  // Agents without their own directory read from the home root.
  return t.home;
}

const std::string& _enum_script() {
  // Built once. The script exits with a message for an unknown agent, builds the adapter with
  // root= or without arguments when that raises TypeError, counts items per kind (a missing kind
  // counts as "memory"), adds up the UTF-8 byte size of each text, and prints a single JSON line.
  static const std::string script = [] {
    std::string table;
    for (const auto& a : _ENUM_ADAPTERS)
      table += fmt::format("    \"{}\": (\"{}\", \"{}\"),\n", a.agent, a.module, a.cls);
    return "import importlib, json, sys\n"
           "ADAPTERS = {\n" +
           table +
           "}\n"
           "agent, root = sys.argv[1], sys.argv[2]\n"
           "if agent not in ADAPTERS:\n"
           "    sys.exit('没有这个 Agent 的历史适配器：' + agent)\n"
           "module, name = ADAPTERS[agent]\n"
           "cls = getattr(importlib.import_module(module), name)\n"
           "try:\n"
           "    adapter = cls(root=root)\n"
           "except TypeError:\n"
           "    adapter = cls()\n"
           "items = [item.to_api() for item in adapter.enumerate()]\n"
           "kinds = {}\n"
           "size = 0\n"
           "for item in items:\n"
           "    kind = item.get('kind') or 'memory'\n"
           "    kinds[kind] = kinds.get(kind, 0) + 1\n"
           "    text = item.get('text')\n"
           "    if isinstance(text, str):\n"
           "        size += len(text.encode('utf-8', 'surrogatepass'))\n"
           "print(json.dumps({'agent': agent, 'count': len(items), 'bytes': size,\n"
           "                  'kinds': kinds, 'items': items}, ensure_ascii=False), flush=True)\n";
  }();
  return script;
}

std::optional<Json> _enum_via_sdk(const Targets& t, const fs::path& python,
                                  const std::string& agent, const fs::path& root, const LogFn& log,
                                  std::chrono::milliseconds timeout) {
  // The adapters read the home through HOME when they ignore the root: a sandboxed run must
  // read only the sandbox.
  const fs::path tavro_home = t.tavro_home();
  // HOME, TAVRO_HOME and, on Windows, USERPROFILE all point at this run's homes, so adapters that
  // ignore the root still read only the sandbox.
  std::vector<std::pair<std::string, std::optional<std::string>>> env = {
      {"HOME", t.home.string()}, {"TAVRO_HOME", tavro_home.string()}};
  if (platform::is_windows()) env.emplace_back("USERPROFILE", t.home.string());

  platform::ProcessResult r =
      run_python(python, {"-c", _enum_script(), agent, root.string()}, timeout, tavro_home, env);
  auto unavailable = [&](const std::string& detail) {
    log_line(log, "  ⚠ " + agent + "：枚举失败（" + detail + "）—— 摘要不可用");
    return std::nullopt;
  };
  // Not exited covers a time-out and a failed start, and error_kind says which.
  if (r.status != platform::ProcessStatus::exited) return unavailable(r.error_kind);
  if (r.exit_code != 0) {
    // The last stderr line is where sys.exit's message or a traceback's final error stands; when
    // stderr is empty the exit code is shown instead.
    std::string detail = platform::utf8_truncate(_last_line(r.err), 120);
    return unavailable(detail.empty() ? "rc=" + std::to_string(r.exit_code) : detail);
  }

  // Packages may print warnings first; the report is the last line that opens an object.
  std::string report;
  std::size_t start = 0;
  while (start <= r.out.size()) {
    std::size_t end = r.out.find('\n', start);
    if (end == std::string::npos) end = r.out.size();
    std::string line = r.out.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '{') report = std::move(line);
    start = end + 1;
  }
  // These two paths return no report without logging, unlike the failures above; the caller then
  // marks the agent unavailable.
  if (report.empty()) return std::nullopt;
  auto parsed = platform::parse_json(report);
  if (!parsed.ok() || !is_report(*parsed.value)) return std::nullopt;
  return std::move(parsed.value);
}

FilterResult _filter_and_tag(Json items, const std::string& subject, const std::string& device_id,
                             bool include_persona) {
  FilterResult out;
  if (!items.is_array()) return out;
  for (auto& item : items) {
    if (!item.is_object()) continue;
    const bool persona = is_persona(item);
    if (persona && !include_persona) {
      ++out.persona_skipped;
      continue;
    }
    Json& meta = metadata_of(item);
    meta["shared_via"] = SHARED_VIA;
    meta["device_id"] = device_id;
    if (persona) {
      meta["visibility_pending"] = PERSONA_VISIBILITY;
      meta["persona_included"] = "1";
    }
    if (!subject.empty()) meta["shared_by"] = subject;
    out.kept.push_back(std::move(item));
  }
  return out;
}

Json share_history_preview(const Targets& t, const std::vector<std::string>& agents,
                           const fs::path& python, const LogFn& log, bool include_persona) {
  Json summary = Json::array();
  Json items = Json::array();
  int persona_skipped = 0;
  for (const auto& agent : agents) {
    bool known = std::any_of(_ENUM_ADAPTERS.begin(), _ENUM_ADAPTERS.end(),
                             [&](const ImporterAdapter& a) { return agent == a.agent; });
    if (!known) continue;
    auto report = _enum_via_sdk(t, python, agent, _agent_root(t, agent), log);
    if (!report) {
      summary.push_back(Json{{"agent", agent}, {"available", false}});
      continue;
    }
    Json& rep = *report;
    summary.push_back(Json{{"agent", agent},
                           {"available", true},
                           {"count", rep["count"]},
                           {"bytes", rep["bytes"]},
                           {"kinds", rep["kinds"]}});
    // Bytes are shown in KB with one decimal: 2048 bytes prints as 2.0 KB.
    log_line(log, fmt::format("  📋 {}：{} 条 · {:.1f} KB · 类型 {}", agent,
                              rep["count"].get<long long>(),
                              static_cast<double>(rep["bytes"].get<long long>()) / 1024.0,
                              kinds_text(rep["kinds"])));
    FilterResult f = _filter_and_tag(std::move(rep["items"]), "", "", include_persona);
    persona_skipped += f.persona_skipped;
    for (auto& item : f.kept) items.push_back(std::move(item));
  }
  const std::size_t total = items.size();
  return Json{{"summary", std::move(summary)},
              {"items", std::move(items)},
              {"total", total},
              {"persona_skipped", persona_skipped}};
}

// ---------------------------------------------------------------------------------------------
// Upload and ledger

void _tag_shared_items(Json& items, const std::string& subject, const std::string& device_id) {
  // Overwrites shared_via and device_id on every object item; shared_by only when a subject is
  // known, so an empty subject leaves an existing one as it is.
  if (!items.is_array()) return;
  for (auto& item : items) {
    if (!item.is_object()) continue;
    Json& meta = metadata_of(item);
    meta["shared_via"] = SHARED_VIA;
    meta["device_id"] = device_id;
    if (!subject.empty()) meta["shared_by"] = subject;
  }
}

std::string _new_source_id() { return SHARED_VIA + "-" + platform::token_hex(6); }

// Under the user home's .tavro folder, not under tavro_home.
fs::path ledger_path(const Targets& t) { return t.home / ".tavro" / LEDGER_NAME; }

void _append_ledger(const Targets& t, const Json& entry, const LogFn& log) {
  const std::string source_id = platform::get_string(entry, "source_id").value_or("");
  const fs::path path = ledger_path(t);
  // The lock spans the read and the write, so two appends in this process cannot each start from
  // the old list.
  std::lock_guard<std::mutex> lock(ledger_mutex());

  Json entries = Json::array();
  platform::TextRead read = platform::read_bytes(path);
  // A missing file starts a new list. An unreadable file, or one that is not a JSON list, is
  // renamed aside; if the rename fails the write is refused with a throw rather than replacing the
  // file.
  if (read.error != platform::ReadError::missing) {
    std::optional<Json> held;
    if (read.ok()) held = platform::parse_json(read.text).value;
    if (held && held->is_array()) {
      entries = std::move(*held);
    } else {
      // Users read batch ids from this file: a copy we cannot read is kept, never replaced.
      fs::path aside = aside_name(path);
      std::error_code ec;
      fs::rename(path, aside, ec);
      if (ec)
        throw InstallError(
            ledger_error(path, "无法移走读不懂的旧记录：" + ec.message(), source_id));
      log_line(log, "  ⚠ 上交批次记录 " + path.string() +
                        " 读不懂（不是 JSON 列表），原文件已改名保存为 " + aside.string() +
                        "（内容未丢），本次写入新记录。");
    }
  }
  entries.push_back(entry);
  // The whole list is rewritten atomically, so a failed write leaves the previous file intact.
  platform::WriteResult w = platform::write_file_atomic(path, platform::dump_pretty(entries));
  if (!w.ok) throw InstallError(ledger_error(path, w.error, source_id));
}

Json share_history_execute(const Targets& t, const Json& preview, const std::string& key,
                           const std::string& subject, const std::string& device_id,
                           const std::string& instance_header, const LogFn& log) {
  (void)device_id;  // already in the items' tags; the service learns the device from them
  // Nothing to upload returns shared false without calling the service and without a ledger entry.
  const Json& items = platform::member_or_null(preview, "items");
  const Json& summary = platform::member_or_null(preview, "summary");
  // Kept as a JSON integer (0 when absent) so it can go straight into the records.
  const Json persona_skipped = count_of(preview, "persona_skipped");
  if (!items.is_array() || items.empty()) {
    log_line(
        log,
        "  ℹ️ 没有可上交的条目（或全部是人格文件 —— 它们不上交）");
    return Json{{"shared", false},
                {"summary", summary},
                {"reason", NOTHING_TO_SHARE},
                {"persona_skipped", persona_skipped}};
  }
  log_line(log, fmt::format(
                    "  🔒 摘要确认：共上交 {} 条（persona 跳过 {} 条）。撤回边界：撤回后**新成员**"
                    "看不到；但**已看过/已引用过的人无法收回**。",
                    items.size(), persona_skipped.get<long long>()));

  // One id for all batches of this run, so a single rollback removes them together.
  const std::string source_id = _new_source_id();
  ServiceCall call;
  call.method = "POST";
  call.path = "/v1/ingest/batch";
  call.timeout = timeouts::INGEST_BATCH;
  call.credentials.api_key = key;
  call.credentials.agent = platform::trim(subject);
  call.credentials.instance = platform::trim(instance_header);

  long long inserted = 0, skipped = 0;
  int failed = 0;
  // Example with a batch size of 100 and 250 items: batch 1 takes items 0–99, batch 2 takes
  // 100–199, batch 3 takes 200–249.
  for (std::size_t from = 0, n = 1; from < items.size(); from += SHARE_BATCH_SIZE, ++n) {
    const std::size_t to = std::min(items.size(), from + SHARE_BATCH_SIZE);
    Json batch = Json::array();
    for (std::size_t i = from; i < to; ++i) batch.push_back(items[i]);
    call.body = Json{{"source_id", source_id},
                     {"source_path", ""},
                     {"layers", Json::array({"identity", "skill"})},
                     {"items", std::move(batch)}};
    ServiceResult r = call_service(call);
    // A rejected batch is counted and skipped, and the remaining batches are still sent.
    if (r.answered && !r.ok) {
      ++failed;
      log_line(log, fmt::format("  ⚠ 第 {} 批上交失败 HTTP {}（继续其余批次）", n, r.http));
      continue;
    }
    // No answer, or a 2xx body that is not a JSON object, also counts as a failed batch.
    std::string failure = !r.answered                       ? r.reason
                          : !r.json || !r.json->is_object() ? std::string("JSONDecodeError")
                                                            : std::string();
    if (!failure.empty()) {
      ++failed;
      log_line(log, fmt::format("  ⚠ 第 {} 批上交失败：{}（继续其余批次）", n, failure));
      continue;
    }
    inserted += count_of(*r.json, "inserted");
    skipped += count_of(*r.json, "skipped");
  }

  // Written even when every batch failed, so the id stays on record; a ledger error throws after
  // the upload has already happened.
  _append_ledger(t,
                 Json{{"source_id", source_id},
                      {"ts", platform::format_local(platform::now(), "%Y-%m-%dT%H:%M:%S")},
                      {"inserted", inserted},
                      {"skipped", skipped},
                      {"failed_batches", failed},
                      {"items", items.size()},
                      {"persona_skipped", persona_skipped}},
                 log);

  // True when the service took or idempotently skipped any item; failed batches alone leave it
  // false.
  const bool shared = inserted + skipped > 0;
  if (shared)
    log_line(log, fmt::format("  ✅ 上交完成：新入 {} 条 · 幂等跳过 {} 条 · 失败批 {} · 批次号 {}"
                              "（撤回用；已记入 ~/.tavro/shared_sources.json）",
                              inserted, skipped, failed, source_id));
  return Json{{"shared", shared},
              {"source_id", source_id},
              {"inserted", inserted},
              {"skipped", skipped},
              {"failed_batches", failed},
              {"summary", summary},
              {"persona_skipped", persona_skipped}};
}

// Persona items are excluded and the items are tagged with subject and device before upload,
// without asking for confirmation.
Json share_history_upload(const Targets& t, const std::vector<std::string>& agents,
                          const fs::path& python, const std::string& key,
                          const std::string& subject, const std::string& device_id,
                          const std::string& instance_header, const LogFn& log) {
  Json preview = share_history_preview(t, agents, python, log, false);
  _tag_shared_items(preview["items"], subject, device_id);
  return share_history_execute(t, preview, key, subject, device_id, instance_header, log);
}

Json import_core_files(const Targets& t, const std::vector<std::string>& agents,
                       const fs::path& python, const std::string& key, const std::string& subject,
                       const std::string& device_id, const std::string& instance_header,
                       const LogFn& log) {
  // When no device id is given, one is ensured here under a static mutex, so concurrent imports
  // tag items with the same id.
  std::string device = device_id;
  if (device.empty()) {
    // Two imports pressed at once on a machine without a device file would each make one,
    // and the first one's tags would name an identifier that no longer exists.
    static std::mutex device_mutex;
    std::lock_guard<std::mutex> lock(device_mutex);
    device = ensure_device_id(t);
  }
  // Persona items are included here, unlike the share path.
  Json preview = share_history_preview(t, agents, python, log, true);
  const long long total = count_of(preview, "total");
  if (total == 0) {
    log_line(log, "  ⚠️ " + NO_CORE_FILES);
    return Json{{"imported", false}, {"reason", NO_CORE_FILES}, {"summary", preview["summary"]}};
  }
  log_line(log,
           fmt::format("  📦 核心记忆文件：{} 条待导入（含身份/人格；其他成员检索不到）", total));
  _tag_shared_items(preview["items"], subject, device);
  Json result = share_history_execute(t, preview, key, subject, device, instance_header, log);
  // The share result is reused as the import record: "imported" mirrors "shared" and the
  // pre-upload total is added.
  result["imported"] = result["shared"];
  result["total"] = total;
  return result;
}

// Sends the batch id to the rollback endpoint with the key as x-api-key. Each failure throws
// InstallError with the key scrubbed; success logs the deleted count ("?" when the answer has
// none) and returns the service's JSON.
Json undo_shared_source(const std::string& source_id, const std::string& key, const LogFn& log) {
  ServiceCall call;
  call.method = "POST";
  call.path = "/v1/import/rollback";
  call.timeout = timeouts::ROLLBACK;
  call.credentials.api_key = key;
  call.body = Json{{"source_id", source_id}};
  ServiceResult r = call_service(call);

  // The service's words and the id the user typed may hold anything, the key included.
  auto fail = [&](const std::string& why) {
    return InstallError(scrub_text("撤回批次 " + source_id + " 没有成功：" + why, {key}));
  };
  if (!r.answered) throw fail("连不上记忆服务（" + r.reason + "）");
  if (!r.ok) throw fail(fmt::format("记忆服务拒绝（HTTP {}：{}）", r.http, r.reason));
  if (!r.json) throw fail("记忆服务的回答不是 JSON");

  const Json& deleted = platform::member_or_null(*r.json, "deleted");
  // An empty log callback falls back to the console log.
  log_line(log ? log : console_log(), "  ✅ 已撤回批次 " + source_id + "：删除 " +
                                          (deleted.is_null() ? "?" : shown(deleted)) +
                                          " 条（新成员立刻查不到；已看过/已引用过的无法收回）");
  return *r.json;
}

// ---------------------------------------------------------------------------------------------
// Share stage of the install run

void share_stage(const ShareStageInput& in, Json& result) {
  if (!in.targets) throw std::invalid_argument("share_stage: no targets");
  const Targets& t = *in.targets;
  // Reports progress 88 to the stage callback before scanning.
  _emit_stage(in.on_stage, 88, "正在扫描本机历史记忆…");

  // Persona items stay out: the confirmation tells the user identity files are not shared.
  Json preview = share_history_preview(t, in.agents, in.python, in.log, false);
  // Nothing to share records both a "shared" entry and "share_empty" for the UI and returns, with
  // no upload and no ledger entry.
  if (count_of(preview, "total") == 0) {
    result["shared"] = Json{{"shared", false},
                            {"reason", NOTHING_TO_SHARE},
                            {"summary", preview["summary"]},
                            {"persona_skipped", preview["persona_skipped"]}};
    result["share_empty"] = Json{{"summary", preview["summary"]},
                                 {"persona_skipped", preview["persona_skipped"]},
                                 {"note", SHARE_EMPTY_NOTE}};
    log_line(in.log,
             "  ℹ️ "
             "本机没有可上交的历史/记忆条目（新装或重装后常见，不是故障）。");
    log_line(in.log, "     身份文件由「核心记忆同步」另行上传 —— 见下方「核心记忆已同步」读数。");
    return;
  }

  bool confirmed = true;
  // Without a confirmation callback the upload goes ahead.
  if (in.on_confirm) {
    // A question that could not be asked is no yes.
    try {
      confirmed = in.on_confirm(preview);
    } catch (...) {
      confirmed = false;
    }
  }
  if (!confirmed) {
    result["share_history_declined"] = true;
    log_line(in.log,
             "  ℹ️ "
             "已按你的选择**取消上交**（未上传任何内容；可随时重跑安装器再上交）。");
    return;
  }

  _tag_shared_items(preview["items"], in.subject, in.device_id);
  Json shared = share_history_execute(t, preview, in.key, in.subject, in.device_id,
                                      in.instance_header, in.log);
  // value() gives false when "shared" is missing or null.
  const bool ok = shared.value("shared", false);
  const long long inserted = count_of(shared, "inserted");
  const long long failed = count_of(shared, "failed_batches");
  result["shared"] = std::move(shared);
  // share_error is set when nothing was taken or any batch failed, even if other batches
  // succeeded.
  if (!ok || failed > 0)
    result["share_error"] =
        fmt::format("上交失败：新入 {} 条、失败批 {} —— 见日志明细", inserted, failed);
}

}  // namespace tavro::installer
