/*
 * Tests installer::share_stage, import_core_files and install against the in-process service.
 * share_stage reads the workbuddy items and offers a preview through on_confirm. It then sends the
 * items in batches to /v1/ingest/batch and writes one ledger entry, reporting progress through
 * on_stage and lines through the log. The tests cover failed batches, persona items that stay
 * home, an empty preview, two concurrent core-file imports, and an install run that needs consent
 * before anything leaves. Each case resets the service, ledger and log it reads.
 */
#include <gtest/gtest.h>

#include <thread>

#include "installer_gui/errors.hpp"
#include "installer_gui/sharing.hpp"
#include "tests/unit/sharing/fixture.hpp"

namespace tavro::test::sharing {
namespace {

using installer::ShareStageInput;

// The completion line appears exactly when something was inserted; the first test compares its
// presence with inserted > 0.
const std::string DONE_PREFIX = "  ✅ 上交完成：";

class ShareStageTest : public SharingTest {
 protected:
  // Collects every (percent, text) pair that share_stage reports; a declined share leaves only the
  // scanning stage.
  std::vector<std::pair<int, std::string>> stages;

  void SetUp() override {
    SharingTest::SetUp();
    // Written once per test so the enumeration script finds its adapters in the Tavro home.
    install_stand_in_adapters();
  }

  // An empty confirm is the "no callback" case: share_stage then goes ahead without asking, as the
  // second loop of the confirmation test shows.
  ShareStageInput input(installer::ConfirmFn confirm = {}) {
    ShareStageInput in;
    in.targets = &targets;
    in.agents = {"workbuddy", "harness"};
    in.python = PYTHON3;
    in.key = KEY;
    in.subject = "alice";
    in.device_id = "dev-1";
    // The header is "id:secret"; the service keeps only "inst-1" as the stored instance, and the
    // secret must never appear in the log.
    in.instance_header = "inst-1:" + INSTANCE_SECRET;
    in.on_confirm = std::move(confirm);
    in.on_stage = [this](int pct, const std::string& text) { stages.emplace_back(pct, text); };
    in.log = logger();
    return in;
  }

  // Lets the first batch through, slowly, and answers the second with 500.
  std::thread fail_second_batch() {
    // The first fault delays one answer, which gives the helper thread time to swap in the 500
    // before the second batch arrives.
    service->set_fault("POST", "/v1/ingest/batch", memsvc::Fault{0, 1500, false, 1});
    return std::thread([this] {
      // The helper polls every millisecond, at most 3000 times (about three seconds), until the
      // first batch is recorded. It then sets the 500 whether or not the batch arrived.
      for (int i = 0; i < 3000 && requests_to("/v1/ingest/batch").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      service->set_fault("POST", "/v1/ingest/batch", memsvc::Fault{500, 0, false, 1});
    });
  }
};

// With 120 items and batches of fifty (50, 50, 20), each expected count follows. A failed second
// batch leaves 120 − 50 = 70. Three 503s leave 0. Two answers that are not JSON spoil batches 1
// and 2, so only the last 20 land.
TEST_F(ShareStageTest, FailedBatchesAreCountedAndTheRestStillGoOut) {
  struct Case {
    const char* name;
    std::function<std::thread()> arrange;
    long long inserted;
    int failed;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"all answered", [] { return std::thread(); }, 120, 0, {}},
      {"500 on the second batch",
       [this] { return fail_second_batch(); },
       70,
       1,
       {"  ⚠ 第 2 批上交失败 HTTP 500（继续其余批次）"}},
      {"every batch refused",
       [this] {
         service->set_fault("POST", "/v1/ingest/batch", memsvc::Fault{503});
         return std::thread();
       },
       0,
       3,
       {"  ⚠ 第 1 批上交失败 HTTP 503（继续其余批次）",
        "  ⚠ 第 2 批上交失败 HTTP 503（继续其余批次）",
        "  ⚠ 第 3 批上交失败 HTTP 503（继续其余批次）"}},
      {"answers that are not JSON",
       [this] {
         service->set_fault("POST", "/v1/ingest/batch", memsvc::Fault{200, 0, true, 2});
         return std::thread();
       },
       20,
       2,
       {"  ⚠ 第 1 批上交失败：JSONDecodeError（继续其余批次）",
        "  ⚠ 第 2 批上交失败：JSONDecodeError（继续其余批次）"}},
  };
  // Each item text carries the case name, so no case resends texts the service already holds and
  // has its inserts counted as skips.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service->clear_faults();
    service->clear_requests();
    service->edit_state([](Json& s) { s["memories"] = Json::array(); });
    fs::remove(installer::ledger_path(targets));
    log.clear();
    write_items(targets.workbuddy_dir(), memories(120, c.name));

