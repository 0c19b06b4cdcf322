#pragma once
// The one HTTP(S) client (libcurl). Certificate verification is always on; proxies come from
// the environment; every request has its own time-out. It never throws.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavro::platform {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent as is; callers set Content-Type
  std::chrono::milliseconds timeout{10000};
};

struct HttpResponse {
  bool answered = false;   // a status line came back
  int status = 0;          // HTTP status when answered
  std::string body;        // response body (raw bytes)
  std::string error_kind;  // when not answered: "TimeoutError", "ConnectionError", "SSLError",
                           // "InvalidURL", "InvalidHeader", "HTTPError"
  std::string error_message;
};

HttpResponse http_request(const HttpRequest& request);

// CA bundle to trust instead of the system store (tests that serve TLS on 127.0.0.1).
// Verification itself stays on.
void set_extra_ca_file(const std::string& path);

}  // namespace tavro::platform
