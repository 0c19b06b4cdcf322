// Organisation routes: the member list a key's organisation holds, and one member's approval
// status.
//
// Seed members used here (all optional in a seed file):
//   "orgs": {"<org id>": {"display": "<name shown to users>",
//                         "members": [ {"user_id", "label", "status", "role", "next_step"} ]}}
//           "status" is what the service reports for that member: "approved", "pending",
//           "rejected", "revoked" or any other text; "next_step" is optional.
//   "keys": {"<team key>": {"default_subject": "<user id>"}}   the member registered as the
//           default for that key; the member list names it only when it is set.
#include "platform/utf8.hpp"
#include "tools/memory_service/service.hpp"

namespace tavro::memsvc {

namespace {

Json members_of(const Json& org) {
  return org.contains("members") && org["members"].is_array() ? org["members"] : Json::array();
}

}  // namespace

void register_org_routes(MemoryService& service) {
  service.route("GET", "/v1/org/members", [](const Request& req, Json& state) {
    auto key = team_key(req, state);
    if (!key) return error_reply(401, "invalid api key");
    Json org = org_record(state, key->org);
    Json members = Json::array();
    for (const auto& m : members_of(org)) {
      if (!m.is_object()) continue;
      members.push_back(Json{{"user_id", m.value("user_id", "")},
                             {"label", m.value("label", "")},
                             {"status", m.value("status", "")},
                             {"role", m.value("role", "member")}});
    }
    Reply r;
    r.body = Json{{"org_id", key->org},
                  {"org_display", org.value("display", key->org)},
                  {"members", members}};
    if (auto def = platform::get_string(key->record, "default_subject"); def && !def->empty())
      r.body["default_subject"] = *def;
    return r;
  });

  // Asked without a subject the service cannot tell who uses the machine: "missing_subject".
  service.route("GET", "/v1/member/status", [](const Request& req, Json& state) {
    auto key = team_key(req, state);
    if (!key) return error_reply(401, "invalid api key");
    Json org = org_record(state, key->org);
    std::string subject = platform::trim(req.header("x-tavro-agent"));
    Reply r;
    r.body = Json{{"subject", subject},
                  {"org_id", key->org},
                  {"org_display", org.value("display", key->org)},
                  {"status", subject.empty() ? "missing_subject" : "not_registered"},
                  {"role", ""}};
    if (subject.empty()) return r;
    for (const auto& m : members_of(org)) {
      if (!m.is_object() || platform::trim(m.value("user_id", "")) != subject) continue;
      r.body["status"] = m.value("status", "");
      r.body["role"] = m.value("role", "member");
      if (auto next = platform::get_string(m, "next_step"); next && !next->empty())
        r.body["next_step"] = *next;
      break;
    }
    return r;
  });
}

}  // namespace tavro::memsvc