    // The arrange step may return a default thread, which is not joinable; the helper is joined
    // only after share_stage returns, so its fault change overlaps the upload.
    std::thread helper = c.arrange();
    Json result = Json::object();
    installer::share_stage(input(), result);
    if (helper.joinable()) helper.join();

    // Three requests go out in every case, because a failed batch is logged and the remaining
    // batches still go out.
    EXPECT_EQ(requests_to("/v1/ingest/batch").size(), 3u);
    const Json& shared = result["shared"];
    EXPECT_EQ(shared["shared"], c.inserted > 0);
    EXPECT_EQ(shared["inserted"], c.inserted);
    EXPECT_EQ(shared["failed_batches"], c.failed);
    // share_error is set whenever any batch failed or nothing was inserted; its text repeats both
    // counts.
    if (c.failed > 0 || c.inserted == 0)
      EXPECT_EQ(result["share_error"], "上交失败：新入 " + std::to_string(c.inserted) +
                                           " 条、失败批 " + std::to_string(c.failed) +
                                           " —— 见日志明细");
    else
      EXPECT_FALSE(result.contains("share_error"));
    std::vector<std::string> warnings;
    for (const auto& line : log)
      if (line.rfind("  ⚠ 第 ", 0) == 0) warnings.push_back(line);
    EXPECT_EQ(warnings, c.warnings);
    EXPECT_EQ(logged_prefix(DONE_PREFIX), c.inserted > 0);
    Json entries = ledger();
    // One ledger entry is written per run even when every batch failed, and it records all 120
    // items offered.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["inserted"], c.inserted);
    EXPECT_EQ(entries[0]["failed_batches"], c.failed);
    EXPECT_EQ(entries[0]["items"], 120);
  }
}

// What the user confirms is what goes out: no identity files, and the tags of the act of
// sharing only after the yes.
TEST_F(ShareStageTest, ConfirmationDecidesAndPersonaStaysHome) {
  // Only the persona item is withheld, so the preview offers 2 items with persona_skipped 1.
  write_items(targets.workbuddy_dir(), {Json{{"text", "我是谁"}, {"kind", "persona"}},
                                        Json{{"text", "部署前先跑测试"}, {"kind", "memory"}},
                                        Json{{"text", "发布流程"}, {"kind", "skill"}}});
  Json asked;
  // answer(yes) builds a confirm callback that stores the preview it was shown in asked and
  // returns yes. It captures asked by reference, which holds because each callback is used only
  // within this test.
  auto answer = [&](bool yes) {
    return [&asked, yes](const Json& preview) {
      asked = preview;
      return yes;
    };
  };

  Json declined = Json::object();
  installer::share_stage(input(answer(false)), declined);
  EXPECT_EQ(declined, Json({{"share_history_declined", true}}));
  EXPECT_EQ(asked["total"], 2);
  EXPECT_EQ(asked["persona_skipped"], 1);
  // The preview shows a blank device_id; the real tags (device, sharer, shared_via) are added only
  // to what is sent after a yes.
  for (const auto& item : asked["items"]) EXPECT_EQ(item["metadata"]["device_id"], "");
  EXPECT_TRUE(service->requests().empty());
  EXPECT_TRUE(ledger().is_null());
  EXPECT_TRUE(
      logged("  ℹ️ "
             "已按你的选择**取消上交**（未上传任何内容；可随时重跑安装器再上交）。"));
  // A decline stops the stage after scanning, so the 88 % scanning report is the only one.
  EXPECT_EQ(stages, (std::vector<std::pair<int, std::string>>{{88, "正在扫描本机历史记忆…"}}));

  Json failing = Json::object();
  // A confirm callback that throws counts as a decline: the result is the same as a no, and
  // nothing is sent.
  installer::share_stage(
      input([](const Json&) -> bool { throw std::runtime_error("window gone"); }), failing);
  EXPECT_EQ(failing, Json({{"share_history_declined", true}}));
  EXPECT_TRUE(service->requests().empty());

  for (bool with_callback : {true, false}) {
    SCOPED_TRACE(with_callback ? "callback answers yes" : "no callback (consent flag)");
    // The stored memories are emptied before each pass so the same two items insert again
    // (inserted 2) instead of coming back as skips.
    service->edit_state([](Json& s) { s["memories"] = Json::array(); });
    Json result = Json::object();
    installer::share_stage(with_callback ? input(answer(true)) : input(), result);
    EXPECT_EQ(result["shared"]["inserted"], 2);
    EXPECT_EQ(result["shared"]["persona_skipped"], 1);
    EXPECT_FALSE(result.contains("share_error"));
    Json held = service->state()["memories"];
    ASSERT_EQ(held.size(), 2u);
    for (const auto& m : held) {
      EXPECT_NE(m["kind"], "persona");
      EXPECT_EQ(m["metadata"],
                Json({{"shared_via", "m2b3"}, {"device_id", "dev-1"}, {"shared_by", "alice"}}));
      EXPECT_EQ(m["instance"], "inst-1");
      EXPECT_EQ(m["source_id"], result["shared"]["source_id"]);
    }
  }
  // Only the two runs that went ahead wrote entries; the declined and throwing runs left no trace.
  EXPECT_EQ(ledger().size(), 2u);
}

TEST_F(ShareStageTest, EmptyPreviewSendsNothing) {
  // The single item is a persona, so nothing remains to offer once it is withheld.
  write_items(targets.workbuddy_dir(), {Json{{"text", "我是谁"}, {"kind", "persona"}}});
  bool asked = false;
  Json result = Json::object();
  // The callback sets asked and says yes, but it must never run: an empty preview ends the stage
  // before any question.
  installer::share_stage(input([&](const Json&) { return asked = true; }), result);
  EXPECT_FALSE(asked);
  // The count of 9 bytes is the UTF-8 size of the three CJK characters in "我是谁" (3 × 3). The log
  // shows it as 0.0 KB.
  Json summary = Json::parse(
      R"([{"agent": "workbuddy", "available": true, "count": 1, "bytes": 9, "kinds": {"persona": 1}}])");
  EXPECT_EQ(result, Json({{"shared",
                           {{"shared", false},
                            {"reason", "无可上交条目"},
                            {"summary", summary},
                            {"persona_skipped", 1}}},
                          {"share_empty",
                           {{"summary", summary},
                            {"persona_skipped", 1},
                            {"note",
                             "本机没有可上交的 Agent 历史/记忆条目（新装或重装后常见，不是故障）。"
                             "身份文件由「核心记忆同步」另行上传 —— 见下方读数。"}}}}));
  EXPECT_TRUE(service->requests().empty());
  EXPECT_TRUE(ledger().is_null());
  EXPECT_EQ(log, (std::vector<std::string>{
                     "  📋 workbuddy：1 条 · 0.0 KB · 类型 persona=1",
                     "  ℹ️ "
                     "本机没有可上交的历史/记忆条目（新装或重装后常见，不是故障）。",
                     "     身份文件由「核心记忆同步」另行上传 —— 见下方「核心记忆已同步」读数。"}));
}

// The window's import button, pressed twice at once: identity files included, both uploads
// in the ledger.
TEST_F(ShareStageTest, CoreFileImportsIncludePersonaAndBothLandInTheLedger) {
  write_items(targets.workbuddy_dir(), {Json{{"text", "我是谁"}, {"kind", "persona"}},
                                        Json{{"text", "发布流程"}, {"kind", "skill"}}});
  Json results[2];
  std::string errors[2];
  // Each press catches its own exception into errors[i], so a failure in either thread shows in
  // the assertion instead of ending the process.
  auto press = [&](int i) {
    try {
      // Empty strings and an empty logger leave those inputs unset; with no logger, the two
      // threads log nothing.
      results[i] =
          installer::import_core_files(targets, {"workbuddy"}, PYTHON3, KEY, "", "", "", {});
    } catch (const std::exception& e) {
      errors[i] = e.what();
    }
  };
  std::thread a(press, 0), b(press, 1);
  a.join();
  b.join();
  EXPECT_EQ(errors[0] + errors[1], "");
  Json entries = ledger();
  ASSERT_EQ(entries.size(), 2u);
  // The two ledger entries hold exactly the two source ids returned, so neither concurrent append
  // overwrote the other.
  std::set<std::string> ids = {entries[0]["source_id"], entries[1]["source_id"]};
  EXPECT_EQ(ids, (std::set<std::string>{results[0]["source_id"], results[1]["source_id"]}));
  for (const auto& r : results) {
    EXPECT_EQ(r["imported"], true);
    EXPECT_EQ(r["total"], 2);
  }
  // The same two items were sent twice, but only 2 were inserted in total; the later upload found
  // them already held.
  EXPECT_EQ(results[0]["inserted"].get<int>() + results[1]["inserted"].get<int>(), 2);

  // The device identifier was obtained for the tags, and the persona item kept its marks.
  const std::string device = Json::parse(read_file(targets.device_file()))["device_id"];
  Json held = service->state()["memories"];
  ASSERT_EQ(held.size(), 2u);
  // Core-file imports keep the persona item, marking it with visibility_pending and
  // persona_included instead of shared_by.
  EXPECT_EQ(held[0]["kind"], "persona");
  EXPECT_EQ(held[0]["metadata"], Json({{"shared_via", "m2b3"},
                                       {"device_id", device},
                                       {"visibility_pending", "private:013"},
                                       {"persona_included", "1"}}));

  log.clear();
  // With items.jsonl gone nothing is importable, so the call returns imported false with
  // NO_CORE_FILES and logs it as a warning.
  fs::remove(targets.workbuddy_dir() / "items.jsonl");
  Json none =
      installer::import_core_files(targets, {"workbuddy"}, PYTHON3, KEY, "", "d", "", logger());
  EXPECT_EQ(none["imported"], false);
  EXPECT_EQ(none["reason"], installer::NO_CORE_FILES);
  EXPECT_TRUE(logged("  ⚠️ " + installer::NO_CORE_FILES));
}

// Through the install run itself: no consent, no callback, nothing leaves; a callback that
// answers no sends nothing and leaves no ledger entry.
TEST_F(ShareStageTest, InstallRunAsksBeforeSharing) {
  write_items(targets.workbuddy_dir(), memories(3));
  installer::InstallOptions o;
  o.py = PYTHON3.string();
  o.key = KEY;
  // The run is limited so it reaches the share step without installing packages or detecting
  // agents.
  o.with_packages = false;
  o.detect = false;
  o.join_scope = "join_with_history";
  o.log = logger();

  // With join_with_history asked for, but no consent and no callback, install raises
  // SHARE_CONSENT_ERROR before any request.
  try {
    installer::install(targets, {"workbuddy"}, o);
    ADD_FAILURE() << "no error";
  } catch (const installer::InstallError& e) {
    EXPECT_EQ(std::string(e.what()), installer::SHARE_CONSENT_ERROR);
  }
  EXPECT_TRUE(service->requests().empty());

  bool asked = false;
  o.on_confirm = [&](const Json&) {
    asked = true;
    return false;
  };
  // A declining callback lets install finish normally: the result marks the decline, carries no
  // shared block, and no ledger is written.
  Json result = installer::install(targets, {"workbuddy"}, o);
  EXPECT_TRUE(asked);
  EXPECT_EQ(result["share_history_declined"], true);
  EXPECT_FALSE(result.contains("shared"));
  EXPECT_TRUE(requests_to("/v1/ingest/batch").empty());
  EXPECT_TRUE(ledger().is_null());
}

}  // namespace
}  // namespace tavro::test::sharing
