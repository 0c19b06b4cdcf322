/*
 * Tests http_request against an in-process MemoryService that is started before and stopped after
 * each test, with one claim code mapped to an API key. req builds requests to the service's base
 * URL with a 3-second timeout, and faults set on the service produce slow, failing or broken
 * answers.
 */
#include "platform/http.hpp"

#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "tools/memory_service/service.hpp"

using namespace tavro::platform;
using tavro::memsvc::Fault;
using tavro::memsvc::MemoryService;

class Http : public ::testing::Test {
 protected:
  void SetUp() override { svc.start(); }
  void TearDown() override { svc.stop(); }
  HttpRequest req(std::string method, std::string path) {
    HttpRequest r;
    r.method = std::move(method);
    r.url = svc.base_url() + path;
    r.timeout = std::chrono::milliseconds(3000);
    return r;
  }
  // The claim code is the one the first test posts; its key comes back as api_key.
  MemoryService svc{Json{{"region", "test-1"}, {"claims", {{"abcdefghijk2", "K"}}}}};
};

TEST_F(Http, AnswersStatusAndBodyAndSendsHeaders) {
  auto r = req("POST", "/v1/installer/claim");
  r.headers = {{"Content-Type", "application/json"}, {"x-tavro-agent", "张三"}};
  r.body = dump_line(Json{{"code", "abcdefghijk2"}});
  auto res = http_request(r);
  ASSERT_TRUE(res.answered);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(parse_json(res.body).value->at("api_key"), "K");
  auto seen = svc.requests().back();
  EXPECT_EQ(seen.headers["x-tavro-agent"], "张三");

  auto missing = http_request(req("GET", "/v1/nothing"));
  EXPECT_TRUE(missing.answered);
  EXPECT_EQ(missing.status, 404);
}

TEST_F(Http, FailureKinds) {
  // A 1500 ms delay against a 200 ms timeout gives no answer and the kind TimeoutError.
  svc.set_fault("GET", "/health", Fault{0, 1500, false, -1});
  auto slow = req("GET", "/health");
  slow.timeout = std::chrono::milliseconds(200);
  auto res = http_request(slow);
  EXPECT_FALSE(res.answered);
  EXPECT_EQ(res.error_kind, "TimeoutError");

  HttpRequest down;
  // Port 1 on loopback refuses the connection.
  down.url = "http://127.0.0.1:1/health";
  down.timeout = std::chrono::milliseconds(2000);
  EXPECT_EQ(http_request(down).error_kind, "ConnectionError");

  HttpRequest bad;
  bad.url = "ftp://127.0.0.1/x";
  // A non-http scheme is refused before any connection is tried.
  EXPECT_EQ(http_request(bad).error_kind, "InvalidURL");
}

TEST_F(Http, HeaderWithLineBreakIsRefusedAndNothingSent) {
  svc.clear_requests();
  auto r = req("GET", "/health");
  // The CR LF would smuggle a second header into the request; the cleared request list proves
  // nothing reached the service.
  r.headers = {{"x-tavro-agent", "a\r\nx-api-key: stolen"}};
  auto res = http_request(r);
  EXPECT_FALSE(res.answered);
  EXPECT_EQ(res.error_kind, "InvalidHeader");
  EXPECT_TRUE(svc.requests().empty());
}

TEST_F(Http, FaultsCanBreakTheBodyOrStatus) {
  // Status 503 and a broken body, for one call only.
  svc.set_fault("GET", "/health", Fault{503, 0, true, 1});
  auto res = http_request(req("GET", "/health"));
  EXPECT_EQ(res.status, 503);
  EXPECT_FALSE(parse_json(res.body).ok());
  auto again = http_request(req("GET", "/health"));  // the fault was for one call
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(parse_json(again.body).value->at("region"), "test-1");
}
