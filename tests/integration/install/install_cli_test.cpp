// The built installer run as a user's script runs it, against the stand-in memory service, in a
// sandbox home: the install run, local-only, uninstall, the status check and key revocation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <iostream>
#include <thread>

#include "installer_gui/packages.hpp"
#include "platform/hash.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "tests/support/support.hpp"
#include "tests/unit/packages/fixture.hpp"
#include "tools/memory_service/service.hpp"

using namespace tavro::test;
using tavro::memsvc::Fault;
using tavro::memsvc::MemoryService;
using tavro::platform::Json;

namespace {

// Recognisable secrets: none may show up anywhere but where the design puts them.
const std::string KEY = "tk-team-KEYSECRET-0a1b2c3d4e5f6a7b";
// A second key of the same org. SelfTest passes it in the environment to show it has no effect,
// and RevokeKey revokes it by its key_id.
const std::string OTHER_KEY = "tk-team-OTHERKEY-99887766554433";
// Only ever given through the environment. Security expects it in the codex configuration and
// nowhere in printed text, the log or any request other than enrolment.
const std::string INSTANCE_SECRET = "inst-SECRET-VALUE-5566778899aabb";
const std::string INVITE = "INV-SECRETINVITE-0042";
const std::string SESSION = "sess-SECRETSESSION-77665544";
const std::string CLAIM_CODE = "abcdefghij23";

// org-1 has two members: alice approved and bob pending. Unless a case edits the state, alice is
// the only member the installer can detect as subject. The session belongs to an admin of org-1
// and is what revocation needs.
Json seed() {
  Json s = Json::object();
  s["region"] = "dev-local";
  s["keys"][KEY] = {{"org", "org-1"}, {"key_id", "0a1b2c3d"}};
  s["keys"][OTHER_KEY] = {{"org", "org-1"}, {"key_id", "99887766"}};
  s["orgs"]["org-1"] = {{"display", "测试团队"},
                        {"approval", "auto"},
                        {"members",
                         {{{"user_id", "alice"}, {"label", "爱丽丝"}, {"status", "approved"}},
                          {{"user_id", "bob"}, {"label", "鲍勃"}, {"status", "pending"}}}}};
  s["claims"][CLAIM_CODE] = KEY;
  s["invites"][INVITE] = {{"org", "org-1"}};
  s["sessions"][SESSION] = {{"user", "admin@org-1"}, {"orgs", {"org-1"}}};
  return s;
}

// code starts at -1, so a CliRun that was never filled in fails every exit-code check.
struct CliRun {
  int code = -1;
  std::string out, err;
  Json result;  // the printed install result, when there is one
};

// The expected lists below are in output order, not sorted. The comparisons therefore check the
// order of the keys as well as their names.
std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> k;
  for (auto it = obj.begin(); it != obj.end(); ++it) k.push_back(it.key());
  return k;
}

class Machine {
 public:
  TempDir dir{"tavro-install"};
  // HOME of the child process. SandboxedRunLeavesTheRealHomeAlone checks it is neither read nor
  // changed.
  fs::path real_home = dir.path / "real";  // HOME of the process
  fs::path home = dir.path / "home";       // --home: the sandbox
  // The installer's state folder inside the sandbox, where identity, snippet and failure log are
  // written.
  fs::path th = home / ".tavro";
  MemoryService service{seed()};
  std::map<std::string, std::string> env;

  // The service starts in the constructor and stops in the destructor, so each Machine has its own
  // service and state for one test or case.
  Machine() {
    fs::create_directories(real_home);
    fs::create_directories(home);
    service.start();
    env = {{"HOME", real_home.string()}, {"TAVRO_BASE_URL", service.base_url()}};
  }
  ~Machine() { service.stop(); }

  // extra overrides the base environment key by key. The run uses dir.path as cwd and a 300 s
  // limit. exe lets a test start the installer under another name.
  CliRun run(std::vector<std::string> args, std::map<std::string, std::string> extra = {},
          const fs::path& exe = installer_exe()) {
    std::map<std::string, std::string> e = env;
    for (auto& [k, v] : extra) e[k] = v;
    auto r = run_program(exe, args, e, dir.path, 300);
    // printed_result extracts the install result from stdout. When no result was printed, the Json
    // is not an object.
    CliRun out{r.exit_code, r.out, r.err, printed_result(r.out)};
    return out;
  }
  // An unattended install without packages of the given agents.
  CliRun install(const std::string& agents, std::vector<std::string> more = {},
              std::map<std::string, std::string> extra = {}) {
    // The run is unattended, installs no packages, does not register autoupdate and makes no card.
    // This keeps runs fast and the service traffic limited to what the test checks.
    std::vector<std::string> args = {"--cli", "--home", home.string(), "--agents", agents,
                                     "--no-packages", "--skip-autoupdate", "--no-card"};
    args.insert(args.end(), more.begin(), more.end());
    return run(args, std::move(extra));
  }
  // Returns the bodies sent to one path, in request order. A body that does not parse becomes
  // null, so the index still matches the request count.
  std::vector<Json> bodies(const std::string& path) const {
    std::vector<Json> out;
    for (const auto& r : service.requests())
      if (r.path == path) {
        auto p = tavro::platform::parse_json(r.body);
        out.push_back(p.ok() ? *p.value : Json(nullptr));
      }
    return out;
  }
  // Flattens every recorded request (method, path, body) into one string for substring searches.
  std::string recorded_requests() const {
    std::string all;
    for (const auto& r : service.requests()) all += r.method + " " + r.path + " " + r.body + "\n";
    return all;
  }
};

}  // namespace

