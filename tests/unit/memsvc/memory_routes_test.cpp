/*
 * Runs the memory service's HTTP routes end to end: each fixture starts a MemoryService seeded
 * from SEED, sends real requests through call(), and checks the status, the JSON answer and, where
 * needed, the service's state() snapshot. API keys map to organisations, and many checks depend on
 * that mapping: duplicates, withdrawals and recall results are expected to stay inside one
 * organisation. Recall is also expected to filter by environment and, for persona items, by the
 * instance header. SetUp starts and TearDown stops the service around every fixture test, while
 * the last test builds and stops its own service seeded with a single key.
 */
#include <gtest/gtest.h>

#include "platform/http.hpp"
#include "platform/json.hpp"
#include "tools/memory_service/service.hpp"

using namespace tavro::platform;
using tavro::memsvc::MemoryService;

namespace {

// K-a and K-a2 share org-a, K-old belongs to org-a but is revoked, and K-b is the only key of
// org-b. Instance dev-pending awaits approval, dev-one has two queued actions (a1, a2) and dev-two
// has one.
const Json SEED = Json::parse(R"({
  "keys": {"K-a": {"org": "org-a"}, "K-a2": {"org": "org-a"}, "K-b": {"org": "org-b"},
           "K-old": {"org": "org-a", "revoked": true}},
  "pending_instances": ["dev-pending"],
  "actions": [
    {"id": "a1", "instance": "dev-one", "action": "core_sync", "status": "queued"},
    {"id": "a2", "instance": "dev-one", "action": "rm -rf /", "status": "queued"},
    {"id": "a3", "instance": "dev-two", "action": "ping", "status": "queued"}
  ]
})");

// A status of 0 and a null body are what a caller sees when nothing usable came back.
struct Answer {
  int status = 0;
  Json body;
};

class MemoryRoutes : public ::testing::Test {
 protected:
  void SetUp() override { svc.start(); }
  void TearDown() override { svc.stop(); }

  // An empty key sends no x-api-key header and an empty instance sends no x-tavro-instance header,
  // which lets tests check the missing-header cases. A failed transport is reported by EXPECT_TRUE
  // but still returns an Answer, so later expectations fail with a message instead of crashing.
  Answer call(const std::string& method, const std::string& path, const Json& body,
              const std::string& key = "K-a", const std::string& instance = "") {
    HttpRequest r;
    r.method = method;
    r.url = svc.base_url() + path;
    r.timeout = std::chrono::milliseconds(3000);
    r.headers = {{"Content-Type", "application/json"}};
    if (!key.empty()) r.headers.emplace_back("x-api-key", key);
    if (!instance.empty()) r.headers.emplace_back("x-tavro-instance", instance);
    // GET requests carry no body, so the {} passed by the actions tests is never sent.
    if (method != "GET") r.body = dump_line(body);
    auto res = http_request(r);
    EXPECT_TRUE(res.answered) << res.error_kind;
    auto parsed = parse_json(res.body);
    // A body that does not parse becomes a null Json, so tests that look only at the status still
    // work.
    return {res.status, parsed.ok() ? *parsed.value : Json()};
  }
  Answer recall(const Json& body, const std::string& key = "K-a",
                const std::string& instance = "") {
    return call("POST", "/v1/recall", body, key, instance);
  }
  // Reads the "retrieved" array of a recall answer as plain strings, in the order the service
  // returned them.
  static std::vector<std::string> texts(const Answer& a) {
    return a.body.at("retrieved").get<std::vector<std::string>>();
  }

  // gtest builds a new fixture for each test, so every test starts from SEED alone and does not
  // see earlier tests' writes.
  MemoryService svc{SEED};
};

