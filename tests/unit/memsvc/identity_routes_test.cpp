// Enrolment, read-back, member list, member status and key revocation of the stand-in.
#include <gtest/gtest.h>

#include "platform/hash.hpp"
#include "tests/support/support.hpp"
#include "tests/unit/memsvc/client.hpp"

using tavro::memsvc::Fault;
using tavro::memsvc::MemoryService;
using namespace tavro::memsvc::test;

namespace {

// Each key belongs to an organisation and may carry an approval mode, a default subject, a key_id
// or a revoked flag. The two tavro_live_aaaa keys share a prefix for the ambiguous revocation
// case, tavro_live_bbbb has no key_id so only its fingerprint can name it, and tm/slash-1 puts a
// slash in a key. org-a lists a member in each status; org-b has keys and an invite but no orgs
// entry. Each session names the organisations it may act for, and org/x has no keys.
const Json SEED = Json::parse(R"({
  "keys": {
    "K-auto": {"org": "org-a", "default_subject": "alice"},
    "K-manual": {"org": "org-a", "approval": "manual"},
    "K-refuse": {"org": "org-a", "approval": "refuse"},
    "K-b": {"org": "org-b"},
    "K-old": {"org": "org-a", "revoked": true},
    "tavro_live_aaaa1": {"org": "org-a", "key_id": "1a2b3c4d"},
    "tavro_live_aaaa2": {"org": "org-a", "key_id": "5e6f7a8b"},
    "tavro_live_bbbb": {"org": "org-a"},
    "tm/slash-1": {"org": "org-a"}
  },
  "orgs": {
    "org-a": {"display": "Tavro 团队", "members": [
      {"user_id": "alice", "label": "爱丽丝", "status": "approved", "role": "admin"},
      {"user_id": "bob", "label": "", "status": "pending"},
      {"user_id": "carol", "status": "rejected"},
      {"user_id": "dave", "status": "revoked"},
      {"user_id": "eve", "status": "suspended", "next_step": "请联系管理员恢复"}
    ]}
  },
  "invites": {"INV-A": {"org": "org-a"}, "INV-B": {"org": "org-b"}},
  "sessions": {"S-admin": {"user": "admin@a", "orgs": ["org-a", "org/x"]},
               "S-other": {"user": "admin@b", "orgs": ["org-b"]}}
})");

// Instance secret used in enrol bodies and instance headers; the tests check it never appears in
// stored state or answers, only its SHA-256.
const std::string SECRET = "Zm3wNqJbEOOqQ1MprV9bLf49yVFsiQ9cfXOqL1IrWHY";

// Minimal enrol body with the four identity fields; a different serial or secret makes a different
// identity for the same local_instance_id.
Json identity(const std::string& id, const std::string& serial = "a1b2c3d4",
              const std::string& secret = SECRET) {
  return Json{{"ontology_id", "tavro-agent"},
              {"instance_serial", serial},
              {"local_instance_id", id},
              {"secret", secret}};
}

// gtest builds a new fixture per test, so each test starts from SEED with its own running service.
class IdentityRoutes : public ::testing::Test {
 protected:
  void SetUp() override { svc.start(); }
  void TearDown() override { svc.stop(); }
  Answer enroll(const std::string& key, const Json& body) {
    return call(svc, "POST", "/v1/instance/enroll", {bearer(key)}, body);
  }
  MemoryService svc{SEED};
};

