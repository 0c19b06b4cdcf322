/*
 * Runs the installer's service client against an in-process MemoryService. The fixture starts the
 * service, points TAVRO_BASE_URL at it with extra trailing slashes, and reloads the base URL after
 * each change to the variable. TearDown stops the service and removes the variable, which brings
 * back the default. The tests pin the header each credential becomes. They also check that a
 * refusal, a body that is not JSON, a time-out, a header with a line break and a stopped server
 * all come back as results whose reason is set, rather than as exceptions.
 */
#include "installer_gui/service_client.hpp"

#include <gtest/gtest.h>

#include "platform/os.hpp"
#include "tools/memory_service/service.hpp"

using namespace tavro::installer;
using tavro::memsvc::Fault;
using tavro::memsvc::Json;
using tavro::memsvc::MemoryService;

class ServiceClient : public ::testing::Test {
 protected:
  void SetUp() override {
    svc.start();
    // The trailing "//" checks that slashes are stripped, so paths do not begin with a double
    // slash.
    tavro::platform::set_env("TAVRO_BASE_URL", svc.base_url() + "//");
    reload_base_url();
  }
  void TearDown() override {
    svc.stop();
    tavro::platform::unset_env("TAVRO_BASE_URL");
    reload_base_url();
  }
  // The service knows one claim code, mapped to a team key; other codes are refused with 404.
  MemoryService svc{Json{{"region", "cn-test"}, {"claims", {{"abcdefghijk2", "team-key-1"}}}}};
};

TEST_F(ServiceClient, BaseUrlLosesTrailingSlashesOnceAndDefaultIsKnown) {
  // With the slashes gone, base_url equals the service's own URL.
  EXPECT_EQ(base_url(), svc.base_url());
  EXPECT_FALSE(base_url_is_default());
  tavro::platform::unset_env("TAVRO_BASE_URL");
  reload_base_url();
  EXPECT_EQ(base_url(), DEFAULT_BASE_URL);
  EXPECT_TRUE(base_url_is_default());
  // An empty variable is treated like an unset one.
  tavro::platform::set_env("TAVRO_BASE_URL", "");
  reload_base_url();
  EXPECT_EQ(base_url(), DEFAULT_BASE_URL);
}

TEST_F(ServiceClient, SendsCredentialsAsTheContractSays) {
  ServiceCall call;
  call.method = "POST";
  call.path = "/v1/installer/claim";
  call.credentials = {"bearer-x", "api-y", "alice", "inst-1:secret"};
  call.body = Json{{"code", "abcdefghijk2"}};
  auto r = call_service(call);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.http, 200);
  EXPECT_EQ(r.json->at("api_key"), "team-key-1");
  auto seen = svc.requests().back();
  EXPECT_EQ(seen.path, "/v1/installer/claim");  // no "//v1"
  EXPECT_EQ(seen.headers["authorization"], "Bearer bearer-x");
  EXPECT_EQ(seen.headers["x-api-key"], "api-y");
  EXPECT_EQ(seen.headers["x-tavro-agent"], "alice");
  EXPECT_EQ(seen.headers["x-tavro-instance"], "inst-1:secret");
  EXPECT_EQ(seen.headers["content-type"], "application/json");

  ServiceCall bare;
  bare.path = "/health";
  call_service(bare);
  seen = svc.requests().back();
  // A call without credentials sends no authorization or API-key header at all.
  EXPECT_EQ(seen.headers.count("authorization"), 0u);
  EXPECT_EQ(seen.headers.count("x-api-key"), 0u);
}

TEST_F(ServiceClient, NoCallRaises) {
  ServiceCall claim;
  claim.method = "POST";
  claim.path = "/v1/installer/claim";
  claim.body = Json{{"code", "zzzzzzzzzzzz"}};
  auto refused = call_service(claim);
  EXPECT_TRUE(refused.answered);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.http, 404);
  EXPECT_EQ(refused.reason, "兑换码不存在或已过期");  // the JSON detail

  // Makes /health answer 502 with a body that does not parse as JSON.
  svc.set_fault("GET", "/health", Fault{502, 0, true, 1});
  ServiceCall health;
  health.path = "/health";
  auto garbage = call_service(health);
  EXPECT_EQ(garbage.http, 502);
  EXPECT_FALSE(garbage.json.has_value());
  EXPECT_EQ(garbage.reason, "{\"broken\": <<not json");  // the body's first characters

  svc.set_fault("GET", "/health", Fault{0, 1000, false, 1});
  // The 100 ms limit is shorter than the delay the fault adds, so the call gives up with answered
  // false and http 0.
  health.timeout = std::chrono::milliseconds(100);
  auto slow = call_service(health);
  EXPECT_FALSE(slow.answered);
  EXPECT_EQ(slow.http, 0);
  EXPECT_EQ(slow.reason, "TimeoutError");

  ServiceCall split;
  split.path = "/health";
  // A line break in a credential is refused before sending, so no extra header reaches the server.
  split.credentials.agent = "bob\r\nx-api-key: injected";
  auto refused_header = call_service(split);
  EXPECT_FALSE(refused_header.answered);
  EXPECT_EQ(refused_header.reason, "InvalidHeader");

  // With the service stopped, the call reports ConnectionError instead of throwing.
  svc.stop();
  auto down = call_service(health);
  EXPECT_FALSE(down.answered);
  EXPECT_EQ(down.reason, "ConnectionError");
}

TEST(ErrorReason, DetailOrTheStartOfTheBody) {
  EXPECT_EQ(error_reason(R"({"detail":"key revoked"})"), "key revoked");
  // A detail that is not a string is returned as its compact JSON text.
  EXPECT_EQ(error_reason(R"({"detail":{"code":7}})"), R"({"code":7})");
  // Without a detail the reason is the start of the body, 200 characters by default.
  EXPECT_EQ(error_reason(std::string(300, 'x')).size(), 200u);
  // The limit counts characters, not bytes, so a limit of 2 keeps two CJK characters.
  EXPECT_EQ(error_reason("服务不可用", 2), "服务");
}