// The main job: three agents, real packages from the build's wheels into a venv, and a second
// run that repairs in place.
TEST(Install, FullRunThenRepairInPlace) {
  Machine m;
  fs::path python = tavro::test::packages::fresh_venv(m.dir.path / "venv");
  ASSERT_FALSE(python.empty());
  // The build's own wheels are used, so a real package install happens without network.
  fs::path wheels = build_dir() / "data" / "wheels";
  // User content exists before the install so the test can check it is kept and backed up.
  write_file(m.home / ".codex" / "AGENTS.md", "# 我的规则\n保持简洁。\n");
  write_file(m.home / ".workbuddy" / "mcp.json",
             "{\n  \"mcpServers\": {\n    \"other\": {\"command\": \"x\"}\n  }\n}\n");
  // Kept so the backup file can be compared with the original byte for byte.
  const std::string wb_before = read_file(m.home / ".workbuddy" / "mcp.json");
  std::vector<std::string> args = {"--cli",   "--home",    m.home.string(), "--python",
                                   python.string(), "--wheels", wheels.string(), "--key",
                                   KEY,     "--invite",  INVITE,         "--subject",
                                   "alice", "--device-name", "办公室-台式机", "--no-card"};
  CliRun first = m.run(args);
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  const Json& r = first.result;
  ASSERT_TRUE(r.is_object()) << first.out;
  // Lists the exact top-level keys and their order. Adding, removing or reordering a field in the
  // printed result breaks this.
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{
                            "device_id", "key_fp", "key_len", "key_source", "agents", "subject",
                            "subject_source", "display_name", "display_name_source", "instance",
                            "snippets", "rules", "skipped", "join_scope", "import_history",
                            "share_history", "share_wizard", "autoupdate", "core_sync"}));
  EXPECT_EQ(r["key_fp"], tavro::platform::fingerprint8(KEY));
  EXPECT_EQ(r["key_len"], KEY.size());
  EXPECT_EQ(r["key_source"], "argv");
  // No --agents was given, so all three agents are wired, in this order.
  EXPECT_EQ(keys_of(r["agents"]), (std::vector<std::string>{"workbuddy", "codex", "harness"}));
  for (const char* id : {"workbuddy", "codex", "harness"}) EXPECT_EQ(r["agents"][id]["ok"], true);
  EXPECT_EQ(r["subject"], "alice");
  EXPECT_EQ(r["subject_source"], "argv");
  EXPECT_EQ(r["display_name"], "办公室-台式机");
  EXPECT_EQ(keys_of(r["instance"]),
            (std::vector<std::string>{"local_instance_id", "ontology_id", "instance_serial",
                                      "newly_generated", "enrolled", "enroll_http",
                                      "enroll_reason"}));
  EXPECT_EQ(r["instance"]["newly_generated"], true);
  EXPECT_EQ(r["instance"]["enrolled"], true);
  EXPECT_EQ(r["instance"]["enroll_http"], 200);
  // The device id printed at the top equals the identity's local instance id.
  EXPECT_EQ(r["instance"]["local_instance_id"], r["device_id"]);
  EXPECT_EQ(r["import_history"], "deferred:013");
  EXPECT_EQ(r["rules"].size(), 2u);
  EXPECT_EQ(r["rules"][0]["agent"], "workbuddy");
  // The first run finds an existing mcp.json and reports the path of the backup it made.
  EXPECT_TRUE(r["agents"]["workbuddy"]["config"]["backup"].is_string());
  EXPECT_NE(first.out.find("==== 使用人（P0-1）====\n  主体 = alice\n  来源 = argv\n  设备名 = "
                           "办公室-台式机（来源：argv）\n"),
            std::string::npos);

  // Files: identity 0600, configurations naming the venv's interpreter, blocks at the head.
  EXPECT_EQ(mode_of(m.th / "instance.json"), "600");
  EXPECT_EQ(mode_of(m.th / "harness_integration.py"), "600");
  auto inst = tavro::platform::parse_json(read_file(m.th / "instance.json"));
  ASSERT_TRUE(inst.ok());
  // The identity secret is read from the file so it can be traced into the configuration and the
  // enrolment body.
  const std::string secret = (*inst.value)["secret"];
  EXPECT_EQ(secret.size(), 43u);
  auto mcp = tavro::platform::parse_json(read_file(m.home / ".workbuddy" / "mcp.json"));
  ASSERT_TRUE(mcp.ok());
  const Json& entry = (*mcp.value)["mcpServers"]["tavro"];
  EXPECT_EQ(entry["command"], python.string());
  EXPECT_EQ(entry["env"]["TAVRO_API_KEY"], KEY);
  EXPECT_EQ(entry["env"]["TAVRO_SUBJECT"], "alice");
  // The instance variable joins device id and secret with a colon.
  EXPECT_EQ(entry["env"]["TAVRO_INSTANCE"], r["device_id"].get<std::string>() + ":" + secret);
  // The user's own server entry survives the merge.
  EXPECT_TRUE((*mcp.value)["mcpServers"].contains("other"));
  EXPECT_EQ(read_file(m.home / ".workbuddy" / "mcp.json.tavro.bak"), wb_before);
  const std::string agents_md = read_file(m.home / ".codex" / "AGENTS.md");
  EXPECT_NE(agents_md.find("<!-- TAVRO-RULES:BEGIN v1 -->"), std::string::npos);
  EXPECT_NE(agents_md.find("保持简洁。"), std::string::npos);
  // The system python3's tomllib parses the TOML file, and the tavro server table is printed as
  // JSON so parse_json can check it.
  auto toml = run_program("/usr/bin/python3",
                          {"-c",
                           "import sys,tomllib,json;d=tomllib.load(open(sys.argv[1],'rb'));"
                           "print(json.dumps(d['mcp_servers']['tavro']))",
                           (m.home / ".codex" / "config.toml").string()});
  ASSERT_TRUE(toml.ok()) << toml.err;
  auto codex_entry = tavro::platform::parse_json(toml.out);
  ASSERT_TRUE(codex_entry.ok());
  EXPECT_EQ((*codex_entry.value)["command"], python.string());
  EXPECT_EQ((*codex_entry.value)["env"]["TAVRO_AGENT_ID"], "codex");

  // Enrolment body: the identity fields first, then the optional ones that were not empty.
  auto enrolments = m.bodies("/v1/instance/enroll");
  ASSERT_EQ(enrolments.size(), 1u);
  EXPECT_EQ(keys_of(enrolments[0]),
            (std::vector<std::string>{"ontology_id", "instance_serial", "local_instance_id",
                                      "secret", "subject", "invite_code", "device_id",
                                      "join_scope", "consent_text", "policy_version",
                                      "display_name"}));
  EXPECT_EQ(enrolments[0]["invite_code"], INVITE);
  EXPECT_EQ(enrolments[0]["secret"], secret);

  // Second run: same identity, the backup kept, the invite not spent again.
  CliRun second = m.run(args);
  ASSERT_EQ(second.code, 0) << second.out;
  EXPECT_EQ(second.result["device_id"], r["device_id"]);
  EXPECT_EQ(second.result["instance"]["instance_serial"], r["instance"]["instance_serial"]);
  EXPECT_EQ(second.result["instance"]["newly_generated"], false);
  // No new backup is made on the second run. The first backup still holds the original content, so
  // a repeat install never replaces it with already-wired content.
  EXPECT_TRUE(second.result["agents"]["workbuddy"]["config"]["backup"].is_null());
  EXPECT_EQ(read_file(m.home / ".workbuddy" / "mcp.json.tavro.bak"), wb_before);
  EXPECT_NE(second.out.find("本次**不消费**内置邀请"), std::string::npos);
  enrolments = m.bodies("/v1/instance/enroll");
  ASSERT_EQ(enrolments.size(), 2u);
  // The second enrolment omits invite_code, so an invite is only sent the first time.
  EXPECT_FALSE(enrolments[1].contains("invite_code"));
  EXPECT_EQ(enrolments[1]["secret"], secret);

  // Nothing secret in what was printed or in the records beside the wiring.
  for (const std::string& text :
       {first.out, first.err, second.out, second.err, read_file(m.th / "install_state.json")}) {
    for (const std::string& s : {KEY, INVITE, secret}) EXPECT_EQ(text.find(s), std::string::npos);
  }
}

