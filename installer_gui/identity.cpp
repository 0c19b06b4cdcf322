/*
 * Sets up this machine's device and instance identity, registers it with the service and reads
 * back what the service knows about it: the chosen subject, per-agent membership status and key
 * revocation. ensure_device_id feeds ensure_instance_identity, whose result is the body of
 * enroll_instance. Every service call goes through call_service, and each answer is reduced to a
 * small JSON object with fields such as ok, http and reason, so callers never see raw failures.
 * Any server text that can reach the user first passes through scrub_text with the secrets of that
 * call. check_status runs _ask_status once per wired agent and merges the results into one
 * summary.
 */
#include "installer_gui/identity.hpp"

#include "installer_gui/entry.hpp"
#include "installer_gui/errors.hpp"
#include "installer_gui/service_client.hpp"
#include "installer_gui/wiring.hpp"
#include "platform/os.hpp"
#include "platform/random.hpp"
#include "platform/text_file.hpp"
#include "platform/time.hpp"
#include "platform/utf8.hpp"
#include "tavro_keyfile/keyfile.hpp"

namespace tavro::installer {

namespace {

// Reads one member through member_or_null and text_of; callers trim the result and treat empty
// text as "not given".
std::string member_text(const Json& obj, std::string_view key) {
  return platform::text_of(platform::member_or_null(obj, key));
}

// A success body: empty counts as an empty object; nullopt when it is not JSON.
std::optional<Json> success_body(const ServiceResult& r) {
  // A blank or whitespace-only success body counts as an empty object, so an answer with no
  // content still succeeds. Otherwise this is the parsed JSON, which is nullopt when the body was
  // not JSON.
  if (platform::trim(r.raw).empty()) return Json::object();
  return r.json;
}

// The service client's failure kind when nothing usable came back.
std::string failure_type(const ServiceResult& r) {
  // No answer gives the client's own reason, or "ConnectionError" when it gave none. An answer
  // that could not be used is reported as "JSONDecodeError".
  if (!r.answered) return r.reason.empty() ? "ConnectionError" : r.reason;
  return "JSONDecodeError";
}

// Takes a uuid4, drops its dashes and keeps the first `digits` hex characters: 16 for the device
// id ("dev-" plus 16), 8 for the instance serial.
std::string new_hex(std::size_t digits) {
  std::string u = platform::uuid4();
  std::string hex;
  for (char c : u)
    if (c != '-') hex += c;
  return hex.substr(0, digits);
}

}  // namespace

// Replaces each occurrence of each listed secret with <REDACTED>, then applies the general _redact
// pass to the result.
std::string scrub_text(const std::string& text, const std::vector<std::string>& secrets) {
  std::string out = text;
  for (const auto& s : secrets) {
    // An empty secret is skipped because an empty search string matches at every position.
    if (s.empty()) continue;
    for (std::size_t p = out.find(s); p != std::string::npos; p = out.find(s, p))
      out.replace(p, s.size(), "<REDACTED>");
  }
  return _redact(out);
}

// ---------------------------------------------------------------------------------------------
// Device and instance identity

std::string ensure_device_id(const Targets& t) {
  // A non-empty TAVRO_DEVICE_ID overrides everything, and nothing is written in that case.
  std::string env = platform::trim(platform::env_or_empty("TAVRO_DEVICE_ID"));
  if (!env.empty()) return env;
  auto stored_id = [](const fs::path& p) {
    return platform::trim(member_text(platform::read_json_object(p), "device_id"));
  };
  // An existing non-empty device_id in the device file is reused as is.
  std::string stored = stored_id(t.device_file());
  if (!stored.empty()) return stored;

  std::string id = "dev-" + new_hex(16);
  Json doc = Json::object();
  doc["device_id"] = id;
  doc["created_at"] = platform::local_stamp();
  const fs::path path = t.device_file();
  std::error_code ec;
  // A failure here is ignored; the write below reports it.
  fs::create_directories(path.parent_path(), ec);
  platform::WriteResult w;
  // symlink_status treats a dangling link as present, so that path goes to the replace branch
  // instead of exclusive creation.
  if (!fs::exists(fs::symlink_status(path, ec))) {
    // Created in one step: two runs starting together (a window and a background import, two
    // servers) settle on the first identifier instead of each keeping its own.
    bool existed = false;
    w = platform::create_file_new(path, platform::dump_pretty(doc), &existed);
    // `existed` means another run created the file between the check and the create, so its
    // identifier is taken. If that file holds no usable id, ours is written over it.
    if (w.ok && existed) {
      std::string winner = stored_id(path);
      if (!winner.empty()) return winner;
      w = platform::write_file_atomic(path, platform::dump_pretty(doc));
    }
  } else {
    // It may have appeared since it was read: another run's identifier wins.
    std::string now_there = stored_id(path);
    if (!now_there.empty()) return now_there;
    w = platform::write_file_atomic(path, platform::dump_pretty(doc));  // replaces an unusable one
  }
  // A failed write is fatal, since returning an id that is not stored would give a new device id
  // on every run.
  if (!w.ok) throw InstallError("无法写入设备编号文件 " + path.string() + "：" + w.error);
  return id;
}

namespace {
// The instance file holds a secret: owner-only before any byte lands, and narrowed again if
// somebody widened it.
bool write_instance_file(const fs::path& path, const Json& doc) {
  // Narrows an existing file before the replacement is written, writes with the secret-file
  // options, then narrows the target once more. Only the write's success is returned; permission
  // errors are ignored.
  std::error_code ec;
  if (fs::exists(path, ec))
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, ec);
  auto w = platform::write_file_atomic(path, platform::dump_pretty(doc), platform::secret_file());
  if (w.ok)
    fs::permissions(w.target, fs::perms::owner_read | fs::perms::owner_write, ec);
  return w.ok;
}
}  // namespace