TEST_F(MemoryRoutes, EveryRouteChecksTheKey) {
  struct Case {
    const char* method;
    const char* path;
  };
  // All six routes, including the GET and the ack, must refuse before doing any work.
  for (auto c :
       {Case{"POST", "/v1/ingest"}, Case{"POST", "/v1/ingest/batch"}, Case{"POST", "/v1/recall"},
        Case{"POST", "/v1/import/rollback"}, Case{"GET", "/v1/instance/actions"},
        Case{"POST", "/v1/instance/actions/a1/ack"}}) {
    // The three cases are a missing key (empty string, so no header), a key not in SEED, and a
    // revoked key.
    for (std::string key : {"", "K-unknown", "K-old"}) {
      // The body holds both text and prompt, and an instance is given, so a 401 can only come from
      // the key and not from validation or a missing header.
      auto a = call(c.method, c.path, Json{{"text", "x"}, {"prompt", "x"}}, key, "dev-one:s");
      EXPECT_EQ(a.status, 401) << c.path << " key=" << key;
      EXPECT_EQ(a.body.value("detail", ""), "invalid api key");
    }
  }
  // The same key given as an Authorization Bearer header is accepted as well.
  auto bearer = [&] {
    HttpRequest r;
    r.method = "POST";
    r.url = svc.base_url() + "/v1/recall";
    r.headers = {{"Authorization", "Bearer K-a"}, {"Content-Type", "application/json"}};
    r.body = R"({"prompt": "x"})";
    return http_request(r).status;
  };
  EXPECT_EQ(bearer(), 200);
}

TEST_F(MemoryRoutes, SingleIngestStoresOnceAndKeepsNoSecret) {
  auto first = call("POST", "/v1/ingest",
                    Json{{"text", "用 uv 管理依赖"}, {"mtype", "note"}, {"environment", "dev"}},
                    "K-a", "dev-one:SECRET-PART");
  ASSERT_EQ(first.status, 200);
  EXPECT_TRUE(first.body["inserted"].get<bool>());
  EXPECT_EQ(first.body["environment"], "dev");
  // The same text from another key of the organisation is already held.
  auto again =
      call("POST", "/v1/ingest", Json{{"text", "用 uv 管理依赖"}, {"environment", "dev"}}, "K-a2");
  // A repeat inside the organisation answers inserted false with the first memory's id, so one
  // organisation ends up with one copy.
  EXPECT_FALSE(again.body["inserted"].get<bool>());
  EXPECT_EQ(again.body["id"], first.body["id"]);
  // Another organisation holds its own copy.
  auto other =
      call("POST", "/v1/ingest", Json{{"text", "用 uv 管理依赖"}, {"environment", "dev"}}, "K-b");
  EXPECT_TRUE(other.body["inserted"].get<bool>());

  auto state = svc.state();
  // Two memories: one for org-a, shared by K-a and K-a2, and one for org-b.
  ASSERT_EQ(state["memories"].size(), 2u);
  EXPECT_EQ(state["memories"][0]["instance"], "dev-one");
  EXPECT_EQ(dump_line(state).find("SECRET-PART"), std::string::npos);
}

TEST_F(MemoryRoutes, MalformedBodiesAreRefused) {
  struct Case {
    const char* path;
    Json body;
    int status;
  };
  // A body that is not an object gives 400. Wrong field types, blank or empty text, text of 70000
  // characters and a batch without items give 422.
  const Case cases[] = {
      {"/v1/ingest", Json::array(), 400},
      {"/v1/import/rollback", Json::array(), 400},
      {"/v1/import/rollback", Json{{"source_id", 7}}, 422},
      {"/v1/ingest", Json{{"text", "   "}}, 422},
      {"/v1/ingest", Json{{"text", 5}}, 422},
      {"/v1/ingest", Json{{"text", "x"}, {"metadata", "m"}}, 422},
      {"/v1/ingest", Json{{"text", std::string(70000, 'a')}}, 422},
      {"/v1/ingest/batch", Json{{"source_id", "s"}}, 422},
      {"/v1/ingest/batch", Json{{"source_id", 3}, {"items", Json::array()}}, 422},
      {"/v1/recall", Json{{"prompt", ""}}, 422},
      {"/v1/recall", Json{{"prompt", "x"}, {"limit", "5"}}, 422},
      {"/v1/recall", Json{{"prompt", "x"}, {"cross_env", "yes"}}, 422},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call("POST", c.path, c.body).status, c.status) << c.path << " " << dump_line(c.body);
  // No refused request stored anything: the memories list is either absent or empty.
  EXPECT_FALSE(svc.state().contains("memories") && !svc.state()["memories"].empty());
}

