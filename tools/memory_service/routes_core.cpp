// Health and the claim exchange.
#include "platform/utf8.hpp"
#include "tools/memory_service/service.hpp"

namespace tavro::memsvc {

void register_core_routes(MemoryService& service) {
  service.route("GET", "/health", [](const Request&, Json& state) {
    Reply r;
    r.body = Json{{"status", "ok"}, {"region", state.value("region", "dev-local")}};
    return r;
  });

  // Seed "claims": {"<code>": "<team key>"}. A code can be redeemed again (a reinstall). The
  // code needs no credential: it is the credential.
  service.route("POST", "/v1/installer/claim", [](const Request& req, Json& state) {
    if (!req.json || !req.json->is_object()) return error_reply(400, "body must be a JSON object");
    const Json& given = platform::member_or_null(*req.json, "code");
    if (!given.is_null() && !given.is_string()) return error_reply(422, "code must be a string");
    std::string code =
        given.is_string() ? platform::to_lower_ascii(platform::trim(given.get<std::string>())) : "";
    const Json& claims = state.contains("claims") ? state["claims"] : Json::object();
    if (code.empty() || !claims.is_object() || !claims.contains(code))
      return error_reply(404, "兑换码不存在或已过期");
    Reply r;
    r.body = Json{{"api_key", claims[code]}};
    return r;
  });
}

}  // namespace tavro::memsvc