InstanceIdentity ensure_instance_identity(const Targets& t) {
  // An environment secret replaces the stored one, but the serial is always taken from the file.
  const std::string env_secret = platform::trim(platform::env_or_empty("TAVRO_INSTANCE_SECRET"));
  InstanceIdentity id;
  // Resolved first, because it may create the device file and is recorded as local_instance_id.
  id.local_instance_id = ensure_device_id(t);
  const fs::path path = t.instance_file();
  Json stored = platform::read_json_object(path);
  std::string serial = platform::trim(member_text(stored, "instance_serial"));
  std::string secret = !env_secret.empty() ? env_secret
                                           : platform::trim(member_text(stored, "secret"));

  // If either part is missing, a fresh identity starts: a new 8-hex serial and a new 32-byte
  // url-safe token, marked as created.
  if (serial.empty() || secret.empty()) {
    id.instance_serial = new_hex(8);
    id.secret = platform::token_urlsafe(32);
    id.created = true;
    Json doc = Json::object();
    doc["local_instance_id"] = id.local_instance_id;
    doc["ontology_id"] = ONTOLOGY_ID;
    doc["instance_serial"] = id.instance_serial;
    doc["secret"] = id.secret;
    doc["created_at"] = platform::local_stamp();
    // Failing to store a newly generated secret is fatal, because the secret could not be
    // recovered later.
    if (!write_instance_file(path, doc))
      throw InstallError("无法写入实例身份文件 " + path.string() + "，请检查目录权限。");
    return id;
  }

  id.instance_serial = serial;
  id.secret = secret;
  // Rewrites the file when it lacks ontology_id or was made for another device id. The serial, the
  // secret in use (possibly the environment one) and the original created_at are kept.
  if (!stored.contains("ontology_id") ||
      member_text(stored, "local_instance_id") != id.local_instance_id) {
    Json doc = Json::object();
    doc["local_instance_id"] = id.local_instance_id;
    doc["ontology_id"] = ONTOLOGY_ID;
    doc["instance_serial"] = serial;
    doc["secret"] = secret;
    const Json& created = platform::member_or_null(stored, "created_at");
    doc["created_at"] = created.is_null() ? Json(platform::local_stamp()) : created;
    (void)write_instance_file(path, doc);  // the identity in use is sound either way
  }
  return id;
}

// ---------------------------------------------------------------------------------------------
// Enrolment and read-back