TEST_F(MemoryRoutes, BatchIsIdempotentAndAllOrNothing) {
  Json items = Json::array();
  for (int i = 0; i < 3; ++i)
    items.push_back(Json{{"text", "条目 " + std::to_string(i)}, {"kind", "skill"}});
  Json body = {{"source_id", "m2b3-aaaaaaaaaaaa"},
               {"source_path", ""},
               {"layers", {"identity", "skill"}},
               {"items", items}};
  auto first = call("POST", "/v1/ingest/batch", body);
  ASSERT_EQ(first.status, 200);
  // Each item's text differs by its number, so all three are new.
  EXPECT_EQ(first.body["inserted"], 3);
  EXPECT_EQ(first.body["skipped"], 0);
  EXPECT_EQ(first.body["source_id"], "m2b3-aaaaaaaaaaaa");

  body["items"].push_back(Json{{"text", "条目 新"}});
  auto second = call("POST", "/v1/ingest/batch", body);
  // The resent three are counted as skipped and only the added fourth item is inserted: 3 + 1 = 4
  // memories.
  EXPECT_EQ(second.body["inserted"], 1);
  EXPECT_EQ(second.body["skipped"], 3);

  // One bad item refuses the batch and stores none of it.
  body["items"] = Json::array({Json{{"text", "好的一条"}}, Json{{"text", ""}}});
  auto bad = call("POST", "/v1/ingest/batch", body);
  EXPECT_EQ(bad.status, 422);
  // The detail names the failing item by its index, here items[1], the empty text.
  EXPECT_NE(bad.body.value("detail", "").find("items[1]"), std::string::npos);
  // Still 4: the valid first item of the refused batch was not stored either.
  EXPECT_EQ(svc.state()["memories"].size(), 4u);

  body["items"] = Json::array();
  for (int i = 0; i < 501; ++i) body["items"].push_back(Json{{"text", std::to_string(i)}});
  // 501 items are over the batch size limit and give 413 rather than 422.
  EXPECT_EQ(call("POST", "/v1/ingest/batch", body).status, 413);
}

TEST_F(MemoryRoutes, WithdrawnBatchStaysWithdrawn) {
  // Builds a batch body whose items carry only text, under the given source_id.
  auto batch = [](const char* id, std::vector<std::string> texts) {
    Json items = Json::array();
    for (const auto& t : texts) items.push_back(Json{{"text", t}});
    return Json{{"source_id", id}, {"source_path", ""}, {"items", items}};
  };
  auto rollback = [&](const std::string& id, const std::string& key = "K-a") {
    return call("POST", "/v1/import/rollback", Json{{"source_id", id}}, key);
  };
  ASSERT_EQ(call("POST", "/v1/ingest/batch", batch("m2b3-one", {"甲条", "乙条"})).status, 200);
  // Every item of this batch is already held: it still counts as a batch that can be withdrawn.
  ASSERT_EQ(call("POST", "/v1/ingest/batch", batch("m2b3-dup", {"甲条"})).body["skipped"], 1);
  EXPECT_EQ(call("POST", "/v1/ingest", Json{{"text", "丙条"}}).status, 200);

  struct Case {
    std::string id, key;
    int http;
    int deleted;
  };
  // Rows run in order and ASSERT stops at the first mismatch. The "twice" row depends on the K-a2
  // row before it having already deleted both items. A wrong organisation and an unknown id both
  // answer 404, so neither case reveals whether the batch exists.
  const Case cases[] = {
      {"m2b3-one", "K-b", 404, 0},  // another organisation's batch
      {"m2b3-never", "K-a", 404, 0}, {"m2b3-one", "K-old", 401, 0},
      {"m2b3-one", "K-a2", 200, 2},  // any key of the organisation
      {"m2b3-one", "K-a", 200, 0},   // twice: nothing left, no error
      {"m2b3-dup", "K-a", 200, 0},   {"", "K-a", 422, 0},
  };
  for (const auto& c : cases) {
    auto a = rollback(c.id, c.key);
    ASSERT_EQ(a.status, c.http) << c.id << " " << c.key;
    if (c.http == 200) {
      // A successful rollback answers exactly source_id and deleted, with no other fields.
      EXPECT_EQ(a.body, Json({{"source_id", c.id}, {"deleted", c.deleted}}));
    }
  }
  // The withdrawn texts are gone from recall, while the single ingest (丙条) that was not part of
  // the batch remains.
  EXPECT_TRUE(texts(recall(Json{{"prompt", "甲条 乙条"}})).empty());
  EXPECT_EQ(texts(recall(Json{{"prompt", "丙条"}})).size(), 1u);

  // Uploading the same items again, under any batch id, does not bring them back.
  auto again = call("POST", "/v1/ingest/batch", batch("m2b3-two", {"甲条", "乙条", "丁条"}));
  EXPECT_EQ(again.body["inserted"], 1);
  EXPECT_EQ(again.body["skipped"], 2);
  // Withdrawn texts are counted both in skipped and in withdrawn: 3 items = 1 inserted + 2
  // skipped, and both skipped ones were withdrawn.
  EXPECT_EQ(again.body["withdrawn"], 2);
  EXPECT_EQ(texts(recall(Json{{"prompt", "甲条 乙条 丁条"}})), std::vector<std::string>{"丁条"});
  // Another organisation is not bound by this one's withdrawal.
  EXPECT_EQ(call("POST", "/v1/ingest/batch", batch("m2b3-b", {"甲条"}), "K-b").body["inserted"], 1);
}

