/*
 * Tests share_history_execute and undo_shared_source against the in-process service.
 * share_history_execute takes a confirmed preview and sends its items to /v1/ingest/batch in
 * batches of fifty under one fresh source id. It logs a summary and a completion line, then
 * appends one entry to the ledger under the home's .tavro. undo_shared_source posts that id to
 * /v1/import/rollback. The cases cover batching and headers, repeat uploads, damaged or unwritable
 * ledgers, concurrent appends, and withdrawal with its failures.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "installer_gui/errors.hpp"
#include "installer_gui/sharing.hpp"
#include "tests/unit/sharing/fixture.hpp"

namespace tavro::test::sharing {
namespace {

using installer::share_history_execute;

// Builds the smallest preview share_history_execute accepts: one summary row, the items, their
// count as total, and the persona count passed through. No enumeration is needed.
Json preview_of(const std::vector<Json>& items, int persona_skipped = 0) {
  Json arr = Json::array();
  for (const auto& i : items) arr.push_back(i);
  return Json{{"summary", Json::array({Json{{"agent", "workbuddy"}, {"available", true}}})},
              {"items", arr},
              {"total", arr.size()},
              {"persona_skipped", persona_skipped}};
}

class UploadTest : public SharingTest {};

TEST_F(UploadTest, BatchesOfFiftyUnderOneIdThenOneLedgerEntry) {
  // The ledger stays beside the home's .tavro even when the Tavro home is moved.
  targets.tavro_override = tmp / "elsewhere";
  Json preview = preview_of(memories(120), 4);
  // Subject and instance carry surrounding blanks; the headers checked below hold the trimmed
  // values.
  Json up = share_history_execute(targets, preview, KEY, "  alice ", "dev-1",
                                  " inst-1:" + INSTANCE_SECRET + " ", logger());

  auto sent = requests_to("/v1/ingest/batch");
  ASSERT_EQ(sent.size(), 3u);
  const std::string id = up["source_id"];
  // A source id is "m2b3-" followed by twelve lowercase hex digits.
  EXPECT_TRUE(std::regex_match(id, std::regex("m2b3-[0-9a-f]{12}"))) << id;
  std::vector<std::size_t> sizes;
  // next runs across all batches, so the texts must arrive as "memory 0" to "memory 119" in order,
  // with no item split or repeated.
  int next = 0;
  for (auto& r : sent) {
    Json body = Json::parse(r.body);
    EXPECT_EQ(body["source_id"], id);
    EXPECT_EQ(body["source_path"], "");
    EXPECT_EQ(body["layers"], Json::array({"identity", "skill"}));
    sizes.push_back(body["items"].size());
    for (auto& item : body["items"]) EXPECT_EQ(item["text"], "memory " + std::to_string(next++));
    EXPECT_EQ(r.headers["x-api-key"], KEY);
    EXPECT_EQ(r.headers["x-tavro-agent"], "alice");
    EXPECT_EQ(r.headers["x-tavro-instance"], "inst-1:" + INSTANCE_SECRET);
  }
  // 120 items split as 50 + 50 + 20.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20}));

  EXPECT_EQ(up, Json({{"shared", true},
                      {"source_id", id},
                      {"inserted", 120},
                      {"skipped", 0},
                      {"failed_batches", 0},
                      {"summary", preview["summary"]},
                      {"persona_skipped", 4}}));
  Json entries = ledger();
  ASSERT_EQ(entries.size(), 1u);
  std::vector<std::string> fields;
  for (auto it = entries[0].begin(); it != entries[0].end(); ++it) fields.push_back(it.key());
  // The entry's keys are checked in order; ts must begin with a date and time of the form
  // YYYY-MM-DDTHH:MM:SS.
  EXPECT_EQ(fields, (std::vector<std::string>{"source_id", "ts", "inserted", "skipped",
                                              "failed_batches", "items", "persona_skipped"}));
  EXPECT_TRUE(std::regex_match(entries[0]["ts"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
  EXPECT_EQ(entries[0]["items"], 120);
  EXPECT_EQ(entries[0]["persona_skipped"], 4);
  EXPECT_FALSE(fs::exists(tmp / "elsewhere" / installer::LEDGER_NAME));
  EXPECT_EQ(
      log,
      (std::vector<std::string>{
          "  🔒 摘要确认：共上交 120 条（persona 跳过 4 条）。撤回边界：撤回后**新成员**看不到；"
          "但**已看过/已引用过的人无法收回**。",
          "  ✅ 上交完成：新入 120 条 · 幂等跳过 0 条 · 失败批 0 · 批次号 " + id +
              "（撤回用；已记入 ~/.tavro/shared_sources.json）"}));

  // The same items again: nothing new, all skipped, still shared; blank headers are left out.
  service->clear_requests();
  // The same 120 items come back as skipped, yet the call still counts as shared and gets a new
  // source id. The blank subject and empty instance make those headers absent rather than empty.
  Json again = share_history_execute(targets, preview, KEY, " ", "dev-1", "", logger());
  EXPECT_EQ(again["inserted"], 0);
  EXPECT_EQ(again["skipped"], 120);
  EXPECT_EQ(again["shared"], true);
  EXPECT_NE(again["source_id"], id);
  for (auto& r : requests_to("/v1/ingest/batch")) {
    EXPECT_EQ(r.headers.count("x-tavro-agent"), 0u);
    EXPECT_EQ(r.headers.count("x-tavro-instance"), 0u);
  }
  EXPECT_EQ(ledger().size(), 2u);
  // No log line from either upload may contain the instance secret, only the headers.
  for (const auto& line : log) EXPECT_EQ(line.find(INSTANCE_SECRET), std::string::npos);
}

TEST_F(UploadTest, NothingToUploadSendsAndWritesNothing) {
  // An empty preview returns shared false with the persona count, sends nothing, writes no ledger,
  // and logs one line.
  Json up = share_history_execute(targets, preview_of({}, 2), KEY, "", "dev-1", "", logger());
  EXPECT_EQ(up, Json({{"shared", false},
                      {"summary", preview_of({})["summary"]},
                      {"reason", "无可上交条目"},
                      {"persona_skipped", 2}}));
  EXPECT_TRUE(service->requests().empty());
  EXPECT_TRUE(ledger().is_null());
  EXPECT_EQ(log, std::vector<std::string>{
                     "  ℹ️ 没有可上交的条目（或全部是人格文件 —— "
                     "它们不上交）"});
}

// A ledger we cannot read as a list is kept aside byte for byte, never replaced.
TEST_F(UploadTest, DamagedLedgerIsMovedAsideAndKept) {
  const fs::path path = installer::ledger_path(targets);
  // Three kinds of damage: a truncated array, a JSON object instead of a list, and bytes that are
  // not UTF-8.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not JSON", "[{\"source_id\": \"m2b3-aaaaaaaaaaaa\"}"},
      {"an object", "{\"source_id\": \"m2b3-bbbbbbbbbbbb\"}"},
      {"not UTF-8", "[\"\xff\xfe\"]"},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    // Removing the directory makes each case start with only the damaged ledger, so exactly one
    // file set aside is expected.
    fs::remove_all(path.parent_path());
    log.clear();
    write_file(path, bytes);
    Json up =
        share_history_execute(targets, preview_of(memories(1, name)), KEY, "", "d", "", logger());
    std::vector<fs::path> aside;
    // Set-aside copies are named LEDGER_NAME plus ".bad-" and a suffix; the new ledger holds only
    // this upload's entry.
    for (auto& e : fs::directory_iterator(path.parent_path()))
      if (e.path().filename().string().rfind(installer::LEDGER_NAME + ".bad-", 0) == 0)
        aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]), bytes);
    Json entries = ledger();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["source_id"], up["source_id"]);
    EXPECT_TRUE(logged_prefix("  ⚠ 上交批次记录 "));
  }

  // A second damage within the same second gets a name of its own.
  write_file(path, "garbage");
  share_history_execute(targets, preview_of(memories(1, "x")), KEY, "", "d", "", logger());
  write_file(path, "garbage 2");
  share_history_execute(targets, preview_of(memories(1, "y")), KEY, "", "d", "", logger());
  std::set<std::string> kept;
  for (auto& e : fs::directory_iterator(path.parent_path()))
    if (e.path().filename() != installer::LEDGER_NAME) kept.insert(read_file(e.path()));
  EXPECT_EQ(kept.count("garbage"), 1u);
  EXPECT_EQ(kept.count("garbage 2"), 1u);

  // A good ledger keeps its entries and gains one.
  Json before = ledger();
  share_history_execute(targets, preview_of(memories(1, "z")), KEY, "", "d", "", logger());
  Json after = ledger();
  // The existing entries must stay unchanged and in order, with the new one added after them.
  ASSERT_EQ(after.size(), before.size() + 1);
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i], before[i]);
}

TEST_F(UploadTest, LedgerThatCannotBeWrittenNamesTheBatch) {
  // A plain file at .tavro makes the ledger's directory impossible to create; the file must be
  // left untouched.
  write_file(targets.home / ".tavro", "a file where the directory should be");
  try {
    share_history_execute(targets, preview_of(memories(3)), KEY, "", "d", "", logger());
    FAIL() << "no error";
  } catch (const installer::InstallError& e) {
    auto sent = requests_to("/v1/ingest/batch");
    // The upload still happened (three items, one batch), so the error must give the --undo-share
    // command with its id and must not contain the key.
    ASSERT_EQ(sent.size(), 1u);
    const std::string id = Json::parse(sent[0].body)["source_id"];
    EXPECT_NE(std::string(e.what()).find("--undo-share " + id), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find(KEY), std::string::npos);
  }
  EXPECT_EQ(read_file(targets.home / ".tavro"), "a file where the directory should be");
}

TEST_F(UploadTest, UploadsFromTwoThreadsAllReachTheLedger) {
  // Two threads each make 12 uploads; all 24 distinct ids must reach the ledger, so no concurrent
  // append may be lost.
  constexpr int per_thread = 12;
  std::vector<std::string> ids[2];
  auto uploader = [&](int which) {
    for (int i = 0; i < per_thread; ++i) {
      Json up = share_history_execute(
          targets, preview_of(memories(1, "t" + std::to_string(which) + "-" + std::to_string(i))),
          KEY, "", "d", "", {});
      ids[which].push_back(up["source_id"]);
    }
  };
  std::thread a(uploader, 0), b(uploader, 1);
  a.join();
  b.join();
  std::set<std::string> expected(ids[0].begin(), ids[0].end());
  expected.insert(ids[1].begin(), ids[1].end());
  std::set<std::string> recorded;
  for (auto& e : ledger()) recorded.insert(e["source_id"].get<std::string>());
  EXPECT_EQ(expected.size(), 2u * per_thread);
  EXPECT_EQ(recorded, expected);
}

TEST_F(UploadTest, WithdrawalDeletesTheBatchAndItStaysWithdrawn) {
  Json preview = preview_of(memories(3));
  Json up = share_history_execute(targets, preview, KEY, "", "d", "", logger());
  const std::string id = up["source_id"];
  log.clear();
  Json answer = installer::undo_shared_source(id, KEY, logger());
  // All three items of the batch are deleted, and the log line confirms the withdrawal with the
  // batch id.
  EXPECT_EQ(answer["deleted"], 3);
  EXPECT_EQ(log,
            std::vector<std::string>{"  ✅ 已撤回批次 " + id +
                                     "：删除 3 条（新成员立刻查不到；已看过/已引用过的无法收回）"});
  auto rollback = requests_to("/v1/import/rollback");
  ASSERT_EQ(rollback.size(), 1u);
  // The rollback body is exactly the source id and is sent with the API key.
  EXPECT_EQ(Json::parse(rollback[0].body), Json({{"source_id", id}}));
  EXPECT_EQ(rollback[0].headers["x-api-key"], KEY);
  EXPECT_TRUE(service->state()["memories"].empty());

  // Sending the same items after withdrawal inserts nothing, and the service stays empty.
  Json again = share_history_execute(targets, preview, KEY, "", "d", "", logger());
  EXPECT_EQ(again["inserted"], 0);
  EXPECT_TRUE(service->state()["memories"].empty());
}

TEST_F(UploadTest, WithdrawalFailuresRaiseWithoutTheKey) {
  struct Case {
    const char* name;
    std::optional<memsvc::Fault> fault;
    std::string source_id, key;
    std::string expected;  // part of the message
  };
  // Each failure must raise an error naming the status, or saying the answer is not JSON, without
  // the key. In the second case the key is sent as the batch id, so the message must not repeat
  // the id either.
  const std::vector<Case> cases = {
      {"unknown batch", std::nullopt, "m2b3-000000000000", KEY, "HTTP 404"},
      {"the key typed as the batch id", std::nullopt, KEY, KEY, "HTTP 404"},
      {"wrong key", std::nullopt, "m2b3-000000000000", "tk-wrong-key-0000", "HTTP 401"},
      {"service error", memsvc::Fault{503}, "m2b3-000000000000", KEY, "HTTP 503"},
      {"answer not JSON", memsvc::Fault{200, 0, true}, "m2b3-000000000000", KEY, "不是 JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service->clear_faults();
    if (c.fault) service->set_fault("POST", "/v1/import/rollback", *c.fault);
    log.clear();
    try {
      installer::undo_shared_source(c.source_id, c.key, logger());
      ADD_FAILURE() << "no error";
    } catch (const installer::InstallError& e) {
      std::string what = e.what();
      EXPECT_NE(what.find(c.expected), std::string::npos) << what;
      EXPECT_EQ(what.find(c.key), std::string::npos) << what;
    }
    // Failed withdrawals raise without logging anything.
    EXPECT_TRUE(log.empty());
  }

  // With the service stopped the request cannot connect, and that also surfaces as an
  // InstallError.
  service->stop();
  EXPECT_THROW(installer::undo_shared_source("m2b3-000000000000", KEY, logger()),
               installer::InstallError);
}

}  // namespace
}  // namespace tavro::test::sharing
