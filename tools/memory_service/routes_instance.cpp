// Instance routes: enrolment of a machine's instance identity and its read-back.
//
// Seed and state members used here (all optional in a seed file):
//   "orgs":      {"<org id>": {"approval": "auto" | "manual" | "refuse", ...}}   how a new
//                instance is answered: approved at once, "pending" until an administrator
//                approves it, or refused with 403. A key's own "approval" overrides its org's.
//   "invites":   {"<invite code>": {"org": "<org id>", "used_by": "<local instance id>"}}
//                one-time vouchers: an unused invite of the caller's organisation approves the
//                enrolling instance at once and is then spent on it.
//   "instances": [ {"org", "local_instance_id", "instance_serial", "secret_sha256", "status",
//                  "subject", "display_name", "device_id", "join_scope", "consent_text",
//                  "policy_version", "owner_note", "invite_fp", "enrolments"} ]
//                one per organisation and local instance id; the secret is kept only as its
//                SHA-256. "status" is "approved", "pending", "rejected" or "revoked"; tests and
//                administrators change it in the state.
#include <algorithm>

#include "platform/hash.hpp"
#include "platform/utf8.hpp"
#include "tools/memory_service/service.hpp"

namespace tavro::memsvc {

namespace {

// Members these routes add, created before any reference into the state is taken.
void prepare(Json& state) {
  if (!state.contains("instances") || !state["instances"].is_array())
    state["instances"] = Json::array();
  if (!state.contains("invites") || !state["invites"].is_object())
    state["invites"] = Json::object();
}

std::string approval_mode(const Json& state, const TeamKey& key) {
  if (auto mode = platform::get_string(key.record, "approval"); mode && !mode->empty())
    return *mode;
  return platform::get_string(org_record(state, key.org), "approval").value_or("auto");
}

Json* find_instance(Json& state, const std::string& org, const std::string& id) {
  for (auto& inst : state["instances"])
    if (inst.value("org", "") == org && inst.value("local_instance_id", "") == id) return &inst;
  return nullptr;
}

// Optional text fields of the enrolment body the service keeps, in the order they are sent.
constexpr const char* KEPT_FIELDS[] = {"subject",      "device_id",      "join_scope",
                                       "consent_text", "policy_version", "display_name",
                                       "owner_note"};

}  // namespace

void register_instance_routes(MemoryService& service) {
  service.route("POST", "/v1/instance/enroll", [](const Request& req, Json& state) {
    prepare(state);
    auto key = team_key(req, state);
    if (!key) return error_reply(401, "invalid api key");
    if (!req.json || !req.json->is_object()) return error_reply(400, "body must be a JSON object");
    const Json& body = *req.json;
    for (const char* name : {"ontology_id", "instance_serial", "local_instance_id", "secret"}) {
      auto v = platform::get_string(body, name);
      if (!v || platform::trim(*v).empty())
        return error_reply(422, std::string(name) + " required");
    }
    for (const char* name : KEPT_FIELDS)
      if (body.contains(name) && !body[name].is_string())
        return error_reply(422, std::string(name) + " must be a string");
    std::string id = body["local_instance_id"].get<std::string>();
    std::string serial = body["instance_serial"].get<std::string>();
    std::string secret_hash = platform::sha256_hex(body["secret"].get<std::string>());
    std::string invite = platform::trim(platform::get_string(body, "invite_code").value_or(""));

    Json* held = find_instance(state, key->org, id);
    std::string held_status = held ? held->value("status", "approved") : "";
    if (held_status == "rejected" || held_status == "revoked")
      return error_reply(403, "本设备已被组织管理员" +
                                  std::string(held_status == "rejected" ? "拒绝" : "撤销") +
                                  "，重复登记不会改变状态");
    bool same_identity = held && held->value("instance_serial", "") == serial;
    if (same_identity && held->value("secret_sha256", "") != secret_hash)
      return error_reply(403, "实例密钥与已登记的不一致");
    std::string mode = approval_mode(state, *key);
    if (!same_identity && mode == "refuse") return error_reply(403, "本组织暂不接受新设备登记");

    // An invite is checked before anything changes, so a refused enrolment spends nothing.
    Json* voucher = nullptr;
    if (!invite.empty()) {
      auto it = state["invites"].find(invite);
      if (it == state["invites"].end() || !it->is_object() ||
          it->value("org", key->org) != key->org)
        return error_reply(403, "邀请码无效");
      std::string used_by = it->value("used_by", "");
      if (!used_by.empty() && used_by != id) return error_reply(403, "邀请码已被使用");
      voucher = &*it;
    }

    bool created = !same_identity;
    std::string status;
    if (same_identity)
      status = held_status;
    else if (voucher || mode == "auto")
      status = "approved";
    else
      status = "pending";
    if (voucher) {
      (*voucher)["used_by"] = id;
      if (status == "pending") status = "approved";
    }

    if (!held) {
      state["instances"].push_back(Json{{"org", key->org}, {"local_instance_id", id}});
      held = &state["instances"].back();
    }
    Json& inst = *held;
    inst["instance_serial"] = serial;
    inst["secret_sha256"] = secret_hash;
    inst["ontology_id"] = body["ontology_id"];
    inst["status"] = status;
    // The latest enrolment's values win; an omitted field keeps what the service holds, so
    // a device name set by an administrator survives a reinstall that sends none.
    for (const char* name : KEPT_FIELDS) {
      auto v = platform::get_string(body, name);
      if (v && !v->empty())
        inst[name] = *v;
      else if (!inst.contains(name))
        inst[name] = "";
    }
    if (voucher) inst["invite_fp"] = platform::fingerprint8(invite);
    inst["enrolments"] = inst.value("enrolments", 0) + 1;

    std::string note;
    if (status == "pending")
      note = "已提交登记，等待组织管理员审批";
    else if (voucher)
      note = "已使用邀请码加入组织";
    Reply r;
    r.body = Json{
        {"local_instance_id", id}, {"org_id", key->org}, {"created", created},
        {"status", status},        {"note", note},       {"display_name", inst["display_name"]}};
    return r;
  });

  // Which binding the service holds for this instance header; never an error for an unknown
  // or mismatched instance, only "bound" false with a reason.
  service.route("GET", "/v1/instance/whoami", [](const Request& req, Json& state) {
    prepare(state);
    auto key = team_key(req, state);
    if (!key) return error_reply(401, "invalid api key");
    std::string header = platform::trim(req.header("x-tavro-instance"));
    auto colon = header.find(':');
    Reply r;
    if (header.empty() || colon == std::string::npos || colon == 0) {
      r.body = Json{{"bound", false}, {"reason", "missing_instance_header"}};
      return r;
    }
    const Json* inst = find_instance(state, key->org, header.substr(0, colon));
    if (!inst) {
      r.body = Json{{"bound", false}, {"reason", "not_enrolled"}};
      return r;
    }
    if (inst->value("secret_sha256", "") != platform::sha256_hex(header.substr(colon + 1))) {
      r.body = Json{{"bound", false}, {"reason", "secret_mismatch"}};
      return r;
    }
    r.body = Json{{"bound", true},
                  {"local_instance_id", (*inst)["local_instance_id"]},
                  {"instance_serial", inst->value("instance_serial", "")},
                  {"org_id", key->org},
                  {"status", inst->value("status", "approved")},
                  {"display_name", inst->value("display_name", "")},
                  {"subject", inst->value("subject", "")},
                  {"reason", ""}};
    return r;
  });
}

}  // namespace tavro::memsvc