Json enroll_instance(const std::string& key, const InstanceIdentity& identity,
                     const EnrollFields& f) {
  Json body = Json::object();
  body["ontology_id"] = identity.ontology_id;
  body["instance_serial"] = identity.instance_serial;
  body["local_instance_id"] = identity.local_instance_id;
  body["secret"] = identity.secret;
  // Empty values are left out entirely, so the service sees absent fields rather than "".
  auto optional_field = [&](const char* name, const std::string& value) {
    if (!value.empty()) body[name] = value;
  };
  optional_field("subject", f.subject);
  optional_field("invite_code", f.invite_code);
  optional_field("device_id", f.device_id);
  optional_field("join_scope", f.join_scope);
  optional_field("consent_text", f.consent_text);
  optional_field("policy_version", f.policy_version);
  optional_field("display_name", f.display_name);
  optional_field("owner_note", f.owner_note);

  ServiceCall call;
  call.method = "POST";
  call.path = "/v1/instance/enroll";
  call.credentials.bearer = key;
  call.body = std::move(body);
  call.timeout = f.timeout;
  ServiceResult r = call_service(call);

  // These secrets are scrubbed from any server text echoed back: the key, the instance secret and
  // the invite code.
  const std::vector<std::string> secrets = {key, identity.secret, f.invite_code};
  Json out = Json::object();
  // An HTTP error keeps the status code and at most 200 bytes of the body (cut on a UTF-8
  // boundary), scrubbed.
  if (r.answered && !r.ok) {
    out["ok"] = false;
    out["http"] = r.http;
    out["reason"] = scrub_text(platform::utf8_truncate(r.raw, 200), secrets);
    return out;
  }
  // A JSON success that is not an object gives "ValueError". No answer, or a body that is not
  // JSON, goes through failure_type, which yields "JSONDecodeError" for the latter.
  std::optional<Json> answer = r.ok ? success_body(r) : std::nullopt;
  if (!answer || !answer->is_object()) {
    out["ok"] = false;
    out["http"] = 0;
    out["reason"] = r.ok && answer ? "ValueError" : failure_type(r);
    return out;
  }
  // Missing or null members become "", so created and status are always present.
  auto given = [&](const char* name) -> Json {
    const Json& v = platform::member_or_null(*answer, name);
    return v.is_null() ? Json("") : v;
  };
  out["ok"] = true;
  out["http"] = r.http;
  out["created"] = given("created");
  out["status"] = given("status");
  out["note"] = scrub_text(member_text(*answer, "note"), secrets);
  // The long-token net is for free text; a device name is the user's own and stays whole,
  // but never a secret.
  out["display_name"] = [&] {
    // The name is not run through _redact; only an exact secret inside it causes the whole name to
    // be replaced.
    std::string name = member_text(*answer, "display_name");
    for (const auto& s : secrets)
      if (!s.empty() && name.find(s) != std::string::npos) return std::string("<REDACTED>");
    return name;
  }();
  return out;
}

// Sends the key together with the instance header, and reports whether the service considers that
// instance bound to it.
Json whoami_instance(const std::string& key, const std::string& instance_header,
                     std::chrono::milliseconds timeout) {
  ServiceCall call;
  call.path = "/v1/instance/whoami";
  call.credentials.bearer = key;
  call.credentials.instance = instance_header;
  call.timeout = timeout;
  ServiceResult r = call_service(call);
  Json out = Json::object();
  std::optional<Json> answer = r.ok ? success_body(r) : std::nullopt;
  if (!answer || !answer->is_object()) {
    out["bound"] = false;
    out["display_name"] = "";
    out["subject"] = "";
    // An HTTP error gives "HTTPError", a success without a JSON object gives "JSONDecodeError",
    // and no answer gives the client's reason.
    out["reason"] = r.answered && !r.ok ? "HTTPError" : r.ok ? "JSONDecodeError" : failure_type(r);
    return out;
  }
  const Json& bound = platform::member_or_null(*answer, "bound");
  // "bound" is read with truthy, so forms other than a JSON true can count as bound.
  out["bound"] = platform::truthy(bound);
  out["display_name"] = member_text(*answer, "display_name");
  out["subject"] = member_text(*answer, "subject");
  out["reason"] = scrub_text(member_text(*answer, "reason"), {key, instance_header});
  return out;
}

// ---------------------------------------------------------------------------------------------
// Subject