TEST_F(IdentityRoutes, EnrolmentFollowsTheApprovalModeAndSpendsInvitesOnce) {
  struct Case {
    const char* what;
    std::string key;
    Json body;
    int http;
    const char* status;  // answer's status on success, part of the detail otherwise
    bool created;
  };
  auto with = [](Json body, const char* field, const char* value) {
    body[field] = value;
    return body;
  };
  // full sends every optional field, so later reads can show which stored fields survive a
  // re-enrolment that omits them.
  Json full = identity("dev-1");
  for (auto [k, v] : {std::pair{"subject", "alice"},
                      {"device_id", "dev-1"},
                      {"join_scope", "join_with_history"},
                      {"consent_text", "同意"},
                      {"policy_version", "installer-2026-09-26"},
                      {"display_name", "小蓝的电脑"},
                      {"owner_note", "研发用"}})
    full[k] = v;
  // Run in order: later cases see what earlier ones stored.
  const Case cases[] = {
      {"new instance, automatic approval", "K-auto", full, 200, "approved", true},
      {"same identity again", "K-auto", identity("dev-1"), 200, "approved", false},
      {"manual approval", "K-manual", identity("dev-2"), 200, "pending", true},
      {"manual, re-enrolled while pending", "K-manual", identity("dev-2"), 200, "pending", false},
      {"invite approves at once", "K-manual", with(identity("dev-3"), "invite_code", "INV-A"), 200,
       "approved", true},
      {"spent invite on the same instance", "K-manual",
       with(identity("dev-3"), "invite_code", "INV-A"), 200, "approved", false},
      {"spent invite elsewhere", "K-manual", with(identity("dev-4"), "invite_code", "INV-A"), 403,
       "已被使用", false},
      {"invite of another org", "K-auto", with(identity("dev-5"), "invite_code", "INV-B"), 403,
       "邀请码无效", false},
      {"refusing organisation", "K-refuse", identity("dev-6"), 403, "不接受", false},
      {"refusal does not hit a known identity", "K-refuse", identity("dev-1"), 200, "approved",
       false},
      {"same serial, other secret", "K-auto", identity("dev-1", "a1b2c3d4", "other"), 403, "不一致",
       false},
      {"identity fields required", "K-auto", with(identity("dev-7"), "secret", " "), 422,
       "secret required", false},
      {"non-text optional field", "K-auto",
       [] {
         Json b = identity("dev-7");
         b["subject"] = 5;
         return b;
       }(),
       422, "subject", false},
      {"unknown key", "K-nope", identity("dev-8"), 401, "invalid api key", false},
      {"revoked key", "K-old", identity("dev-8"), 401, "invalid api key", false},
  };
  // Stops at the first wrong HTTP status, since later cases depend on what earlier ones stored.
  for (const auto& c : cases) {
    auto a = enroll(c.key, c.body);
    ASSERT_EQ(a.status, c.http) << c.what << ": " << a.raw;
    if (c.http == 200) {
      EXPECT_EQ(a.body["status"], c.status) << c.what;
      EXPECT_EQ(a.body["created"], c.created) << c.what;
      EXPECT_EQ(a.body["local_instance_id"], c.body["local_instance_id"]) << c.what;
      // note is expected empty exactly for approved answers to bodies without invite_code.
      EXPECT_EQ(a.body["note"].get<std::string>().empty(),
                std::string(c.status) == "approved" && !c.body.contains("invite_code"))
          << c.what;
    } else {
      // For failures the status column holds a fragment expected in the detail text.
      EXPECT_NE(a.body.value("detail", "").find(c.status), std::string::npos) << c.what << a.raw;
    }
  }
  // Only dev-1, dev-2 and dev-3 were created; the invite of org-b stays unspent because it was
  // refused for an org-a key.
  auto state = svc.state();
  EXPECT_EQ(state["invites"]["INV-A"]["used_by"], "dev-3");
  EXPECT_FALSE(state["invites"]["INV-B"].contains("used_by"));
  ASSERT_EQ(state["instances"].size(), 3u);
  EXPECT_EQ(state["instances"][0]["display_name"], "小蓝的电脑");  // kept when not re-sent
  EXPECT_EQ(state["instances"][0]["subject"], "alice");
  // Only the hash of the secret is stored, and the dump check shows the plain secret is nowhere in
  // state.
  EXPECT_EQ(state["instances"][0]["secret_sha256"], tavro::platform::sha256_hex(SECRET));
  EXPECT_EQ(tavro::platform::dump_line(state).find(SECRET), std::string::npos);
}