TEST_F(MemoryRoutes, RecallHonoursEnvironmentsAndCrossEnv) {
  call("POST", "/v1/ingest", Json{{"text", "接入 Tavro 用的 org 是 tavro-team"}});
  call("POST", "/v1/ingest",
       Json{{"text", "提交前跑闸门：必须用项目 .venv"}, {"environment", "dev"}});
  call("POST", "/v1/ingest", Json{{"text", "别的组织的 org 秘密"}}, "K-b");

  // Chinese questions match by neighbouring characters, ASCII words by word.
  EXPECT_EQ(texts(recall(Json{{"prompt", "接入用的 ORG 是哪个"}})),
            std::vector<std::string>{"接入 Tavro 用的 org 是 tavro-team"});
  // Written under "dev": the default environment does not see it, no error either.
  auto miss = recall(Json{{"prompt", "闸门怎么跑"}});
  EXPECT_EQ(miss.status, 200);
  EXPECT_TRUE(texts(miss).empty());
  EXPECT_EQ(miss.body["environment"], "global");
  EXPECT_EQ(texts(recall(Json{{"prompt", "闸门怎么跑"}, {"environment", "dev"}})).size(), 1u);
  // Either naming the environment or setting cross_env true reaches the dev memory.
  EXPECT_EQ(texts(recall(Json{{"prompt", "闸门怎么跑"}, {"cross_env", true}})).size(), 1u);
  // The Harness snippet's defaults: environment "dev", cross_env true.
  auto both = recall(Json{{"prompt", "org 闸门"},
                          {"mode", "hybrid"},
                          {"limit", 5},
                          {"environment", "dev"},
                          {"cross_env", true}});
  // An environment of dev plus cross_env true finds both the dev memory and the global one, and
  // limit 5 does not cut them.
  EXPECT_EQ(texts(both).size(), 2u);
  // Both memories would match, but limit 1 keeps a single result.
  EXPECT_EQ(texts(recall(Json{{"prompt", "org 闸门"}, {"limit", 1}, {"cross_env", true}})).size(),
            1u);
  // Nothing of another organisation, nothing for a prompt of punctuation only.
  EXPECT_TRUE(texts(recall(Json{{"prompt", "秘密"}, {"cross_env", true}})).empty());
  EXPECT_TRUE(texts(recall(Json{{"prompt", "？！。"}, {"cross_env", true}})).empty());
}

TEST_F(MemoryRoutes, BestMatchComesFirst) {
  call("POST", "/v1/ingest", Json{{"text", "价格 每月更新"}});
  call("POST", "/v1/ingest", Json{{"text", "GLM 价格：输入 0.005/1k tok"}});
  // Both memories share 价格, but only the second also has GLM. More matching terms give it a higher
  // integer score, so it is listed first.
  auto a = recall(Json{{"prompt", "GLM 的价格是多少"}});
  ASSERT_EQ(texts(a).size(), 2u);
  EXPECT_EQ(texts(a)[0], "GLM 价格：输入 0.005/1k tok");
  // The scores must differ strictly, not just come out sorted.
  EXPECT_GT(a.body["items"][0]["score"].get<int>(), a.body["items"][1]["score"].get<int>());
}

TEST_F(MemoryRoutes, PersonaItemsReachOnlyTheirOwnMachineOrPerson) {
  Json body = {{"source_id", "core-dev-one"},
               {"items", {Json{{"text", "# IDENTITY 我是小蓝"}, {"kind", "persona"}}}}};
  HttpRequest r;
  r.method = "POST";
  r.url = svc.base_url() + "/v1/ingest/batch";
  r.headers = {{"x-api-key", "K-a"},
               {"x-tavro-instance", "dev-one:s"},
               {"x-tavro-agent", "alice"},
               {"Content-Type", "application/json"}};
  r.body = dump_line(body);
  ASSERT_EQ(http_request(r).status, 200);

  Json q = {{"prompt", "IDENTITY"}, {"cross_env", true}};
  // cross_env is on in every query, so only the instance header decides: the same machine sees the
  // persona item, another machine does not, and a caller with no instance header does not either.
  EXPECT_EQ(texts(recall(q, "K-a", "dev-one:s")).size(), 1u);
  EXPECT_TRUE(texts(recall(q, "K-a", "dev-two:s")).empty());
  EXPECT_TRUE(texts(recall(q)).empty());
}