Json detect_subject(const std::string& key, std::chrono::milliseconds timeout) {
  ServiceCall call;
  call.path = "/v1/org/members";
  call.credentials.bearer = key;
  call.timeout = timeout;
  ServiceResult r = call_service(call);

  // These defaults mean "nothing learned"; http stays -1 unless the service answered.
  Json out = Json::object();
  out["subject"] = "";
  out["org_id"] = "";
  out["note"] = "";
  out["http"] = -1;
  out["members"] = Json::array();
  if (r.answered && !r.ok) {
    out["http"] = r.http;
    out["note"] = "服务端返回 HTTP " + std::to_string(r.http) + "（" +
                  scrub_text(platform::utf8_truncate(r.raw, 160), {key}) + "）";
    return out;
  }
  std::optional<Json> answer = r.ok ? success_body(r) : std::nullopt;
  // Reached when there was no connection, or when a success was not JSON; failure_type tells the
  // two apart.
  if (!answer) {
    out["note"] = "连不上服务端（" + failure_type(r) + "）—— 请检查网络后重试";
    return out;
  }
  if (!answer->is_object()) {
    out["note"] = "服务端返回了非预期内容";
    return out;
  }
  out["org_id"] = member_text(*answer, "org_id");
  // Recorded as 200 once a JSON object arrived, whatever the exact success code was.
  out["http"] = 200;
  Json members = Json::array();
  const Json& listed = platform::member_or_null(*answer, "members");
  // Only object entries with status "approved" and a non-empty trimmed user_id are offered as
  // subjects.
  if (listed.is_array())
    for (const Json& m : listed) {
      if (!m.is_object()) continue;
      const Json& status = platform::member_or_null(m, "status");
      if (!status.is_string() || status.get<std::string>() != "approved") continue;
      std::string user_id = platform::trim(member_text(m, "user_id"));
      if (user_id.empty()) continue;
      members.push_back(
          Json{{"user_id", user_id}, {"label", platform::trim(member_text(m, "label"))}});
    }
  out["members"] = members;

  // Exactly one member is picked automatically. With several, the note lists at most five, e.g.
  // seven members gives five names and the count "7", and a preset is made only when
  // default_subject matches an approved member.
  if (members.size() == 1) {
    std::string only = members[0]["user_id"].get<std::string>();
    out["subject"] = only;
    out["note"] = "本组织只有这一位使用人 = " + only;
  } else if (members.empty()) {
    out["note"] =
        "本组织还没有登记「使用人」—— 去管理后台的「成员审批」加一个，或换一把已登记的 Key";
  } else {
    std::string names;
    for (std::size_t i = 0; i < members.size() && i < 5; ++i) {
      std::string uid = members[i]["user_id"].get<std::string>();
      std::string label = members[i]["label"].get<std::string>();
      // A label is shown with its id as "label（uid）"; without a label, only the id is shown.
      names += (i ? "、" : "") + (label.empty() ? uid : label + "（" + uid + "）");
    }
    std::string count = std::to_string(members.size());
    std::string def = platform::trim(member_text(*answer, "default_subject"));
    bool found = false;
    for (const Json& m : members) found = found || (!def.empty() && m["user_id"] == def);
    if (found) {
      out["subject"] = def;
      out["note"] = "本组织有 " + count + " 位使用人（" + names +
                    "…）—— 已按 Key 登记默认预填「" + def + "」，可直接下一步或改选";
    } else {
      out["note"] = "本组织有 " + count + " 位使用人（" + names +
                    "…）—— 请用 --subject 明确指定，或在安装器下拉里点选";
    }
  }
  return out;
}