TEST(Install, StageValuesAndUnknownAgentThroughTheRun) {
  // The stage callback only exists in-process; the console shows no stages.
  Machine m;
  // An unknown agent in the list fails only its own entry. The run still exits 0 and wires the
  // others.
  CliRun r = m.install("workbuddy,cursor,codex", {"--key", KEY});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.result["agents"]["cursor"], Json({{"ok", false}, {"error", "未知 Agent：cursor"}}));
  EXPECT_NE(r.out.find("❌ cursor 接线失败：未知 Agent：cursor"), std::string::npos);
  EXPECT_EQ(r.result["agents"]["codex"]["ok"], true);
  // The harness snippet is only written when harness is among the selected agents.
  EXPECT_FALSE(fs::exists(m.th / "harness_integration.py"));  // not selected
}

TEST(Install, ClaimCodeInTheFileName) {
  Machine m;
  fs::path link = m.dir.path / ("install_tavro_" + CLAIM_CODE + ".exe");
  // A symbolic link gives the installer a name with the claim code. The service maps that code to
  // KEY.
  fs::create_symlink(installer_exe(), link);
  CliRun r = m.run({"--cli", "--home", m.home.string(), "--agents", "codex", "--no-packages",
                 "--skip-autoupdate", "--no-card"},
                {}, link);
  ASSERT_EQ(r.code, 0) << r.out;
  // The key from the claim code is reported as argv. The code itself and the word for it never
  // appear in output.
  EXPECT_EQ(r.result["key_source"], "argv");
  EXPECT_EQ(r.result["key_fp"], tavro::platform::fingerprint8(KEY));
  EXPECT_EQ(r.out.find("兑换码"), std::string::npos);
  EXPECT_EQ(r.out.find(CLAIM_CODE), std::string::npos);
}