TEST_F(MemoryRoutes, PendingInstanceIsRefusedWithApprovalReason) {
  auto a =
      call("POST", "/v1/ingest/batch", Json{{"source_id", "s"}, {"items", {Json{{"text", "x"}}}}},
           "K-a", "dev-pending:secret");
  EXPECT_EQ(a.status, 403);
  EXPECT_NE(a.body.value("detail", "").find("pending"), std::string::npos);
  // An instance absent from SEED altogether is accepted, so only a listed pending instance is
  // refused.
  EXPECT_EQ(call("POST", "/v1/ingest", Json{{"text", "x"}}, "K-a", "dev-ok:s").status, 200);
}

TEST_F(MemoryRoutes, ActionsAreQueuedPerInstanceUntilAcknowledged) {
  // The actions list is per instance, so a request without the instance header cannot be answered
  // and gives 400.
  EXPECT_EQ(call("GET", "/v1/instance/actions", {}).status, 400);  // no instance header

  auto mine = call("GET", "/v1/instance/actions", {}, "K-a", "dev-one:s");
  ASSERT_EQ(mine.status, 200);
  // dev-one's two actions come back in seed order, a1 then a2, and dev-two's a3 is not among them.
  ASSERT_EQ(mine.body["actions"].size(), 2u);
  EXPECT_EQ(mine.body["actions"][0]["id"], "a1");
  EXPECT_EQ(mine.body["actions"][0]["action"], "core_sync");

  // Another instance can neither see nor acknowledge them.
  EXPECT_EQ(
      call("POST", "/v1/instance/actions/a1/ack", Json{{"status", "done"}}, "K-a", "dev-two:s")
          .status,
      404);
  EXPECT_EQ(
      call("POST", "/v1/instance/actions/a1/ack", Json{{"status", "maybe"}}, "K-a", "dev-one:s")
          .status,
      422);
  auto ack = call("POST", "/v1/instance/actions/a1/ack",
                  Json{{"status", "done"}, {"detail", "核心记忆已同步"}}, "K-a", "dev-one:s");
  EXPECT_EQ(ack.status, 200);
  auto left = call("GET", "/v1/instance/actions", {}, "K-a", "dev-one:s");
  ASSERT_EQ(left.body["actions"].size(), 1u);
  EXPECT_EQ(left.body["actions"][0]["id"], "a2");
  // The acknowledged action stays in state at its old index and carries the detail it was
  // acknowledged with.
  EXPECT_EQ(svc.state()["actions"][0]["result"]["detail"], "核心记忆已同步");
}

}  // namespace

namespace {

// A service seeded with nothing but a key: the first calls create the state they keep.
TEST(MemoryRoutesFreshState, FirstCallsCreateTheirState) {
  // The key maps to an empty object, and the seed has no memories or actions list.
  MemoryService svc{Json{{"keys", {{"K", Json::object()}}}}};
  svc.start();
  auto post = [&](const std::string& path, const Json& body) {
    HttpRequest r;
    r.method = "POST";
    r.url = svc.base_url() + path;
    // No Content-Type header is sent here, and the routes still answer 200.
    r.headers = {{"x-api-key", "K"}, {"x-tavro-instance", "dev-1:s"}};
    r.body = dump_line(body);
    return http_request(r).status;
  };
  // Recall before anything has been stored answers 200 rather than failing on the missing list.
  EXPECT_EQ(post("/v1/recall", Json{{"prompt", "记忆"}}), 200);
  EXPECT_EQ(post("/v1/ingest", Json{{"text", "第一条记忆"}}), 200);
  EXPECT_EQ(post("/v1/ingest/batch", Json{{"source_id", "s"}, {"items", {{{"text", "第二条"}}}}}),
            200);
  // The single ingest and the batch both append to the list created by the first write.
  EXPECT_EQ(svc.state()["memories"].size(), 2u);
  svc.stop();
}

}  // namespace
