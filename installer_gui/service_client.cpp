/*
 * Resolves the service base address once per process under a mutex, then sends each ServiceCall
 * through the platform HTTP layer and turns a transport failure, a non-2xx status or the body into
 * one ServiceResult. base_url fills the cache on first use, and reload_base_url overwrites it.
 */
#include "installer_gui/service_client.hpp"

#include <mutex>

#include "platform/http.hpp"
#include "platform/os.hpp"
#include "platform/utf8.hpp"

namespace tavro::installer {

namespace {
std::mutex g_mutex;
std::optional<std::string> g_base;

std::string read_base() {
  std::string url = platform::env_or_empty("TAVRO_BASE_URL");
  if (url.empty()) url = DEFAULT_BASE_URL;
  // Trailing "/" go once, here, so no call is sent to "//v1/...".
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}
}  // namespace

const std::string& base_url() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_base) g_base = read_base();
  return *g_base;
}

void reload_base_url() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_base = read_base();
}

bool base_url_is_default() { return base_url() == DEFAULT_BASE_URL; }

std::string error_reason(const std::string& raw_body, std::size_t max_chars) {
  auto parsed = platform::parse_json(raw_body);
  // A "detail" string is returned as it stands, any other "detail" value is dumped on one line,
  // and a non-JSON body is cut to max_chars.
  if (parsed.ok() && parsed.value->is_object() && parsed.value->contains("detail")) {
    const auto& d = (*parsed.value)["detail"];
    return d.is_string() ? d.get<std::string>() : platform::dump_line(d);
  }
  return platform::utf8_truncate(raw_body, max_chars);
}

ServiceResult call_service(const ServiceCall& call) {
  platform::HttpRequest req;
  req.method = call.method;
  req.url = (call.base_override ? *call.base_override : base_url()) + call.path;
  req.timeout = call.timeout;
  const Credentials& c = call.credentials;
  // Each header is sent only when its field is non-empty, so a call may carry both a bearer and an
  // x-api-key.
  if (!c.bearer.empty()) req.headers.emplace_back("Authorization", "Bearer " + c.bearer);
  if (!c.api_key.empty()) req.headers.emplace_back("x-api-key", c.api_key);
  if (!c.agent.empty()) req.headers.emplace_back("x-tavro-agent", c.agent);
  if (!c.instance.empty()) req.headers.emplace_back("x-tavro-instance", c.instance);
  if (call.body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = platform::dump_line(*call.body);
  }

  platform::HttpResponse res = platform::http_request(req);
  ServiceResult r;
  // Not answered: ok stays false, http stays 0, and reason is the transport's error kind.
  if (!res.answered) {
    r.reason = res.error_kind;
    return r;
  }
  r.answered = true;
  r.http = res.status;
  r.ok = res.status >= 200 && res.status < 300;
  // Bad bytes are replaced before parsing, so raw is valid UTF-8 whether or not it parses as JSON.
  r.raw = platform::utf8_sanitize(res.body);
  auto parsed = platform::parse_json(r.raw);
  if (parsed.ok()) r.json = std::move(parsed.value);
  // reason is filled only for non-2xx answers.
  if (!r.ok) r.reason = error_reason(r.raw);
  return r;
}

}  // namespace tavro::installer