TEST(Install, NoKeyStopsEarlyAndAWiredKeyIsTheFallback) {
  Machine m;
  CliRun none = m.install("codex");
  EXPECT_EQ(none.code, 1);
  EXPECT_NE(none.out.find("没有拿到团队 Key，无法接线。"), std::string::npos);
  // Without a key the run stops before creating any device state.
  EXPECT_FALSE(fs::exists(m.th / "device.json"));

  // An existing workbuddy configuration holding a key is enough for a later codex install. The
  // reported source names that configuration.
  write_file(m.home / ".workbuddy" / "mcp.json",
             Json{{"mcpServers",
                   {{"tavro", {{"command", "py"}, {"env", {{"TAVRO_API_KEY", KEY}}}}}}}}
                 .dump());
  CliRun fallback = m.install("codex");
  ASSERT_EQ(fallback.code, 0) << fallback.out;
  EXPECT_EQ(fallback.result["key_source"], "config:workbuddy");
}

TEST(Install, SubjectFromEveryRuleAndInvalidValues) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::function<void(Json&)> seed_change;
    std::string subject, source;
  };
  // Each case is one rule for choosing the subject: the option, the environment (trimmed of
  // spaces), a single approved member, or a default among several approved members. With several
  // approved members and no default, the subject stays empty.
  std::vector<Case> cases = {
      {"argv", {"--subject", "carol.x"}, {}, nullptr, "carol.x", "argv"},
      {"environment", {}, {{"TAVRO_SUBJECT", " dave "}}, nullptr, "dave", "env:TAVRO_SUBJECT"},
      {"one approved member", {}, {}, nullptr, "alice", "detected:org-1"},
      {"several with a default",
       {},
       {},
       [](Json& s) {
         // bob becomes approved, so two approved members exist and detection needs the key's
         // default_subject to choose.
         s["orgs"]["org-1"]["members"][1]["status"] = "approved";
         s["keys"][KEY]["default_subject"] = "bob";
       },
       "bob", "detected:org-1"},
      {"several without a default",
       {},
       {},
       [](Json& s) { s["orgs"]["org-1"]["members"][1]["status"] = "approved"; },
       "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    // State is edited before the run so the installer sees the changed member list.
    if (c.seed_change) m.service.edit_state(c.seed_change);
    std::vector<std::string> args = {"--key", KEY};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CliRun r = m.install("codex", args, c.env);
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.result["subject"], c.subject);
    EXPECT_EQ(r.result["subject_source"], c.source);
    // An empty subject does not fail the run. The warning gives the count of approved members,
    // which is 2 here.
    if (c.subject.empty()) {
      EXPECT_NE(r.out.find("  ⚠ 未能确定本机使用人（本次将不声明使用人）：本组织有 2 位使用人"),
                std::string::npos);
    }
  }

  // These break the rule of 2–64 characters from letters, digits and ._- in turn: too short, too
  // long (65), containing a space, and Chinese characters.
  for (const std::string& bad :
       std::vector<std::string>{"a", std::string(65, 'x'), "有 空格", "张三"}) {
    Machine m;
    CliRun r = m.install("codex", {"--key", KEY, "--subject", bad});
    EXPECT_EQ(r.code, 1);
    // A long value is a long token: the failure line hides it like a key.
    const std::string shown = bad.size() >= 20 ? "<REDACTED:long-token>" : bad;
    EXPECT_NE(r.out.find("InstallError: 使用人编号非法：'" + shown +
                         "'（只能用 2–64 位字母/数字/._-）。中文名请点「从成员表选择」由安装器换成"
                         "编号，或在管理后台给成员设置显示名。"),
              std::string::npos)
        << r.out;
  }
  Machine m;
  // 64 is the upper bound and is accepted. The one-character value from the environment fails too,
  // so environment values are validated like argv.
  EXPECT_EQ(m.install("codex", {"--key", KEY, "--subject", std::string(64, 'x')}).code, 0);
  EXPECT_EQ(m.install("codex", {"--key", KEY}, {{"TAVRO_SUBJECT", "x"}}).code, 1);
}

TEST(Install, EnrolmentFailuresNeverStopTheRun) {
  struct Case {
    const char* name;
    Fault fault;
    bool service_down;
    int http;
    std::string reason_part;
  };
  // Each case gives the HTTP status the result must report. 0 stands for no usable HTTP answer: a
  // body that is not JSON, or no connection at all.
  std::vector<Case> cases = {
      {"refused", Fault{403}, false, 403, ""},
      {"server error", Fault{500}, false, 500, ""},
      {"garbage", Fault{0, 0, true}, false, 0, "JSONDecodeError"},
      {"service down", Fault{}, true, 0, "ConnectionError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    std::map<std::string, std::string> extra;
    // Port 9 on loopback gives a connection failure instead of an HTTP answer.
    if (c.service_down)
      extra["TAVRO_BASE_URL"] = "http://127.0.0.1:9";
    else
      m.service.set_fault("POST", "/v1/instance/enroll", c.fault);
    // Enrolment failing in any of these ways still ends in exit 0 with the agent wired. Only the
    // instance part reports it.
    CliRun r = m.install("codex", {"--key", KEY, "--subject", "alice"}, extra);
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.result["instance"]["enrolled"], false);
    EXPECT_EQ(r.result["instance"]["enroll_http"], c.http);
    EXPECT_NE(r.out.find("  ⚠️ 实例身份登记失败（HTTP " + std::to_string(c.http) +
                         "）—— 装机继续，但本机**尚未**取得设备授权。开 `TAVRO_REQUIRE_INSTANCE` "
                         "后这台会被拒。"),
              std::string::npos);
    EXPECT_NE(r.out.find("     原因："), std::string::npos);
    if (!c.reason_part.empty()) {
      EXPECT_NE(r.result["instance"]["enroll_reason"].get<std::string>().find(c.reason_part),
                std::string::npos);
    }
    EXPECT_EQ(r.result["agents"]["codex"]["ok"], true);
  }
}

