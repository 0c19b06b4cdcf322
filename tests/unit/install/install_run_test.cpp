// The install run in-process: what only a caller of install() sees (stage reports, the
// confirmation callback), and the progress rule.
#include <gtest/gtest.h>

#include <thread>

#include "installer_gui/errors.hpp"
#include "installer_gui/identity.hpp"
#include "installer_gui/install.hpp"
#include "installer_gui/service_client.hpp"
#include "installer_gui/sharing.hpp"
#include "platform/os.hpp"
#include "tests/support/support.hpp"
#include "tools/memory_service/service.hpp"

using namespace tavro::installer;
using tavro::platform::Json;
using tavro::test::TempDir;

namespace {

// Team key seeded into the service for organisation o and passed to every install run.
const std::string KEY = "tk-unit-install-key-000111";

// Gives each test its own running MemoryService, temporary directory and install targets, and
// records every stage report and log line; HOME points into the directory so nothing reaches the
// real home.
struct InstallHarness {
  TempDir dir{"tavro-install-unit"};
  tavro::memsvc::MemoryService service{Json{{"keys", {{KEY, {{"org", "o"}}}}}}};
  Targets t;
  std::vector<std::pair<int, std::string>> stages;
  std::vector<std::string> log;
  InstallHarness() {
    service.start();
    tavro::platform::set_env("TAVRO_BASE_URL", service.base_url());
    tavro::platform::set_env("HOME", (dir.path / "real").string());
    // reload_base_url runs after the variable is set so the client uses this service; the
    // destructor reloads again after unsetting it so later tests do not reach a stopped service.
    reload_base_url();
    t = make_targets((dir.path / "home").string());
  }
  ~InstallHarness() {
    service.stop();
    tavro::platform::unset_env("TAVRO_BASE_URL");
    reload_base_url();
  }
  InstallOptions options() {
    InstallOptions o;
    o.key = KEY;
    o.with_packages = false;
    o.detect = false;
    o.on_stage = [this](int pct, const std::string& text) { stages.emplace_back(pct, text); };
    o.log = [this](const std::string& line) { log.push_back(line); };
    return o;
  }
  // Percentages of per-agent stage texts reported after the finishing-stage text; seen changes
  // only after the check, so the marker itself never counts.
  std::vector<int> after_finishing() const {
    std::vector<int> out;
    bool seen = false;
    for (const auto& [pct, text] : stages) {
      if (seen && text.rfind("已接好：", 0) == 0) out.push_back(pct);
      seen = seen || text == "收尾";
    }
    return out;
  }
};

}  // namespace

// Finished runs show 100 at any percentage; unfinished ones are truncated, held at 96 at most and
// 0 at least.
TEST(BarState, NeverFullUnlessDone) {
  struct Case {
    bool ok;
    double pct;
    int shown;
  } cases[] = {{true, 3, 100}, {false, 100, 96}, {false, 96.9, 96}, {false, 83.7, 83},
               {false, -5, 0}, {false, 0, 0}};
  for (const auto& c : cases) EXPECT_EQ(bar_state(c.ok, c.pct), c.shown) << c.pct;
  // The test fails if the exception thrown by the display callback escapes _emit_stage.
  _emit_stage([](int, const std::string&) { throw std::runtime_error("display gone"); }, 50, "x");
}

TEST(InstallRun, StageValuesPerAgentFollowTheSelection) {
  struct Case {
    std::vector<std::string> agents;
    std::vector<int> values;
  } cases[] = {
      {{"workbuddy", "codex"}, {83, 96}},
      {{"workbuddy", "cursor", "harness"}, {78, 87, 96}},
      {{"codex"}, {96}},
      {{}, {}},
  };
  // A fresh harness per case; the expected numbers step evenly up to 96, so two agents give 83 and
  // 96 and three give 78, 87 and 96.
  for (const auto& c : cases) {
    InstallHarness r;
    Json result = install(r.t, c.agents, r.options());
    EXPECT_EQ(r.after_finishing(), c.values);
    // 98 and 99 are reported through the cap: the bar is full only after a finished run.
    EXPECT_EQ(r.stages.back(), std::make_pair(96, std::string("正在读取这台电脑的使用情况…")));
    if (c.agents.size() == 3) {
      EXPECT_EQ(r.stages[r.stages.size() - 4].second, "已接好：cursor");  // failed, still reported
      EXPECT_EQ(result["agents"]["cursor"]["ok"], false);
    }
    for (const auto& [pct, text] : r.stages) EXPECT_LE(pct, BAR_FAIL_CAP) << text;
  }
}

TEST(InstallRun, ShareConsentIsCheckedBeforeAnythingIsSent) {
  InstallHarness r;
  InstallOptions o = r.options();
  o.join_scope = "join_with_history";
  try {
    install(r.t, {"codex"}, o);
    FAIL() << "no error";
  } catch (const InstallError& e) {
    EXPECT_EQ(std::string(e.what()), SHARE_CONSENT_ERROR);
  }
  // Nothing reached the service and no device file exists, so consent is checked before any
  // request.
  EXPECT_TRUE(r.service.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(r.t.device_file()));

  // A confirmation callback counts as consent; answering no sends nothing to the pool. (An
  // interpreter without the runtime packages: nothing to preview, quickly.)
  o.py = "/usr/bin/python3";
  bool asked = false;
  o.on_confirm = [&](const Json&) {
    asked = true;
    return false;
  };
  // Answering no lets the run complete, but no batch ingest request may appear.
  Json result = install(r.t, {"codex"}, o);
  for (const auto& req : r.service.requests()) EXPECT_NE(req.path, "/v1/ingest/batch");
  EXPECT_TRUE(result.contains("share_history_declined") || result.contains("share_empty"));
  (void)asked;
}

// Two runs creating the device identifier at the same moment agree on one.
TEST(Identity, ConcurrentFirstDeviceIdsAgree) {
  // Twenty rounds in fresh directories give the threads repeated chances to race on first
  // creation; the third call checks the stored id matches.
  for (int round = 0; round < 20; ++round) {
    TempDir dir{"tavro-device"};
    Targets t = make_targets(dir.path.string());
    std::string a, b;
    std::thread first([&] { a = ensure_device_id(t); });
    std::thread second([&] { b = ensure_device_id(t); });
    first.join();
    second.join();
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, ensure_device_id(t));
  }
}
