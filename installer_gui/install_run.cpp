// The install run behind both front ends, its local-only variant, and the run lock.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <regex>

#include "installer_gui/entry.hpp"
#include "installer_gui/errors.hpp"
#include "installer_gui/identity.hpp"
#include "installer_gui/install.hpp"
#include "installer_gui/packages.hpp"
#include "installer_gui/service_client.hpp"
#include "installer_gui/sharing.hpp"
#include "installer_gui/wiring.hpp"
#include "platform/os.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"
#include "tavro_keyfile/keyfile.hpp"
#include "tavro_rules/rules.hpp"

namespace tavro::installer {

using platform::Json;
using platform::log_line;
using platform::LogFn;

// ---------------------------------------------------------------------------------------------
// Progress

int bar_state(bool success, double pct) {
  // Maps a stage percentage to the bar value. A successful run always gives BAR_DONE. Otherwise
  // the fraction is dropped toward zero and the result is clamped to [0, BAR_FAIL_CAP]. For
  // example, 36.9 gives 36 and -3 gives 0.
  if (success) return BAR_DONE;
  // NaN and infinities would survive std::trunc, and casting them to int is undefined, so they map
  // to 0 first.
  if (!std::isfinite(pct)) return 0;
  double v = std::trunc(pct);
  if (v < 0) return 0;
  if (v > BAR_FAIL_CAP) return BAR_FAIL_CAP;
  return static_cast<int>(v);
}

// Always passes success=false, so every value reported through here stays within [0,
// BAR_FAIL_CAP]. A missing callback makes this a no-op. Any exception from the callback is
// swallowed, so a broken progress display cannot abort the install.
void _emit_stage(const StageFn& on_stage, double pct, const std::string& text) {
  if (!on_stage) return;
  try {
    on_stage(bar_state(false, pct), text);
  } catch (...) {
  }
}

namespace {
// Guards g_program_path, which set_program_path writes and claim_key reads through program_path to
// find a claim code in the installer's file name.
std::mutex g_program_mutex;
std::string g_program_path;
}  // namespace

void set_program_path(const std::string& argv0) {
  std::lock_guard<std::mutex> lock(g_program_mutex);
  g_program_path = argv0;
}

const std::string& program_path() {
  std::lock_guard<std::mutex> lock(g_program_mutex);
  return g_program_path;
}

// ---------------------------------------------------------------------------------------------
// Run lock

RunLock::RunLock(const Targets& t) {
  const fs::path home = t.tavro_home();
  std::error_code ec;
  // Errors are ignored here: if the directory cannot be made, the open below fails and the run
  // goes on without a lock.
  fs::create_directories(home, ec);
  const fs::path path = home / ".install.lock";
  // O_NOFOLLOW refuses a symlink at the lock path. O_CLOEXEC keeps the descriptor, and with it the
  // lock, out of the pip, python and schtasks children started later, so none of them can keep
  // holding the lock after the installer exits.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // A home where no lock file can be made is one where no run can write either: the run goes on
  // and reports its own failure to write, which says more than a failed lock would.
  if (fd_ < 0) return;
  // LOCK_NB makes a second installer on the same home fail at once instead of waiting. The
  // descriptor is closed before throwing because the destructor does not run when a constructor
  // throws.
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd_);
    fd_ = -1;
    throw InstallError("另一个 Tavro 安装器正在这台电脑上运行（" + home.string() +
                       "），请等它结束后再试；两个同时运行会互相覆盖身份和配置。");
  }
}

RunLock::~RunLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