TEST(Install, UserFilesOfOtherAgentsAndBrokenConfigs) {
  Machine m;
  // Unparsable JSON. The installer must fail this agent without rewriting the file or making a
  // backup of it.
  write_file(m.home / ".workbuddy" / "mcp.json", "{ \"mcpServers\": { broken");
  write_file(m.home / ".workbuddy" / "MEMORY.md", "# 记忆\n");
  write_file(m.home / ".codex" / "AGENTS.md", "keep me\n");
  const std::string broken = read_file(m.home / ".workbuddy" / "mcp.json");
  CliRun r = m.install("workbuddy,harness", {"--key", KEY});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.result["agents"]["workbuddy"]["ok"], false);
  EXPECT_EQ(r.result["agents"]["harness"]["ok"], true);
  EXPECT_EQ(read_file(m.home / ".workbuddy" / "mcp.json"), broken);
  EXPECT_FALSE(fs::exists(m.home / ".workbuddy" / "mcp.json.tavro.bak"));
  EXPECT_EQ(read_file(m.home / ".workbuddy" / "MEMORY.md"), "# 记忆\n");
  // Files of an agent that was not selected stay as they were, and no configuration is created for
  // it.
  EXPECT_EQ(read_file(m.home / ".codex" / "AGENTS.md"), "keep me\n");  // codex not selected
  EXPECT_FALSE(fs::exists(m.home / ".codex" / "config.toml"));
}

TEST(Install, LocalOnlyNeedsNoKeyNorService) {
  Machine m;
  // local_only works without a key and with an unreachable service. Unknown agents get the
  // not-wired path string instead of an error.
  CliRun r = m.install("codex,cursor", {"--join-scope", "local_only"},
                    {{"TAVRO_BASE_URL", "http://127.0.0.1:9"}});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.result["key_source"], "local-only");
  EXPECT_TRUE(r.result["instance"]["enroll_http"].is_null());
  EXPECT_EQ(r.result["agents"]["cursor"]["config"]["path"], "(仅本机：未接线)");
  EXPECT_TRUE(r.result["agents"]["cursor"]["rules"].is_null());
  // Only the local device file is written. No instance identity is created, since there is no
  // enrolment.
  EXPECT_TRUE(fs::exists(m.th / "device.json"));
  EXPECT_FALSE(fs::exists(m.th / "instance.json"));
  // Even codex gets no folder in local-only mode.
  EXPECT_FALSE(fs::exists(m.home / ".codex"));
}

TEST(Uninstall, RestoresInstructionFilesAndRunsTwice) {
  Machine m;
  write_file(m.home / ".codex" / "AGENTS.md", "# mine\n");
  write_file(m.home / ".codex" / "config.toml", "model = \"x\"\n\n[other]\na = 1\n");
  write_file(m.home / ".workbuddy" / "MEMORY.md", "记住我\n");
  ASSERT_EQ(m.install("workbuddy,codex,harness", {"--key", KEY}).code, 0);
  // Uninstall runs twice. The second round must succeed on already-clean files and report no_block
  // instead of removed.
  for (int round = 0; round < 2; ++round) {
    CliRun u = m.run({"--uninstall", "--home", m.home.string()});
    ASSERT_EQ(u.code, 0) << u.out;
    EXPECT_EQ(read_file(m.home / ".codex" / "AGENTS.md"), "# mine\n");
    EXPECT_EQ(read_file(m.home / ".workbuddy" / "MEMORY.md"), "记住我\n");
    // The user's own configuration content comes back exactly, including the blank line and the
    // other table.
    EXPECT_EQ(read_file(m.home / ".codex" / "config.toml"), "model = \"x\"\n\n[other]\na = 1\n");
    EXPECT_FALSE(fs::exists(m.th / "harness_integration.py"));
    EXPECT_NE(u.out.find(round == 0 ? "✅ CodeX：已移出配置项，规则块 removed"
                                    : "✅ CodeX：已移出配置项，规则块 no_block"),
              std::string::npos)
        << u.out;
    EXPECT_NE(u.out.find("✅ 自动更新：已移除计划任务与更新脚本（再次安装会重新注册）"),
              std::string::npos);
  }
  // Uninstall keeps the instance identity, so a later install reuses it.
  EXPECT_TRUE(fs::exists(m.th / "instance.json"));  // identity stays
}

