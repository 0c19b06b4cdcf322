#pragma once
// The one client of the memory service. No call raises: every answer, or the lack of one,
// comes back as a ServiceResult that the calling operation turns into its own record.
#include <chrono>
#include <optional>
#include <string>

#include "platform/json.hpp"

namespace tavro::installer {

// Built-in default service address; TAVRO_BASE_URL replaces it. The runtime packages carry the
// same constant.
inline const std::string DEFAULT_BASE_URL = "https://api.tavro.example";

// TAVRO_BASE_URL if set (and non-empty), else the default; read once, trailing "/" removed.
const std::string& base_url();
// Reads the environment again (tests that change TAVRO_BASE_URL in-process).
void reload_base_url();
// True when the base URL in use is the built-in default.
bool base_url_is_default();

// Time-outs of the calls, as the service contract fixes them.
namespace timeouts {
using std::chrono::seconds;
inline constexpr seconds CLAIM{25};
inline constexpr seconds ENROLL{12};
inline constexpr seconds WHOAMI{8};
inline constexpr seconds MEMBERS{10};
inline constexpr seconds STATUS{10};
inline constexpr seconds INGEST_BATCH{120};
inline constexpr seconds ROLLBACK{60};
inline constexpr seconds REVOKE{12};
inline constexpr seconds HEALTH{5};
}  // namespace timeouts

struct Credentials {
  std::string bearer;    // "Authorization: Bearer <bearer>" (team key or session token)
  std::string api_key;   // "x-api-key"
  std::string agent;     // "x-tavro-agent": the subject, when known
  std::string instance;  // "x-tavro-instance": "<local instance id>:<secret>", when known
};

struct ServiceCall {
  std::string method = "GET";
  std::string path;  // "/v1/..." appended to the base URL
  Credentials credentials;
  std::optional<platform::Json> body;
  std::chrono::milliseconds timeout{10000};
  std::optional<std::string> base_override;  // replaces base_url() (key revocation)
};

struct ServiceResult {
  bool answered = false;               // a status came back
  bool ok = false;                     // answered with 2xx
  int http = 0;                        // status when answered
  std::string reason;                  // failure's type name, or a short piece of the error body
  std::string raw;                     // body as received (UTF-8, bad bytes replaced)
  std::optional<platform::Json> json;  // body parsed, when it is JSON
};

ServiceResult call_service(const ServiceCall& call);

// "detail" of a JSON error body, else the first `max_chars` characters of the body.
std::string error_reason(const std::string& raw_body, std::size_t max_chars = 200);

}  // namespace tavro::installer