// Builds display rows, "label（uid）" or the bare uid when the label is empty or equals it, plus a
// map from row text back to user_id. Two equal rows are both listed, and the map keeps the later
// uid.
MemberRows member_display_rows(const Json& members) {
  MemberRows out;
  if (!members.is_array()) return out;
  for (const Json& m : members) {
    std::string uid = platform::trim(member_text(m, "user_id"));
    if (uid.empty()) continue;
    std::string label = platform::trim(member_text(m, "label"));
    std::string row = !label.empty() && label != uid ? label + "（" + uid + "）" : uid;
    out.rows.push_back(row);
    out.user_id_of[row] = uid;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Status check

const std::vector<std::pair<std::string, StatusText>> STATUS_TEXT = {
    {"approved", {"✅ 已批准", "可正常使用。若 Agent 仍无法访问，重启 Agent 后重试。"}},
    {"pending", {"⏳ 待审批", "等待组织管理员审批；通过后**无需重新安装**，可正常使用。"}},
    {"not_registered", {"○ 未登记", "尚未加入本组织。若已拿到邀请码，用安装器完成加入。"}},
    {"missing_subject",
     {"⚠ 未声明主体",
      "本机配置里没有 `TAVRO_SUBJECT` ⇒ 组织侧无法判定本机是谁。**审批制对本机不生效**；重跑安装"
      "器即可自动补上。"}},
    {"rejected", {"✖ 已被拒绝", "请联系组织管理员重新邀请（重复登记不会改变状态）。"}},
    {"revoked", {"✖ 已撤销", "请联系组织管理员重新邀请（重复登记不会改变状态）。"}},
    {"unknown", {"？ 未知", "服务端未给出状态，请稍后重试或联系组织管理员。"}},
};

namespace {
// Linear lookup; any unlisted status falls back to the last entry, so STATUS_TEXT must keep
// "unknown" last.
const StatusText& status_text(const std::string& status) {
  for (const auto& [name, text] : STATUS_TEXT)
    if (name == status) return text;
  return STATUS_TEXT.back().second;
}
}  // namespace

Json _ask_status(const std::string& key, const std::string& subject,
                 std::chrono::milliseconds timeout) {
  ServiceCall call;
  call.path = "/v1/member/status";
  call.credentials.bearer = key;
  // The subject is sent as the agent credential only when known, so the service can answer
  // missing_subject.
  if (!subject.empty()) call.credentials.agent = subject;
  call.timeout = timeout;
  ServiceResult r = call_service(call);
  Json out = Json::object();
  // An HTTP error becomes status "unknown", with the code and a scrubbed 200-byte excerpt as the
  // next step.
  if (r.answered && !r.ok) {
    out["http"] = r.http;
    out["status"] = "unknown";
    out["next_step"] = "HTTP " + std::to_string(r.http) + ": " +
                       scrub_text(platform::utf8_truncate(r.raw, 200), {key});
    return out;
  }
  std::optional<Json> answer = r.ok ? success_body(r) : std::nullopt;
  // http is -1 for any outcome where no JSON object came back.
  if (!answer || !answer->is_object()) {
    out["http"] = -1;
    out["status"] = "unknown";
    std::string type = answer ? "ValueError" : failure_type(r);
    out["next_step"] = "无法连接服务（" + type + "）。请检查网络后重试。";
    return out;
  }
  out["http"] = r.http;
  // Copies every server field except "http", so the real response code cannot be overwritten by
  // the body.
  for (auto it = answer->begin(); it != answer->end(); ++it)
    if (it.key() != "http") out[it.key()] = it.value();
  if (out.contains("next_step") && out["next_step"].is_string())
    out["next_step"] = scrub_text(out["next_step"].get<std::string>(), {key});
  return out;
}

Json check_status(const Targets& t, const std::optional<std::string>& key,
                  std::chrono::milliseconds timeout) {
  std::vector<WiredSubject> wired = wired_subjects(t);
  std::string given = key ? platform::trim(*key) : "";
  // With nothing wired but a key given, that key is checked once as a "workbuddy" row marked as
  // not wired, with no subject.
  if (wired.empty() && !given.empty()) wired.push_back({"workbuddy", "(未接线)", given, ""});
  if (wired.empty()) {
    Json out = Json::object();
    out["ok"] = false;
    out["reason"] = "no_wiring";
    out["checked"] = Json::array();
    out["summary"] = "这台电脑还没有接入任何 AI 软件 —— 请先安装。";
    out["hint"] = "运行本安装器（不加 --check-status）即可完成接线。";
    return out;
  }
  Json checked = Json::array();
  // The summary below is chosen by priority: all approved, then any pending, missing subject,
  // rejected or revoked, all not registered, otherwise unknown. Example: one approved plus one
  // pending gives the pending summary and ok=false.
  bool all_approved = true, any_pending = false, any_missing = false, any_rejected = false,
       all_not_registered = true;
  for (const auto& w : wired) {
    std::string subject = platform::trim(w.subject);
    Json answer = _ask_status(w.key, subject, timeout);
    std::string status = member_text(answer, "status");
    if (status.empty()) status = "unknown";
    const StatusText& text = status_text(status);
    std::string next = member_text(answer, "next_step");
    Json e = Json::object();
    e["agent"] = w.agent;
    e["configured_as"] = w.configured_as;
    e["key_fp"] = keyfile::key_fingerprint(w.key);
    e["subject"] = subject;
    e["status"] = status;
    e["label"] = text.label;
    e["http"] = platform::member_or_null(answer, "http");
    e["role"] = member_text(answer, "role");
    e["org_display"] = member_text(answer, "org_display");
    // The server's next step wins; the table text is used only when none was given.
    e["next_step"] = next.empty() ? text.next_step : next;
    checked.push_back(e);
    all_approved = all_approved && status == "approved";
    any_pending = any_pending || status == "pending";
    any_missing = any_missing || status == "missing_subject";
    any_rejected = any_rejected || status == "rejected" || status == "revoked";
    all_not_registered = all_not_registered && status == "not_registered";
  }
  std::string summary;
  if (all_approved)
    summary = "✅ 全部就绪（" + std::to_string(checked.size()) + " 个 Agent）";
  else if (any_pending)
    summary = "⏳ 有 Agent 正在等待管理员审批";
  else if (any_missing)
    summary = "⚠ 有 Agent 未声明主体（客户端需升级或配置 Agent 标识）";
  else if (any_rejected)
    summary = "✖ 有 Agent 已被拒绝或撤销";
  else if (all_not_registered)
    summary = "○ 尚未加入本组织";
  else
    summary = "？ 状态未知（请检查网络或联系管理员）";
  Json out = Json::object();
  out["ok"] = all_approved;
  out["checked"] = checked;
  out["summary"] = summary;
  return out;
}

// Exit code 3 means nothing to check, 0 means every row got HTTP 200, and 1 means otherwise;
// approval state does not affect the code.
int check_status_cli(const Targets& t, const std::optional<std::string>& key,
                     const platform::LogFn& log) {
  platform::log_line(log, "==== Tavro 接入状态检查（只读，不改任何配置）====");
  platform::log_line(log, "  服务：" + base_url());
  Json result = check_status(t, key);
  const Json& checked = result["checked"];
  if (checked.empty()) {
    platform::log_line(log, "  " + member_text(result, "summary"));
    platform::log_line(log, "  " + member_text(result, "hint"));
    return 3;
  }
  bool all_answered = true;
  for (const Json& e : checked) {
    auto or_dash = [](const std::string& v) { return v.empty() ? std::string("—") : v; };
    std::string subject = member_text(e, "subject");
    platform::log_line(log, "  " + platform::utf8_ljust(member_text(e, "label"), 10) + " " +
                                platform::utf8_ljust(member_text(e, "agent"), 12) +
                                " key=" + member_text(e, "key_fp") +
                                "  主体=" + (subject.empty() ? "（未声明）" : subject) +
                                "  org=" + or_dash(member_text(e, "org_display")) +
                                "  role=" + or_dash(member_text(e, "role")));
    platform::log_line(log, "      → " + member_text(e, "next_step"));
    // Rows from failed calls carry their HTTP code or -1, so any failed or unreachable call yields
    // 1.
    all_answered = all_answered && e["http"] == Json(200);
  }
  platform::log_line(log, "");
  platform::log_line(log, "  结论：" + member_text(result, "summary"));
  return all_answered ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// Key revocation

std::string _path_segment(const std::string& text) {
  // Percent-encodes every byte outside letters, digits and "-._~" with upper-case hex, e.g. "a/b"
  // becomes "a%2Fb", so a ref cannot add path segments.
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Json revoke_org_key(const std::string& org_id, const std::string& ref, const std::string& session,
                    std::chrono::milliseconds timeout, const std::optional<std::string>& base) {
  Json out = Json::object();
  auto dot_segment = [](const std::string& s) { return s == "." || s == ".."; };
  // "." and ".." are no names: as path segments they would climb out of the key's path.
  if (org_id.empty() || ref.empty() || dot_segment(org_id) || dot_segment(ref)) {
    // Checked before the session, so bad arguments are reported even when no session is given.
    out["ok"] = false;
    out["http"] = nullptr;
    out["reason"] = "missing_args";
    out["detail"] = "需要 org_id 与 ref（key_id 或明文前缀）";
    return out;
  }
  // The endpoint needs an account session; an API key is not enough, so no call is made without
  // one.
  if (session.empty()) {
    out["ok"] = false;
    out["http"] = nullptr;
    out["reason"] = "no_session";
    out["detail"] =
        "该端点需要账号会话凭据；安装器手里只有 API Key。请用 --session / TAVRO_SESSION "
        "提供，或到账号中心手动作废。";
    return out;
  }
  ServiceCall call;
  call.method = "DELETE";
  call.path = "/v1/account/orgs/" + _path_segment(org_id) + "/keys/" + _path_segment(ref);
  call.credentials.bearer = session;
  call.timeout = timeout;
  // Lets a caller send the request to a different service base than the default.
  if (base) call.base_override = *base;
  ServiceResult r = call_service(call);
  if (r.answered && !r.ok) {
    out["ok"] = false;
    out["http"] = r.http;
    out["reason"] = "http_error";
    Json detail = "";
    // Only a string detail is scrubbed of the session; other shapes, such as the candidate list of
    // an ambiguous ref, are kept as they are.
    if (r.json && r.json->is_object() && r.json->contains("detail")) detail = (*r.json)["detail"];
    if (detail.is_string()) detail = scrub_text(detail.get<std::string>(), {session});
    out["detail"] = detail;
    return out;
  }
  std::optional<Json> answer = r.ok ? success_body(r) : std::nullopt;
  if (!answer) {
    out["ok"] = false;
    out["http"] = nullptr;
    out["reason"] = failure_type(r);
    out["detail"] = r.answered ? "服务端的回答不是 JSON" : "没有收到服务端的回答";
    return out;
  }
  // On success the whole body is kept as detail, and reason comes from the body.
  out["ok"] = true;
  out["http"] = r.http;
  out["reason"] = member_text(*answer, "reason");
  out["detail"] = *answer;
  return out;
}

namespace {
// Null gives "", a string is returned as is, and an object with "candidates" uses that list. A
// list is joined with ", ", and anything else is dumped on one line.
std::string detail_text(const Json& detail) {
  if (detail.is_null()) return "";
  if (detail.is_string()) return detail.get<std::string>();
  const Json* list = &detail;
  if (detail.is_object() && detail.contains("candidates")) list = &detail["candidates"];
  if (list->is_array()) {
    std::string out;
    for (const Json& item : *list) out += (out.empty() ? "" : ", ") + platform::text_of(item);
    return out;
  }
  return platform::dump_line(detail);
}
}  // namespace

std::string format_revoke_result(const Json& result, const std::string& ref) {
  const Json& http = platform::member_or_null(result, "http");
  // A null http, meaning no call was made or no answer came, is shown as a dash.
  std::string code = http.is_null() ? "—" : platform::text_of(http);
  std::string reason = member_text(result, "reason");
  // Only an explicit boolean true counts as success here.
  if (platform::get_bool(result, "ok") == true)
    return "✅ 已作废 Key（ref=" + ref + "）· HTTP " + code + " " +
           (reason.empty() ? "" : "· " + reason);
  if (reason == "no_session")
    return "⚠️ 无法作废：缺少账号会话凭据。\n   " + member_text(result, "detail") +
           "\n   另：org 的 Key 列表可在账号中心查看（列得出 key_id 才消得了歧）。";
  std::string detail = detail_text(platform::member_or_null(result, "detail"));
  // A 409 means the ref prefix matched several keys in the org; nothing was changed, and the
  // candidates are listed.
  if (http == Json(409))
    return "⚠️ 该 ref 在本 org 内**撞号**（多把 Key 同前缀）—— 未作任何改动。\n   服务端回吐的候选：" +
           detail + "\n   ⇒ 改用 key_id（8 位 hex）重试即可精确定位。";
  return "✖ 作废失败（HTTP " + code + " · " + reason + "）：" + detail;
}

}  // namespace tavro::installer