TEST(StatusCheck, OutcomesAndExitCodes) {
  Machine m;
  // Nothing wired.
  CliRun none = m.run({"--check-status", "--home", m.home.string()});
  // Exit 3 means nothing is wired yet. The message tells the user to run the installer without
  // --check-status.
  EXPECT_EQ(none.code, 3);
  EXPECT_NE(none.out.find("  这台电脑还没有接入任何 AI 软件 —— 请先安装。\n  运行本安装器（不加 "
                          "--check-status）即可完成接线。"),
            std::string::npos);

  ASSERT_EQ(m.install("workbuddy,codex", {"--key", KEY, "--subject", "alice"}).code, 0);
  CliRun ok = m.run({"--check-status", "--home", m.home.string()});
  EXPECT_EQ(ok.code, 0) << ok.out;
  // Two agents are wired and both are approved through alice.
  EXPECT_NE(ok.out.find("  结论：✅ 全部就绪（2 个 Agent）"), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find("  ✅ 已批准      workbuddy    key=" + tavro::platform::fingerprint8(KEY) +
                        "  主体=alice  org=测试团队  role=member"),
            std::string::npos)
      << ok.out;

  // One agent's status answer broken: unknown, exit 1.
  m.service.set_fault("GET", "/v1/member/status", Fault{0, 0, true, 1});
  CliRun broken = m.run({"--check-status", "--home", m.home.string()});
  // A status answer that cannot be used makes the conclusion unknown and the exit code 1.
  EXPECT_EQ(broken.code, 1);
  EXPECT_NE(broken.out.find("无法连接服务（"), std::string::npos);
  EXPECT_NE(broken.out.find("  结论：？ 状态未知（请检查网络或联系管理员）"), std::string::npos);

  // Pending and rejected members: the pending summary, exit 0.
  m.service.edit_state([](Json& s) {
    // erin is added as rejected. The two installs below wire workbuddy as pending bob and codex as
    // rejected erin.
    s["orgs"]["org-1"]["members"].push_back(
        {{"user_id", "erin"}, {"label", ""}, {"status", "rejected"}});
  });
  ASSERT_EQ(m.install("workbuddy", {"--key", KEY, "--subject", "bob"}).code, 0);
  ASSERT_EQ(m.install("codex", {"--key", KEY, "--subject", "erin"}).code, 0);
  CliRun mixed = m.run({"--check-status", "--home", m.home.string()});
  // Pending outranks rejected in the conclusion, and the run still exits 0.
  EXPECT_EQ(mixed.code, 0);
  EXPECT_NE(mixed.out.find("  结论：⏳ 有 Agent 正在等待管理员审批"), std::string::npos) << mixed.out;
  EXPECT_NE(mixed.out.find("✖ 已被拒绝"), std::string::npos);
}

TEST(RevokeKey, WordingCases) {
  Machine m;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int code;
    std::string out;
  };
  // Each case pairs arguments and environment with the expected exit code and a fragment of the
  // output. A ".." ref is treated like a missing argument. The team key given as the session is
  // refused by the service with 401. The prefix "tk-team" matches both keys of org-1.
  std::vector<Case> cases = {
      {"missing org", {"--revoke-key", "0a1b2c3d", "--session", SESSION}, {}, 1,
       "✖ 作废失败（HTTP — · missing_args）：需要 org_id 与 ref（key_id 或明文前缀）\n"},
      {"dot segment", {"--revoke-key", "..", "--org-id", "org-1", "--session", SESSION}, {}, 1,
       "missing_args"},
      {"no session", {"--revoke-key", "0a1b2c3d", "--org-id", "org-1"}, {}, 1,
       "⚠️ 无法作废：缺少账号会话凭据。\n   该端点需要账号会话凭据"},
      {"ambiguous prefix", {"--revoke-key", "tk-team", "--org-id", "org-1"},
       {{"TAVRO_SESSION", SESSION}}, 1,
       "⚠️ 该 ref 在本 org 内**撞号**（多把 Key 同前缀）—— 未作任何改动。\n   服务端回吐的候选："},
      {"team key refused", {"--revoke-key", "0a1b2c3d", "--org-id", "org-1", "--session", KEY},
       {}, 1, "✖ 作废失败（HTTP 401 · http_error）"},
      {"revoked", {"--revoke-key", "99887766", "--org-id", "org-1", "--session", SESSION}, {}, 0,
       "✅ 已作废 Key（ref=99887766）· HTTP "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = m.service.requests().size();
    CliRun r = m.run(c.args, c.env);
    EXPECT_EQ(r.code, c.code);
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    // The session must never be echoed. Revocation also prints no version banner.
    EXPECT_EQ(r.out.find(SESSION), std::string::npos);
    EXPECT_EQ(r.out.find("安装器版本"), std::string::npos);
    // These three cases are rejected before any request, so the service's request count stays
    // where it was.
    if (std::string(c.name) == "missing org" || std::string(c.name) == "no session" ||
        std::string(c.name) == "dot segment") {
      EXPECT_EQ(m.service.requests().size(), before);
    }
  }
}