TEST_F(IdentityRoutes, AdministratorsDecisionRulesMemoryAccessAndReEnrolment) {
  ASSERT_EQ(enroll("K-manual", identity("dev-p")).body["status"], "pending");
  // The instance header is checked on its own, so ingest with K-auto is still refused while the
  // instance enrolled under K-manual is pending.
  auto ingest = [&] {
    return call(svc, "POST", "/v1/ingest",
                {{"x-api-key", "K-auto"}, {"x-tavro-instance", "dev-p:" + SECRET}},
                Json{{"text", "一条记忆"}})
        .status;
  };
  EXPECT_EQ(ingest(), 403);
  // decide edits instances[0], the dev-p identity enrolled first, directly in the service state in
  // place of an administrator.
  auto decide = [&](const char* status) {
    svc.edit_state([&](Json& s) { s["instances"][0]["status"] = status; });
  };
  decide("approved");
  EXPECT_EQ(ingest(), 200);
  EXPECT_EQ(enroll("K-manual", identity("dev-p")).body["status"], "approved");
  // A new identity on the same machine needs approval again.
  EXPECT_EQ(enroll("K-manual", identity("dev-p", "ffff0000")).body["status"], "pending");
  decide("rejected");
  EXPECT_EQ(ingest(), 403);
  // After rejection, enrolling dev-p again is refused under an automatic-approval key both for the
  // pending serial and for one never seen, so a rejection covers the local id rather than one
  // serial.
  for (const char* serial : {"ffff0000", "0000ffff"}) {
    auto again = enroll("K-auto", identity("dev-p", serial));
    EXPECT_EQ(again.status, 403);
    EXPECT_NE(again.body.value("detail", "").find("拒绝"), std::string::npos);
  }
}