namespace {

// A null log falls back to console_log, so every later log_line call in a run has a sink.
LogFn or_console(const LogFn& log) { return log ? log : console_log(); }

const char* NO_PYTHON = "未检测到 Python。请先安装 WorkBuddy（或 Python 3.9+）后重试。";

// Target interpreter and packages, shared by both runs. Returns the interpreter written into
// the agents' configurations.
fs::path prepare_python(const Targets& t, const std::optional<std::string>& py,
                        bool with_packages, const std::optional<fs::path>& wheel_dir,
                        const StageFn& on_stage, const LogFn& log) {
  std::optional<fs::path> given;
  // A py value that trims to empty counts as not given; a given one has ~ expanded.
  if (py && !platform::trim(*py).empty()) given = platform::expand_user(platform::trim(*py));
  // Without packages nothing is probed or checked: the given interpreter, or else this process's
  // own executable, goes straight into the configurations.
  if (!with_packages) {
    fs::path python = given ? *given : platform::executable_path();
    log_line(log, "[跳过装包] 仅写配置，Python = " + python.string());
    return python;
  }
  fs::path python;
  // A given interpreter bypasses find_target_python entirely, including its externally-managed
  // check and the private-venv fallback.
  if (given) {
    python = *given;
  } else {
    TargetPython found = find_target_python(&t);
    // find_target_python returns no interpreter both when no candidate runs and when a private
    // venv could not be made; both cases end the run here.
    if (!found.python) throw InstallError(NO_PYTHON);
    python = *found.python;
    log_line(log, "使用 Python（" + found.label + "）：" + python.string());
  }
  _emit_stage(on_stage, 36, "正在安装依赖（通常最慢的一步，请稍候）…");
  // install_packages throws InstallError when neither wheels nor the index work, or when the
  // modules do not import; that error propagates out of the run.
  install_packages(python, wheel_dir, log, t.tavro_home());
  return python;
}

// The claim exchange: a key for a claim code in the installer's own file name. Its outcome is
// shown only as a stage text.
std::optional<std::string> claim_key(const StageFn& on_stage) {
  // With no code in the file name, no request is made, and the caller goes on to its other key
  // layers.
  std::string code = keyfile::code_from_filename(fs::path(program_path()));
  if (code.empty()) return std::nullopt;
  ServiceCall call;
  call.method = "POST";
  call.path = "/v1/installer/claim";
  call.body = Json{{"code", code}};
  call.timeout = timeouts::CLAIM;
  ServiceResult r = call_service(call);
  // The service answered with an error status. Its detail, taken as a string or as dumped JSON, is
  // shown. When there is no detail, the HTTP status is shown instead.
  if (r.answered && !r.ok) {
    std::string detail;
    if (r.json && r.json->is_object()) {
      const Json& d = platform::member_or_null(*r.json, "detail");
      detail = d.is_string() ? d.get<std::string>() : d.is_null() ? "" : platform::dump_line(d);
    }
    // Scrubbed so the claim code itself never appears in the stage text.
    detail = scrub_text(detail, {code});
    _emit_stage(on_stage, 6,
                "兑换码无效或已过期（" + (detail.empty() ? std::to_string(r.http) : detail) +
                    "）—— 请重新下载专属安装包，或手动粘贴 Key。");
    return std::nullopt;
  }
  // No answer, or a body that is not a JSON object. The text names an error type: the call's own
  // reason (or ConnectionError when it has none), ValueError for JSON that is not an object, or
  // JSONDecodeError when no JSON could be read.
  if (!r.answered || !r.json || !r.json->is_object()) {
    std::string type = !r.answered ? (r.reason.empty() ? "ConnectionError" : r.reason)
                       : r.json    ? "ValueError"
                                   : "JSONDecodeError";
    _emit_stage(on_stage, 6, "兑换码联网失败（" + type + "）—— 请检查网络后重试，或手动粘贴 Key。");
    return std::nullopt;
  }
  const Json& k = platform::member_or_null(*r.json, "api_key");
  std::string key = platform::trim(k.is_string() ? k.get<std::string>() : "");
  // A successful answer without a non-empty api_key yields no key, and no stage text is shown.
  if (key.empty()) return std::nullopt;
  _emit_stage(on_stage, 6, "已通过兑换码自动获取本设备 Key（来源 claim）");
  return key;
}

// Allows 2–64 ASCII letters, digits, dots, underscores and hyphens. "li.wei_2" passes; "a", names
// with spaces and non-ASCII names fail.
const std::regex SUBJECT_RE("^[A-Za-z0-9._-]{2,64}$");

// Returns the value unchanged when it matches; otherwise it throws InstallError, which ends the
// run before enrolment.
std::string validated_subject(const std::string& value) {
  if (!std::regex_match(value, SUBJECT_RE))
    throw InstallError("使用人编号非法：'" + value +
                       "'（只能用 2–64 位字母/数字/._-）。中文名请点「从成员表选择」由安装器换成编"
                       "号，或在管理后台给成员设置显示名。");
  return value;
}

std::string host_name() {
  char buf[256] = {};
  // The buffer is zeroed and one byte is held back, so the name stays NUL-terminated even if
  // gethostname truncates it. A failure gives "", which install treats as having no display name.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return platform::trim(buf);
}

std::string given_text(const std::optional<std::string>& v) {
  // An absent value and a whitespace-only value both become "", so callers test a single emptiness
  // case.
  return v ? platform::trim(*v) : std::string();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Local-only

Json _install_local_only(const Targets& t, const std::vector<std::string>& agents,
                         const JoinPlan& plan, const std::optional<std::string>& py,
                         bool with_packages, const StageFn& on_stage, const LogFn& log_in) {
  // Builds a result in the full run's shape, with empty key, subject and identity fields, so
  // callers can read either. It never reads a key, calls the service or writes an agent
  // configuration; only the device id and, if asked, the packages are set up.
  LogFn log = or_console(log_in);
  log_line(log, "── 仅本机使用：不连接云端、不登记设备、不写组织接线 ──");
  _emit_stage(on_stage, 6, "仅本机模式");
  std::string device_id = ensure_device_id(t);

  Json result = Json::object();
  result["device_id"] = device_id;
  result["key_fp"] = "";
  result["key_len"] = 0;
  result["key_source"] = "local-only";
  result["agents"] = Json::object();
  result["subject"] = "";
  result["subject_source"] = "";
  result["instance"] = Json{{"local_instance_id", ""},
                            {"ontology_id", ""},
                            {"instance_serial", ""},
                            {"newly_generated", false},
                            {"enrolled", false},
                            {"enroll_http", nullptr},
                            {"enroll_reason", "local-only（不连接云端）"}};
  result["snippets"] = Json::array();
  result["rules"] = Json::array();
  result["skipped"] = Json::array();
  result["join_scope"] = plan.scope;
  // Keeps the plan's local-import flag as is, whereas the full run records false or a deferred
  // marker.
  result["import_history"] = plan.import_history_local;
  result["share_history"] = plan.share_history;
  result["share_wizard"] = "preview-confirm";
  result["local_only"] = true;

  // Packages from the index only: local-only passes no wheel folder.
  prepare_python(t, py, with_packages, std::nullopt, on_stage, log);
  _emit_stage(on_stage, 70, "本地依赖已就绪");
  // Every listed agent is reported ok with a placeholder config path. Unlike the full run, ids are
  // not checked against the known agents, and a repeated id just overwrites its entry.
  for (const auto& id : agents) {
    result["agents"][id] = Json{{"ok", true},
                                {"config", Json{{"path", "(仅本机：未接线)"}}},
                                {"rules", nullptr}};
    log_line(log, "ℹ️ " + id + "：仅本机模式，未写入组织接线（以后要接入，重新运行安装器选「加入」即可）");
  }
  _emit_stage(on_stage, 96, "仅本机安装完成");
  return result;
}

// ---------------------------------------------------------------------------------------------
// The full run

Json install(const Targets& t, const std::vector<std::string>& agents, const InstallOptions& o) {
  // Taken before anything else and held until install returns or throws, so it also covers the
  // local-only branch.
  RunLock lock(t);
  const LogFn log = or_console(o.log);
  const StageFn& on_stage = o.on_stage;
  // From here on, child processes such as pip, python and schtasks get t.home as their home
  // directory.
  point_children_at(t.home);

  JoinPlan plan = join_plan(o.join_scope, o.import_history);
  // Consent comes first: nothing is claimed, looked up or enrolled for a share nobody agreed to.
  if (plan.share_history && !o.on_confirm && !o.i_understand_irreversible)
    throw InstallError(SHARE_CONSENT_ERROR);
  if (plan.local_only)
    return _install_local_only(t, agents, plan, o.py, o.with_packages, on_stage, log);

  // Key: claim code, the lookup layers, then a key already written into a wired configuration.
  std::optional<std::string> given_key = o.key;
  if (!given_key || platform::trim(*given_key).empty()) {
    // A claimed key is fed to load_team_key as if it had been given; load_team_key then settles
    // the final key and its source.
    if (auto claimed = claim_key(on_stage)) given_key = claimed;
  }
  auto [key, key_source] = keyfile::load_team_key(given_key);
  _emit_stage(on_stage, 6, "已读到本机密钥");

  try {
    // The conflict check is advisory: a conflict is only logged in a banner, and a failure of the
    // check itself is logged by error type while the run goes on.
    keyfile::KeyConflict conflict = keyfile::detect_key_conflict(std::nullopt, t.tavro_home());
    if (!conflict.kind.empty()) {
      log_line(log, "\n" + std::string(60, '='));
      log_line(log, conflict.message);
      log_line(log, std::string(60, '=') + "\n");
    }
  } catch (const std::exception& e) {
    log_line(log, "  （Key 一致性检查未执行：" + error_type_name(e) + "）");
  }

  auto [invite, invite_source] = keyfile::load_invite(o.invite_code);
  if (!invite.empty())
    log_line(log, "  ℹ️ 发现内置邀请码（来源 " + invite_source + "，指纹 " +
                      keyfile::invite_fingerprint(invite) + "）—— 将用于本机实例登记。");

  // Last resort: the key from the first agent configuration that already holds one, with a source
  // of "config:" plus where it was found.
  if (key.empty()) {
    std::vector<WiredSubject> wired = wired_subjects(t);
    if (!wired.empty()) {
      key = wired.front().key;
      key_source = "config:" + wired.front().configured_as;
    }
  }
  // With no key from any layer, the run stops before a device id, enrolment or any wiring is
  // attempted.
  if (key.empty()) throw InstallError("没有拿到团队 Key，无法接线。\n" + keyfile::howto());

  const std::string device_id = ensure_device_id(t);

  // Subject
  std::string subject, subject_source;
  const std::string env_subject = platform::trim(platform::env_or_empty("TAVRO_SUBJECT"));
  // Subject precedence is argument, then TAVRO_SUBJECT, then detection when o.detect is set. The
  // first two are validated and throw on a bad value; a detected subject is taken as is. If none
  // applies, enrolment goes ahead without a subject.
  if (!given_text(o.subject).empty()) {
    subject = validated_subject(given_text(o.subject));
    subject_source = "argv";
  } else if (!env_subject.empty()) {
    subject = validated_subject(env_subject);
    subject_source = "env:TAVRO_SUBJECT";
  } else if (o.detect) {
    Json detected = detect_subject(key);
    std::string found = platform::get_string(detected, "subject").value_or("");
    if (!found.empty()) {
      subject = found;
      std::string org = platform::get_string(detected, "org_id").value_or("");
      // The source becomes "detected:<org_id>", or "detected:?" when the answer names no
      // organisation.
      subject_source = "detected:" + (org.empty() ? std::string("?") : org);
    } else {
      log_line(log, "  ⚠ 未能确定本机使用人（本次将不声明使用人）：" +
                        platform::get_string(detected, "note").value_or(""));
    }
  }
  _emit_stage(on_stage, 18,
              "使用人：" + (subject.empty() ? std::string("未设置（不影响已装好的软件）") : subject));

  // Display name
  std::string display_name, display_source;
  const std::string env_display = platform::trim(platform::env_or_empty("TAVRO_DISPLAY_NAME"));
  // Display name precedence is argument, then TAVRO_DISPLAY_NAME, then host name. None of them is
  // validated, and the source is "none" when the host name is empty.
  if (!given_text(o.display_name).empty()) {
    display_name = given_text(o.display_name);
    display_source = "argv";
  } else if (!env_display.empty()) {
    display_name = env_display;
    display_source = "env:TAVRO_DISPLAY_NAME";
  } else {
    display_name = host_name();
    display_source = display_name.empty() ? "none" : "hostname";
    if (display_name.empty())
      log_line(log, "  ⚠ 取不到主机名，本台将不申报设备名（后台只显示指纹）。");
  }

  // Identity and enrolment
  InstanceIdentity identity = ensure_instance_identity(t);
  const std::string instance_header = identity.header();
  // An invite is sent only for an identity created in this run; for an existing identity it is
  // cleared, so enrolment carries no invite code.
  if (!invite.empty() && !identity.created) {
    log_line(log,
             "  ℹ️ 本机实例身份已存在 ⇒ 本次**不消费**内置邀请（邀请是一次性券，重复消费会把它烧掉）。");
    invite.clear();
  }
  EnrollFields fields;
  fields.subject = subject;
  fields.invite_code = platform::trim(invite);
  fields.device_id = device_id;
  fields.join_scope = plan.scope;
  // at() throws std::out_of_range for a scope with no consent hint, and nothing here catches it.
  fields.consent_text = CONSENT_HINTS.at(plan.scope);
  fields.policy_version = POLICY_VERSION;
  fields.display_name = display_name;
  fields.owner_note = given_text(o.owner_note);
  Json enrolled = enroll_instance(key, identity, fields);
  // Only an explicit ok of true counts as enrolled; a missing or non-boolean ok counts as failure.
  const bool enroll_ok = platform::get_bool(enrolled, "ok") == true;
  if (enroll_ok) {
    // A pending status still counts as enrolled; only the log tells the user about the approval
    // wait.
    if (enrolled["status"] == Json("pending")) {
      log_line(log, "  ⏳ 本机已登记，等待组织管理员审批 —— 批准前**无法**读写组织记忆。");
      log_line(log, "     无需重装：管理员在后台批准后，本机即刻生效。");
    }
    const bool was_created = platform::truthy(enrolled["created"]);
    log_line(log, "  ✅ 实例身份已登记（" + identity.local_instance_id +
                      (was_created ? "，新建" : "，已存在（复用）") + "）");
    std::string note = platform::get_string(enrolled, "note").value_or("");
    if (!note.empty()) log_line(log, "     · " + note);
    std::string shown = platform::get_string(enrolled, "display_name").value_or("");
    if (!shown.empty()) log_line(log, "     · 后台设备名 = " + shown);
  } else {
    // A failed enrolment is logged but never stops the run; wiring still happens.
    std::string reason = platform::get_string(enrolled, "reason").value_or("");
    log_line(log, "  ⚠️ 实例身份登记失败（HTTP " + platform::dump_line(enrolled["http"]) +
                      "）—— 装机继续，但本机**尚未**取得设备授权。开 `TAVRO_REQUIRE_INSTANCE` "
                      "后这台会被拒。");
    log_line(log, "     原因：" + (reason.empty() ? std::string("网络不可达") : reason));
  }
  _emit_stage(on_stage, 28, "已登记这台电脑");

  // Built before packages and wiring; the later stages fill in agents, rules, snippets and
  // autoupdate.
  Json result = Json::object();
  result["device_id"] = device_id;
  result["key_fp"] = keyfile::key_fingerprint(key);
  // Counts UTF-8 code points rather than bytes.
  result["key_len"] = platform::utf8_length(key);
  result["key_source"] = key_source;
  result["agents"] = Json::object();
  result["subject"] = subject;
  result["subject_source"] = subject_source;
  result["display_name"] = display_name;
  result["display_name_source"] = display_source;
  result["instance"] =
      Json{{"local_instance_id", identity.local_instance_id},
           {"ontology_id", identity.ontology_id},
           {"instance_serial", identity.instance_serial},
           {"newly_generated", identity.created},
           {"enrolled", enroll_ok},
           {"enroll_http", enrolled["http"]},
           {"enroll_reason", enroll_ok ? "" : platform::get_string(enrolled, "reason").value_or("")}};
  result["snippets"] = Json::array();
  result["rules"] = Json::array();
  result["skipped"] = Json::array();
  result["join_scope"] = plan.scope;
  // Starts as false and is only replaced by a deferred marker below; the local import itself is
  // never performed in this run.
  result["import_history"] = false;
  result["share_history"] = plan.share_history;
  result["share_wizard"] = "preview-confirm";

  const fs::path python =
      prepare_python(t, o.py, o.with_packages, o.wheel_dir, on_stage, log);
  _emit_stage(on_stage, 70, "依赖已就绪");

  if (plan.import_history_local) {
    result["import_history"] = "deferred:013";
    log_line(log,
             "  ℹ️ 「导入历史」已选择：013（visibility）落地前没有个人空间可导，为守住「默认勾选 ≠ "
             "默认共享」，本轮不执行（已留痕）。");
  }

  // Runs after the packages are ready and before any agent is wired; the result is passed in for
  // the stage to record into.
  if (plan.share_history) {
    ShareStageInput in;
    in.targets = &t;
    in.agents = agents;
    in.python = python;
    in.key = key;
    in.subject = subject;
    in.device_id = device_id;
    in.instance_header = instance_header;
    in.on_confirm = o.on_confirm;
    in.on_stage = on_stage;
    in.log = log;
    share_stage(in, result);
  }

  _emit_stage(on_stage, 96, "收尾");
  const std::size_t n = agents.size();
  // Each agent gets its own try block, so one failure is recorded as ok:false for that agent while
  // the others are still wired.
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& id = agents[i];
    Json record = Json::object();
    try {
      // WorkBuddy takes a JSON server entry and Codex a TOML one; each has its own rules file.
      if (id == "workbuddy" || id == "codex") {
        AgentEnv env = agent_env(id, key, device_id, subject, instance_header);
        const bool wb = id == "workbuddy";
        WireResult cfg = wb ? upsert_json_server(t.workbuddy_mcp(), python, env)
                            : upsert_toml_server(t.codex_config(), python, env);
        // A configuration written before a failing rules block stays written.
        record["ok"] = true;
        record["config"] = cfg.to_json();
        const fs::path rules_path = wb ? t.workbuddy_rules() : t.codex_rules();
        rules::InjectRecord injected = rules::inject(rules_path);
        const Json inject_record = injected.to_json();
        // "agent" is set first and every inject field is then copied over it, so a field named
        // "agent" in the inject record would replace the id.
        Json rules_json = Json{{"agent", id}};
        for (auto it = inject_record.begin(); it != inject_record.end(); ++it)
          rules_json[it.key()] = it.value();
        result["rules"].push_back(rules_json);
        record["rules"] = inject_record;
        result["agents"][id] = record;
        log_line(log, wiring_success_msg(id, cfg));
        if (cfg.backup) log_line(log, "   原配置已备份 → " + *cfg.backup);
        // The size warning is shown for WorkBuddy's rules file only.
        if (wb && injected.budget_warn)
          log_line(log, "   ⚠ " + rules_path.string() +
                            " 已超过约 13 KB，规则块已放在最前以保证生效；建议抽时间精简该文件");
      } else if (id == "harness") {
        fs::path snippet = write_harness_snippet(t, key, device_id);
        record["ok"] = true;
        record["snippet"] = snippet.string();
        result["agents"][id] = record;
        result["snippets"].push_back(snippet.string());
        log_line(log, "✅ Harness：已生成接入代码 → " + snippet.string() +
                          "   （SDK 类 Agent 无法自动装好：把该文件内容粘进你的 harness 初始化处）");
      } else {
        // Caught just below like any other failure: it is recorded and logged without aborting the
        // remaining agents.
        throw InstallError("未知 Agent：" + id);
      }
    } catch (const std::exception& e) {
      // The key, the identity secret and any remaining invite are scrubbed from the text before it
      // reaches the result or the log.
      std::string message = scrub_text(e.what(), {key, identity.secret, invite});
      Json failed = Json::object();
      failed["ok"] = false;
      failed["error"] = message;
      result["agents"][id] = failed;
      log_line(log, "❌ " + id + " 接线失败：" + message);
    }
    // Spreads progress from 70 to 96 by integer division. With 4 agents it reads 76, 83, 89 and
    // 96. max(1, n) only protects the division, since the loop does not run when n is 0.
    _emit_stage(on_stage, 70 + (26 * static_cast<int>(i + 1)) / static_cast<int>(std::max<std::size_t>(1, n)),
                "已接好：" + agent_display(id));
  }

  _emit_stage(on_stage, 98, "正在配置自动更新…");
  // Both steps run only on request; otherwise both record "not-requested". Core sync uses its
  // default timeout here.
  if (o.enable_autoupdate) {
    result["autoupdate"] = setup_autoupdate(t, python, log);
    result["core_sync"] = _run_core_sync(python, log, t.tavro_home());
  } else {
    result["autoupdate"] = Json{{"status", "not-requested"}};
    result["core_sync"] = Json{{"status", "not-requested"}};
  }
  // The run stops at 99 and never reports BAR_DONE itself, because _emit_stage always passes
  // success=false.
  _emit_stage(on_stage, 99, "正在读取这台电脑的使用情况…");
  return result;
}

}  // namespace tavro::installer