TEST(Install, TwoRunsAtOnceOnOneHome) {
  Machine m;
  // A fault is set on enrolment before the first run starts.
  m.service.set_fault("POST", "/v1/instance/enroll", Fault{0, 1500, false, 1});
  std::vector<std::string> args = {"--cli",         "--home",   m.home.string(), "--agents",
                                   "codex",         "--key",    KEY,             "--no-packages",
                                   "--skip-autoupdate", "--no-card"};
  CliRun a, b;
  std::thread first([&] { a = m.run(args); });
  // The second run starts 400 ms after the first, while the first still holds the home. It must
  // exit 1 with the busy message.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  b = m.run(args);
  first.join();
  EXPECT_EQ(a.code, 0) << a.out;
  EXPECT_EQ(b.code, 1);
  EXPECT_NE(b.out.find("另一个 Tavro 安装器正在这台电脑上运行"), std::string::npos) << b.out;
  // Only the finishing run enrolled.
  EXPECT_EQ(m.bodies("/v1/instance/enroll").size(), 1u);
  auto inst = tavro::platform::parse_json(read_file(m.th / "instance.json"));
  ASSERT_TRUE(inst.ok());
  // The secret in the codex configuration matches instance.json, so the identity was written once
  // and stays consistent.
  EXPECT_NE(read_file(m.home / ".codex" / "config.toml").find((*inst.value)["secret"].get<std::string>()),
            std::string::npos);
}

