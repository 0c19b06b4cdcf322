/*
 * Sends one HTTP request to a running MemoryService with any headers and an optional JSON body,
 * and returns its status, raw text and parsed body; bearer builds the Authorization header for a
 * given token.
 */
#pragma once
// A small client for the stand-in's routes: one call, any credential, the answer parsed.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/http.hpp"
#include "platform/json.hpp"
#include "tools/memory_service/service.hpp"

namespace tavro::memsvc::test {

using platform::Json;

struct Answer {
  int status = 0;
  std::string raw;
  Json body;  // null when the answer is not JSON
};

inline Answer call(const MemoryService& svc, const std::string& method, const std::string& path,
                   const std::vector<std::pair<std::string, std::string>>& headers = {},
                   const std::optional<Json>& body = std::nullopt) {
  platform::HttpRequest r;
  r.method = method;
  r.url = svc.base_url() + path;
  r.timeout = std::chrono::milliseconds(3000);
  r.headers = headers;
  if (body) {
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = platform::dump_line(*body);
  }
  auto res = platform::http_request(r);
  // A request that got no answer records a test failure but still returns an Answer.
  EXPECT_TRUE(res.answered) << method << " " << path << ": " << res.error_kind;
  auto parsed = platform::parse_json(res.body);
  // Bodies that do not parse, such as empty 204 answers or broken-body faults, give a null body.
  return {res.status, res.body, parsed.ok() ? *parsed.value : Json()};
}

inline std::pair<std::string, std::string> bearer(const std::string& token) {
  return {"Authorization", "Bearer " + token};
}

}  // namespace tavro::memsvc::test