// whoami answers 200 with bound and reason for every valid key, even when no binding is found;
// only an unknown key gets 401.
TEST_F(IdentityRoutes, WhoamiReadsTheBindingWithoutError) {
  Json body = identity("dev-w");
  body["display_name"] = "前台电脑";
  body["subject"] = "bob";
  ASSERT_EQ(enroll("K-auto", body).status, 200);
  struct Case {
    std::string key, header;
    int http;
    bool bound;
    const char* reason;
  };
  const Case cases[] = {
      {"K-auto", "dev-w:" + SECRET, 200, true, ""},
      {"K-manual", "dev-w:" + SECRET, 200, true, ""},  // any key of the organisation
      {"K-b", "dev-w:" + SECRET, 200, false, "not_enrolled"},
      {"K-auto", "dev-w:wrong", 200, false, "secret_mismatch"},
      {"K-auto", "dev-x:" + SECRET, 200, false, "not_enrolled"},
      {"K-auto", "dev-w", 200, false, "missing_instance_header"},
      {"K-auto", "", 200, false, "missing_instance_header"},
      {"K-nope", "dev-w:" + SECRET, 401, false, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers{bearer(c.key)};
    // An empty header string means the header is left out altogether.
    if (!c.header.empty()) headers.emplace_back("x-tavro-instance", c.header);
    auto a = call(svc, "GET", "/v1/instance/whoami", headers);
    ASSERT_EQ(a.status, c.http) << c.header;
    if (c.http != 200) continue;
    EXPECT_EQ(a.body["bound"], c.bound) << c.header;
    EXPECT_EQ(a.body["reason"], c.reason) << c.header;
    if (c.bound) {
      EXPECT_EQ(a.body["display_name"], "前台电脑");
      EXPECT_EQ(a.body["subject"], "bob");
    }
    // Whatever the result, the answer must not echo the secret.
    EXPECT_EQ(a.raw.find(SECRET), std::string::npos);
  }
}

// The members route accepts the key as a Bearer token or in x-api-key; default_subject appears
// only for a key that sets one, and an organisation without an orgs entry answers with its id and
// an empty member list.
TEST_F(IdentityRoutes, MemberListNamesTheKeysDefaultOnlyWhenSet) {
  auto with_default = call(svc, "GET", "/v1/org/members", {bearer("K-auto")});
  ASSERT_EQ(with_default.status, 200);
  EXPECT_EQ(with_default.body["org_id"], "org-a");
  EXPECT_EQ(with_default.body["default_subject"], "alice");
  const auto& members = with_default.body["members"];
  ASSERT_EQ(members.size(), 5u);  // every status: the installer picks the approved ones
  EXPECT_EQ(
      members[0],
      Json::parse(R"({"user_id":"alice","label":"爱丽丝","status":"approved","role":"admin"})"));
  // carol has no label in the seed and gets an empty string.
  EXPECT_EQ(members[2]["label"], "");

  auto without = call(svc, "GET", "/v1/org/members", {{"x-api-key", "K-manual"}});
  EXPECT_EQ(without.status, 200);
  EXPECT_FALSE(without.body.contains("default_subject"));
  auto empty_org = call(svc, "GET", "/v1/org/members", {bearer("K-b")});
  EXPECT_EQ(empty_org.body["org_id"], "org-b");
  EXPECT_TRUE(empty_org.body["members"].empty());
  EXPECT_EQ(call(svc, "GET", "/v1/org/members", {bearer("K-old")}).status, 401);
  EXPECT_EQ(call(svc, "GET", "/v1/org/members").status, 401);
}

// The x-tavro-agent header is trimmed and a blank one counts as missing; members without a role
// read as member, non-members get an empty role, and next_step is passed on only where the seed
// has it.
TEST_F(IdentityRoutes, MemberStatusPerSubject) {
  struct Case {
    std::string key, subject;  // subject "-": no header at all
    int http;
    const char* status;
    const char* role;
  };
  const Case cases[] = {
      {"K-auto", "-", 200, "missing_subject", ""},
      {"K-auto", "  ", 200, "missing_subject", ""},
      {"K-auto", "alice", 200, "approved", "admin"},
      {"K-auto", " bob ", 200, "pending", "member"},
      {"K-auto", "carol", 200, "rejected", "member"},
      {"K-auto", "dave", 200, "revoked", "member"},
      {"K-auto", "eve", 200, "suspended", "member"},
      {"K-auto", "workbuddy", 200, "not_registered", ""},  // an agent id is nobody
      {"K-b", "alice", 200, "not_registered", ""},
      {"K-old", "alice", 401, "", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers{bearer(c.key)};
    if (c.subject != "-") headers.emplace_back("x-tavro-agent", c.subject);
    auto a = call(svc, "GET", "/v1/member/status", headers);
    ASSERT_EQ(a.status, c.http) << c.subject;
    if (c.http != 200) {
      EXPECT_EQ(a.body["detail"], "invalid api key");
      continue;
    }
    EXPECT_EQ(a.body["status"], c.status) << c.subject;
    EXPECT_EQ(a.body["role"], c.role) << c.subject;
    // org-b has no display name, so its id is shown instead.
    EXPECT_EQ(a.body["org_display"], c.key == "K-b" ? "org-b" : "Tavro 团队");
    EXPECT_EQ(a.body.contains("next_step"), c.subject == "eve") << c.subject;
  }
}

// Only a session token sent as Bearer may revoke; a team key is refused with its own message. The
// last segment matches an exact key_id, a unique prefix of a key, or the key's fingerprint8, and a
// prefix of two live keys answers 409 with their key_ids. Cases run in order: once 1a2b3c4d is
// revoked, the same prefix matches only the other key, so revoked keys no longer count as
// candidates.
TEST_F(IdentityRoutes, RevocationTakesOnlySessionTokens) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string path;
    int http;
    const char* detail;  // part of the detail; "" for no body at all
  };
  // Revocation path for org-a; each case appends the segment to match.
  const std::string keys = "/v1/account/orgs/org-a/keys/";
  const Case cases[] = {
      {"no credential", {}, keys + "1a2b3c4d", 401, "会话凭据"},
      {"team key as Bearer", {bearer("K-auto")}, keys + "1a2b3c4d", 401, "团队 Key"},
      {"team key as x-api-key", {{"x-api-key", "K-auto"}}, keys + "1a2b3c4d", 401, "会话凭据"},
      {"unknown session", {bearer("S-nope")}, keys + "1a2b3c4d", 401, "会话无效"},
      {"session of another org", {bearer("S-other")}, keys + "1a2b3c4d", 403, "无权"},
      {"org with no keys", {bearer("S-admin")}, "/v1/account/orgs/org%2Fx/keys/ab", 404, "org/x"},
      {"nothing matches", {bearer("S-admin")}, keys + "zzz", 404, "没有"},
      {"prefix of two keys", {bearer("S-admin")}, keys + "tavro_live_aaaa", 409, ""},
      {"exact key id", {bearer("S-admin")}, keys + "1a2b3c4d", 204, ""},
      {"revoked again", {bearer("S-admin")}, keys + "1a2b3c4d", 200, ""},
      {"prefix now unique", {bearer("S-admin")}, keys + "tavro_live_aaaa", 204, ""},
      {"fingerprint as key id",
       {bearer("S-admin")},
       keys + tavro::platform::fingerprint8("tavro_live_bbbb"),
       204,
       ""},
      {"encoded / stays in the segment", {bearer("S-admin")}, keys + "tm%2Fslash", 204, ""},
  };
  // %2F is decoded inside one segment: org%2Fx names org/x, which S-admin may manage but which has
  // no keys, and tm%2Fslash is a prefix of tm/slash-1.
  for (const auto& c : cases) {
    auto a = call(svc, "DELETE", c.path, c.headers);
    ASSERT_EQ(a.status, c.http) << c.what << ": " << a.raw;
    // A 204 must carry no body; other answers are checked for the detail fragment when one is
    // given.
    if (c.http == 204) {
      EXPECT_EQ(a.raw, "") << c.what;
    } else if (*c.detail) {
      EXPECT_NE(a.body["detail"].get<std::string>().find(c.detail), std::string::npos)
          << c.what << ": " << a.raw;
    }
    if (c.http == 409) {
      EXPECT_EQ(a.body["detail"]["candidates"], Json::parse(R"(["1a2b3c4d","5e6f7a8b"])"));
    }
    if (c.http == 200) {
      EXPECT_EQ(a.body, Json::parse(R"({"key_id":"1a2b3c4d","revoked":true,
                                       "reason":"already_revoked"})"));
    }
  }
  // Every matched key records the session's user as revoked_by, and keys that matched nothing stay
  // live.
  auto keys_now = svc.state()["keys"];
  for (const char* k : {"tavro_live_aaaa1", "tavro_live_aaaa2", "tavro_live_bbbb", "tm/slash-1"}) {
    EXPECT_TRUE(keys_now[k].value("revoked", false)) << k;
    EXPECT_EQ(keys_now[k]["revoked_by"], "admin@a") << k;
  }
  EXPECT_FALSE(keys_now["K-auto"].value("revoked", false));
  // A revoked key is refused from then on.
  EXPECT_EQ(call(svc, "GET", "/v1/org/members", {bearer("tavro_live_aaaa1")}).status, 401);
}