// --home is a sandbox: the real home's agent files are neither read into an upload nor changed.
TEST(Install, SandboxedRunLeavesTheRealHomeAlone) {
  Machine m;
  fs::path python = tavro::test::packages::fresh_venv(m.dir.path / "venv");
  ASSERT_FALSE(python.empty());
  write_file(m.real_home / ".workbuddy" / "IDENTITY.md", "REALHOME-PRIVATE-IDENTITY\n");
  write_file(m.real_home / ".codex" / "config.toml", "model = \"real\"\n");
  // A snapshot of every file under the real home, compared after the run.
  std::string before = read_tree(m.real_home);
  write_file(m.home / ".workbuddy" / "IDENTITY.md", "# 沙盒身份\n");
  CliRun r = m.run({"--cli", "--home", m.home.string(), "--agents", "workbuddy,codex", "--python",
                 python.string(), "--wheels", (build_dir() / "data" / "wheels").string(),
                 "--key", KEY, "--no-card"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(read_tree(m.real_home), before);
  EXPECT_FALSE(fs::exists(m.real_home / ".tavro"));
  // Only the sandbox's identity text reaches the service. Files under the real home are never read
  // into an upload.
  EXPECT_EQ(m.recorded_requests().find("REALHOME-PRIVATE-IDENTITY"), std::string::npos);
  EXPECT_NE(m.recorded_requests().find("沙盒身份"), std::string::npos);
}

// Failure paths keep secrets out of the console and the failure log too.
TEST(Security, SecretsOnlyWhereTheDesignPutsThem) {
  Machine m;
  std::map<std::string, std::string> env = {{"TAVRO_INSTANCE_SECRET", INSTANCE_SECRET},
                                            {"TAVRO_SESSION", SESSION}};
  // A first run creates the identity; the environment secret counts only for an existing one.
  ASSERT_EQ(m.install("workbuddy,codex,harness", {"--key", KEY, "--invite", INVITE}).code, 0);
  std::vector<CliRun> runs;
  // Its codex configuration must hold INSTANCE_SECRET (checked below), which shows the environment
  // secret replaced the stored one for the existing identity.
  runs.push_back(m.install("workbuddy,codex,harness", {"--key", KEY, "--invite", INVITE}, env));
  // Enrolment fails from here on, so the following runs go through the failure paths.
  m.service.set_fault("POST", "/v1/instance/enroll", Fault{500});
  runs.push_back(m.install("workbuddy,codex", {"--key", KEY}, env));
  runs.push_back(m.install("codex", {"--key", KEY, "--subject", "bad subject"}, env));
  runs.push_back(m.run({"--revoke-key", "x", "--org-id", "org-1"}, env));
  runs.push_back(m.run({"--check-status", "--home", m.home.string()}, env));
  // No --cli, so it takes the windowed path. TAVRO_HOME puts its failure record into the sandbox
  // log read below.
  runs.push_back(m.run({"--key", KEY, "--invite", INVITE, "--session", SESSION},
                       {{"TAVRO_HOME", m.th.string()}}));
  std::string printed;
  for (const auto& r : runs) printed += r.out + r.err;
  std::string log = read_file(m.th / "install_failure.log");
  // A non-empty log shows the failure runs wrote records, so the absence checks below actually
  // search something.
  EXPECT_FALSE(log.empty());
  for (const std::string& s : {KEY, INSTANCE_SECRET, INVITE, SESSION}) {
    EXPECT_EQ(printed.find(s), std::string::npos) << s;
    EXPECT_EQ(log.find(s), std::string::npos) << s;
  }
  // The key is where the design puts it: the agents' configurations and the snippet.
  EXPECT_NE(read_file(m.home / ".codex" / "config.toml").find(INSTANCE_SECRET), std::string::npos);
  EXPECT_NE(read_file(m.th / "harness_integration.py").find(KEY), std::string::npos);
  // What the service was sent carries the secrets only in the enrolment body.
  for (const auto& req : m.service.requests()) {
    if (req.path == "/v1/instance/enroll") continue;
    for (const std::string& s : {KEY, INSTANCE_SECRET, INVITE, SESSION})
      EXPECT_EQ(req.body.find(s), std::string::npos) << req.path;
  }
}

// The start check starts each wired server from its host's file, as the host would.
TEST(SelfTest, EveryFailureKindHasItsLine) {
  Machine m;
  // Nothing wired yet.
  CliRun none = m.run({"--self-test", "--home", m.home.string()});
  // With nothing wired, the start check exits 3, the same code as the status check.
  EXPECT_EQ(none.code, 3) << none.out;

  fs::path python = tavro::test::packages::fresh_venv(m.dir.path / "venv");
  ASSERT_FALSE(python.empty());
  CliRun installed = m.run({"--cli", "--home", m.home.string(), "--python", python.string(),
                            "--wheels", (build_dir() / "data" / "wheels").string(), "--key", KEY,
                            "--subject", "alice", "--skip-autoupdate", "--no-card"});
  ASSERT_EQ(installed.code, 0) << installed.out << installed.err;
  const std::string fp = tavro::platform::fingerprint8(KEY);
  // Each call passes OTHER_KEY as the installer's own TAVRO_API_KEY and prints how long it took.
  // Output must hold neither key.
  auto self_test = [&](std::map<std::string, std::string> extra = {}) {
    // The installer's own TAVRO_* must not reach the servers: a wrong key here changes nothing.
    extra.emplace("TAVRO_API_KEY", OTHER_KEY);
    auto t0 = std::chrono::steady_clock::now();
    CliRun r = m.run({"--self-test", "--home", m.home.string()}, extra);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - t0)
                  .count();
    std::cout << "[ self-test took " << ms << " ms ]\n";
    for (const std::string& s : {KEY, OTHER_KEY}) EXPECT_EQ(r.out.find(s), std::string::npos);
    return r;
  };

  CliRun ok = self_test();
  EXPECT_EQ(ok.code, 0) << ok.out;
  for (const char* name : {"✅ WorkBuddy：", "✅ CodeX：", "✅ DeepSeek Harness："})
    EXPECT_NE(ok.out.find(name), std::string::npos) << name << "\n" << ok.out;
  EXPECT_NE(ok.out.find("Key（指纹 " + fp + "）已被"), std::string::npos);

  // The servers come from the files: a moved interpreter fails that agent alone.
  const fs::path toml = m.home / ".codex" / "config.toml";
  const std::string toml_text = read_file(toml);
  std::string moved = toml_text;
  // Replaces the first occurrence of the interpreter path in the codex TOML, so only codex points
  // to a missing interpreter.
  moved.replace(moved.find(python.string()), python.string().size(), "/nonexistent/python3");
  write_file(toml, moved);
  CliRun gone = self_test();
  EXPECT_EQ(gone.code, 1);
  EXPECT_NE(gone.out.find("❌ CodeX：解释器不存在或无法启动：/nonexistent/python3"),
            std::string::npos)
      << gone.out;
  EXPECT_NE(gone.out.find("✅ WorkBuddy："), std::string::npos);
  // The TOML is restored so the next step starts from the working configuration.
  write_file(toml, toml_text);

  // A server that never answers the handshake is stopped after the time-out.
  fs::path mute = m.dir.path / "mute-server";
  // A script that never answers MCP. The start check must give up after 10 s and stop it.
  write_file(mute, "#!/bin/sh\nexec sleep 300\n");
  fs::permissions(mute, fs::perms::owner_all);
  std::string muted = toml_text;
  muted.replace(muted.find(python.string()), python.string().size(), mute.string());
  write_file(toml, muted);
  CliRun silent = self_test();
  EXPECT_EQ(silent.code, 1);
  EXPECT_NE(silent.out.find("❌ CodeX：服务进程 10 秒内没有完成 MCP 握手"), std::string::npos)
      << silent.out;
  // pgrep exits 1 when no process matches. This shows the silent server was not left running.
  auto left = run_program("/usr/bin/pgrep", {"-f", mute.string()});
  EXPECT_EQ(left.exit_code, 1) << "left behind: " << left.out;
  write_file(toml, toml_text);

  // The key revoked at the service: refused with its fingerprint.
  m.service.edit_state([](Json& s) { s["keys"][KEY]["revoked"] = true; });
  CliRun refused = self_test();
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.out.find("记忆服务拒绝了这把 Key（指纹 " + fp + "，HTTP 401）"),
            std::string::npos)
      << refused.out;
  // The flag is removed so the following steps see the key as valid again.
  m.service.edit_state([](Json& s) { s["keys"][KEY].erase("revoked"); });

  // The package taken out of the venv.
  auto removed = run_program(python, {"-m", "pip", "uninstall", "-y", "tavro-mcp"});
  ASSERT_TRUE(removed.ok()) << removed.err;
  CliRun broken = self_test();
  EXPECT_EQ(broken.code, 1);
  EXPECT_NE(broken.out.find("❌ WorkBuddy：运行包导入不了"), std::string::npos) << broken.out;
  EXPECT_NE(broken.out.find("-m pip install --force-reinstall tavro-mcp tavro"), std::string::npos);

  // The service down.
  m.service.stop();
  CliRun down = self_test();
  EXPECT_EQ(down.code, 1);
  EXPECT_NE(down.out.find("❌ DeepSeek Harness：连不上记忆服务"), std::string::npos) << down.out;
}
