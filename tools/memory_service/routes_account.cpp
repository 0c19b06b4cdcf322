// Account routes: revoking one of an organisation's team keys. Only an account session token
// may do this, never a team key: a leaked key must not be able to lock out the others.
//
// Seed members used here (all optional in a seed file):
//   "sessions": {"<session token>": {"user": "<account>", "orgs": ["<org id>", ...]}}
//               the organisations whose keys that session may revoke.
//   "keys":     {"<team key>": {"org", "key_id", "revoked"}}   "key_id" defaults to the key's
//               fingerprint (8 hex digits of its SHA-256); a revocation sets "revoked" true and
//               "revoked_by" to the session's user.
#include <algorithm>
#include <vector>

#include "tools/memory_service/service.hpp"

namespace tavro::memsvc {

void register_account_routes(MemoryService& service) {
  service.route(
      "DELETE", "/v1/account/orgs/([^/]+)/keys/([^/]+)", [](const Request& req, Json& state) {
        const std::string& org = req.params[0];
        const std::string& ref = req.params[1];
        std::string auth = req.header("authorization");
        std::string token = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : "";
        if (token.empty()) return error_reply(401, "需要账号会话凭据（Authorization: Bearer）");
        const Json* session = nullptr;
        if (state.contains("sessions") && state["sessions"].is_object() &&
            state["sessions"].contains(token))
          session = &state["sessions"][token];
        if (!session || !session->is_object()) {
          bool team =
              state.contains("keys") && state["keys"].is_object() && state["keys"].contains(token);
          return error_reply(
              401, team ? "该端点只接受账号会话凭据，团队 Key 不能作废 Key" : "会话无效或已过期");
        }
        Json orgs = session->value("orgs", Json::array());
        if (!orgs.is_array() || std::find(orgs.begin(), orgs.end(), org) == orgs.end())
          return error_reply(403, "该账号无权管理组织 " + org + " 的 Key");
        std::string user = session->value("user", "");

        Json& keys = state["keys"];
        if (!keys.is_object()) keys = Json::object();
        bool org_known = false;
        std::vector<std::string> exact, prefixed;
        for (auto& [key, record] : keys.items()) {
          if (!record.is_object() || record.value("org", "") != org) continue;
          org_known = true;
          if (key_id_of(key, record) == ref)
            exact.push_back(key);
          else if (!record.value("revoked", false) && key.rfind(ref, 0) == 0)
            prefixed.push_back(key);
        }
        if (!org_known) return error_reply(404, "组织不存在：" + org);
        const std::vector<std::string>& found = exact.empty() ? prefixed : exact;
        if (found.empty()) return error_reply(404, "没有与该 ref 匹配的 Key");
        if (found.size() > 1) {
          Json candidates = Json::array();
          for (const auto& k : found) candidates.push_back(key_id_of(k, keys[k]));
          return error_reply_json(409, Json{{"message", "该 ref 匹配到多把 Key，请改用 key_id"},
                                            {"candidates", candidates}});
        }
        Json& record = keys[found.front()];
        Reply r;
        if (record.value("revoked", false)) {
          r.body = Json{{"key_id", key_id_of(found.front(), record)},
                        {"revoked", true},
                        {"reason", "already_revoked"}};
          return r;
        }
        record["revoked"] = true;
        record["revoked_by"] = user;
        r.status = 204;
        r.empty_body = true;
        return r;
      });
}

}  // namespace tavro::memsvc