// For each route a status fault answers 503 once, and a broken-body fault keeps the normal status
// but sends a body that does not parse as JSON; after each single use the route answers normally
// again.
TEST_F(IdentityRoutes, EveryRouteTakesFaults) {
  struct Case {
    const char* method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<Json> body;
  };
  const Case cases[] = {
      {"POST", "/v1/installer/claim", {}, Json{{"code", "x"}}},
      {"POST", "/v1/instance/enroll", {bearer("K-auto")}, identity("dev-f")},
      {"GET", "/v1/instance/whoami", {bearer("K-auto")}, std::nullopt},
      {"GET", "/v1/org/members", {bearer("K-auto")}, std::nullopt},
      {"GET", "/v1/member/status", {bearer("K-auto")}, std::nullopt},
      {"POST", "/v1/import/rollback", {{"x-api-key", "K-auto"}}, Json{{"source_id", "s"}}},
      {"DELETE", "/v1/account/orgs/org-a/keys/zzz", {bearer("S-admin")}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The normal status is taken first, so the broken-body answer can be compared against it.
    int normal = call(svc, c.method, c.path, c.headers, c.body).status;
    svc.set_fault(c.method, c.path, Fault{503, 0, false, 1});
    EXPECT_EQ(call(svc, c.method, c.path, c.headers, c.body).status, 503) << c.path;
    svc.set_fault(c.method, c.path, Fault{0, 0, true, 1});
    auto broken = call(svc, c.method, c.path, c.headers, c.body);
    EXPECT_EQ(broken.status, normal) << c.path;
    EXPECT_TRUE(broken.body.is_null()) << c.path << ": " << broken.raw;
    EXPECT_EQ(call(svc, c.method, c.path, c.headers, c.body).status, normal) << c.path;
  }
  // A fault on the encoded path of a revocation is found too.
  svc.set_fault("DELETE", "/v1/account/orgs/org-a/keys/a%2Fb", Fault{500, 0, false, 1});
  EXPECT_EQ(call(svc, "DELETE", "/v1/account/orgs/org-a/keys/a%2Fb", {bearer("S-admin")}).status,
            500);
}

}  // namespace

namespace {

// The seed the demo runs against: a claim code, a default subject among approved members,
// an organisation that approves at once, and a session that can revoke the old key.
TEST(DemoSeed, GivesAReadyOrganisation) {
  // Loads the demo seed from the source tree, so the test fails if that file stops giving a usable
  // organisation.
  MemoryService svc{MemoryService::load_seed_file(
      (tavro::test::source_dir() / "tools/memory_service/demo_seed.json").string())};
  svc.start();
  // The claim code is exchanged for a team key with no credential at all.
  auto claim = call(svc, "POST", "/v1/installer/claim", {}, Json{{"code", "DEMOABCDEF23"}});
  ASSERT_EQ(claim.status, 200);
  std::string key = claim.body["api_key"];
  auto members = call(svc, "GET", "/v1/org/members", {bearer(key)});
  std::string subject = members.body.value("default_subject", "");
  bool approved = false;
  // The default subject must be one of the members with status approved.
  for (const auto& m : members.body["members"])
    approved |= m["user_id"] == subject && m["status"] == "approved";
  EXPECT_TRUE(approved) << members.raw;
  Json body = identity("dev-demo");
  body["invite_code"] = "INV-DEMO-0001";
  EXPECT_EQ(call(svc, "POST", "/v1/instance/enroll", {bearer(key)}, body).body["status"],
            "approved");
  EXPECT_EQ(call(svc, "GET", "/v1/member/status", {bearer(key), {"x-tavro-agent", subject}})
                .body["status"],
            "approved");
  std::string session;
  const Json state = svc.state();
  // Keeps the last session token in the map; the revocation below only needs one that may act for
  // demo-org.
  for (const auto& [token, rec] : state["sessions"].items()) session = token;
  EXPECT_EQ(
      call(svc, "DELETE", "/v1/account/orgs/demo-org/keys/0a1b2c3d", {bearer(session)}).status,
      204);
  svc.stop();
}

// Faults given in the seed behave like set_fault: times of 1 limits the 502 to one call,
// broken_body makes the answer unparseable, and the faults key is not kept in state.
TEST(SeededFaults, ApplyToTheProgramAndAreNotState) {
  MemoryService svc{Json::parse(R"({"faults": {
      "GET /health": {"status": 502, "times": 1},
      "POST /v1/installer/claim": {"broken_body": true}}})")};
  svc.start();
  EXPECT_EQ(call(svc, "GET", "/health").status, 502);
  EXPECT_EQ(call(svc, "GET", "/health").status, 200);
  EXPECT_TRUE(call(svc, "POST", "/v1/installer/claim", {}, Json::object()).body.is_null());
  EXPECT_FALSE(svc.state().contains("faults"));
  svc.stop();

  // A faults value that is not an object, a key without a method, or a fault that is not an object
  // makes the constructor throw.
  for (const char* bad : {R"({"faults": []})", R"({"faults": {"/health": {}}})",
                          R"({"faults": {"GET /health": 502}})"})
    EXPECT_THROW(MemoryService{Json::parse(bad)}, std::runtime_error) << bad;
}

}  // namespace
