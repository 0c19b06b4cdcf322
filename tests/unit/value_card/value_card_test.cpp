/*
 * Tests the installer's value card. service_status is checked against an in-process MemoryService
 * with injected faults. first_screen builds the card JSON from an events file in a temporary home.
 * card_lines turns the card into titled rows, and print_value_card writes them as console lines.
 * Machine points TAVRO_BASE_URL at an unreachable address and reloads it, then clears both on
 * destruction. Reports go to the reports folder under a name built from now_stamp, so a second run
 * on the same day reuses the file.
 */
#include "installer_gui/value_card.hpp"

#include <gtest/gtest.h>

#include "installer_gui/service_client.hpp"
#include "platform/os.hpp"
#include "platform/time.hpp"
#include "tavro_value/events.hpp"
#include "tavro_value/metrics.hpp"
#include "tavro_value/report.hpp"
#include "tests/support/support.hpp"
#include "tools/memory_service/service.hpp"

using namespace tavro::installer;
using tavro::memsvc::Fault;
using tavro::memsvc::MemoryService;
using tavro::test::TempDir;
using tavro::test::write_file;

namespace {

const std::string UNREACHABLE = "http://127.0.0.1:9";  // discard port: nothing listens

void point_at(const std::string& url) {
  tavro::platform::set_env("TAVRO_BASE_URL", url);
  // The variable and reload_base_url are called together, so the client sees the new address.
  reload_base_url();
}

// The machine's home in a temporary directory, with the service address of the test.
struct Machine {
  TempDir dir{"tavro-card"};
  Targets t = make_targets(dir.path.string());
  Machine() { point_at(UNREACHABLE); }
  // Restores the default address so no later test inherits this one's.
  ~Machine() {
    tavro::platform::unset_env("TAVRO_BASE_URL");
    reload_base_url();
  }
  // Replaces the events file with one JSON object per line.
  void events(const std::vector<Json>& rows) {
    std::string text;
    for (const auto& r : rows) text += r.dump() + "\n";
    write_file(t.events(), text);
  }
};

// A timestamp h hours before the real clock, in the +08:00 style the rows use. It places a row
// inside or outside the seven-day window.
std::string ts_ago(std::chrono::hours h) {
  return tavro::platform::format_utc8(tavro::platform::now() - h, "%Y-%m-%dT%H:%M:%S%z");
}

Json recall_row(const std::string& ts) {
  return Json{{"ts", ts},
              {"call", "memory_recall"},
              {"device_id", "dev-1"},
              {"agent_id", "codex"},
              {"retrieved", Json::array()},
              {"hit", false}};
}

// Rows sharing a title keep the last one.
std::map<std::string, CardRow> by_title(const std::vector<CardRow>& rows) {
  std::map<std::string, CardRow> m;
  for (const auto& r : rows) m[r.title] = r;
  return m;
}

Json status_entry(const std::string& status, const std::string& label, const std::string& step) {
  return Json{{"agent", "codex"}, {"status", status}, {"label", label}, {"next_step", step}};
}

}  // namespace

TEST(ServiceStatus, AnswersAndEveryKindOfFailure) {
  // The region set here must come back in the status answer. The request must carry no
  // authorization header.
  MemoryService svc(Json{{"region", "cn-east"}});
  svc.start();
  point_at(svc.base_url());
  auto ok = service_status();
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["status"], "ok");
  EXPECT_EQ((*ok)["region"], "cn-east");
  EXPECT_TRUE(svc.requests().back().headers.count("authorization") == 0);

  struct Case {
    const char* name;
    Fault fault;
  };
  const Case cases[] = {{"error status", Fault{503}},
                        {"broken body", Fault{0, 0, true}},
                        {"time-out", Fault{0, 1500}}};
  // Each fault is cleared before the next case, so every case fails for its own reason only.
  for (const auto& c : cases) {
    svc.set_fault("GET", "/health", c.fault);
    EXPECT_FALSE(service_status(0.5)) << c.name;
    svc.clear_faults();
  }
  svc.stop();
  // Once the service is stopped, a refused connection also yields no status.
  EXPECT_FALSE(service_status(0.5));  // nothing listening
  tavro::platform::unset_env("TAVRO_BASE_URL");
  reload_base_url();
}

TEST(FirstScreen, FreshOfflineMachine) {
  Machine m;
  FirstScreenOptions o;
  o.with_status = true;
  o.status_check = [](const Targets&) {
    return Json{{"ok", false},
                {"checked",
                 {status_entry("unknown", "？ 未知",
                               "无法连接服务（ConnectionError）。请检查网络后重试。")}}};
  };
  // The key order is asserted, so the card keeps the order its fields were inserted in.
  Json card = first_screen(m.t, {"codex"}, "dev-0123456789abcdef", o);
  std::vector<std::string> keys;
  for (auto it = card.begin(); it != card.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"connected", "device_id", "service", "region", "events",
                                            "reuse_items", "fhr_first", "csr", "car", "tsr_minutes",
                                            "report", "member_status"}));
  EXPECT_TRUE(card["service"].is_null());
  EXPECT_EQ(card["events"], 0);

  auto rows = card_lines(card);
  // Nine rows with a status entry; without one there are eight.
  ASSERT_EQ(rows.size(), 9u);
  auto r = by_title(rows);
  EXPECT_EQ(rows[0].value, "1 个");
  EXPECT_EQ(rows[0].sub, "codex");
  EXPECT_EQ(rows[1].value, "dev-0123456789abcdef");
  // When offline, the sub-line shows the address that was tried.
  EXPECT_EQ(r["连接云端"].value, "未连通（可稍后自动恢复）");
  EXPECT_EQ(r["连接云端"].sub, UNREACHABLE);
  EXPECT_EQ(r["记忆被用上"].value, "—");
  EXPECT_EQ(r["一问就中"].value, "—");
  EXPECT_EQ(r["换台电脑也记得"].value, "— / —");
  EXPECT_EQ(r["估计省下的时间"].value, "—");
  EXPECT_EQ(r["接入状态"].value, "？ 未知");
  ASSERT_TRUE(card["report"].is_string());
  std::string page = tavro::test::read_file(card["report"].get<std::string>());
  EXPECT_NE(page.find("还没有任何事件。"), std::string::npos);
  // The report is named value_report_<now_stamp>.html inside the reports folder.
  EXPECT_EQ(fs::path(card["report"].get<std::string>()),
            m.t.reports_dir() / ("value_report_" + tavro::value::now_stamp() + ".html"));
}

TEST(FirstScreen, WindowAndRecallEdgeCases) {
  Machine m;
  FirstScreenOptions o;
  o.make_report = false;
  // Events exist, but none in the last 7 days.
  m.events({recall_row(ts_ago(std::chrono::hours(24 * 9)))});
  Json card = first_screen(m.t, {}, "", o);
  EXPECT_EQ(card["events"], 0);
  EXPECT_TRUE(card["reuse_items"].is_null());
  EXPECT_TRUE(card["report"].is_null());
  auto rows = card_lines(card);
  EXPECT_EQ(rows[0].value, "0 个");
  EXPECT_EQ(rows[0].sub, "—");
  EXPECT_EQ(rows[1].value, "—");
  EXPECT_EQ(by_title(rows)["记忆被用上"].value, "—");

  // Events in the window, but no recall.
  m.events({Json{{"ts", ts_ago(std::chrono::hours(2))}, {"call", "memory_write"}}});
  card = first_screen(m.t, {"codex"}, "dev-1", o);
  auto r = by_title(card_lines(card));
  EXPECT_EQ(r["记忆被用上"].value, "0");
  EXPECT_EQ(r["一问就中"].value, "—");
}

TEST(CardLines, PercentagesMinutesAndWorstStatus) {
  // Worked values: fhr 0.666 → "67%", csr 0.4667 → "47%", and a null car → "—", giving "47% / —".
  // tsr 22.5 → "22 分钟" by the same half-to-even rounding. Of the statuses approved, pending,
  // unknown and pending, pending is the worst. The first pending entry's next step "p" is used,
  // not "p2".
  Json card{
      {"connected", {"workbuddy", "codex"}},
      {"device_id", "dev-x"},
      {"service", "ok"},
      {"region", "cn-east"},
      {"events", 5},
      {"reuse_items", 15},
      {"fhr_first", 0.666},
      {"csr", 0.4667},
      {"car", nullptr},
      {"tsr_minutes", 22.5},
      {"report", nullptr},
      {"member_status",
       {{"checked",
         {status_entry("approved", "✅ 已批准", "a"), status_entry("pending", "⏳ 待审批", "p"),
          status_entry("unknown", "？ 未知", "u"), status_entry("pending", "second", "p2")}}}}};
  auto rows = card_lines(card);
  auto r = by_title(rows);
  EXPECT_EQ(rows[0].sub, "workbuddy、codex");
  EXPECT_EQ(r["连接云端"].value, "ok");
  EXPECT_EQ(r["连接云端"].sub, "服务器节点 cn-east");
  EXPECT_EQ(r["记忆被用上"].value, "15");
  EXPECT_EQ(r["一问就中"].value, "67%");
  EXPECT_EQ(r["换台电脑也记得"].value, "47% / —");
  EXPECT_EQ(r["估计省下的时间"].value, "22 分钟");
  EXPECT_EQ(r["接入状态"].value, "⏳ 待审批");
  EXPECT_EQ(r["接入状态"].sub, "p");
  EXPECT_EQ(rows.back().value, "☐ 重启 Agent\u3000☐ 信任连接器\u3000☐ 新会话试一条召回");

  // A lower rank is worse. A status not in the table ("brand-new") ranks above all the known ones.
  // revoked and rejected share rank 0 and are never compared with each other.
  const std::pair<const char*, int> ranks[] = {
      {"revoked", 0},        {"rejected", 0}, {"pending", 1},  {"missing_subject", 2},
      {"not_registered", 3}, {"unknown", 4},  {"approved", 5}, {"brand-new", 9}};
  for (const auto& [worse, rank] : ranks) {
    for (const auto& [better, other] : ranks) {
      if (other <= rank) continue;
      // The better status is listed first, so the worse one wins even when it comes later.
      card["member_status"]["checked"] = {status_entry(better, better, ""),
                                          status_entry(worse, worse, "")};
      EXPECT_EQ(by_title(card_lines(card))["接入状态"].value, worse) << worse << " vs " << better;
    }
  }
}

TEST(FirstScreen, StatusCheckFailuresLeaveTheRowOut) {
  Machine m;
  FirstScreenOptions o;
  o.make_report = false;
  o.with_status = true;
  // A throwing check, an ok:false answer and an empty function must each leave member_status null
  // and drop the status row.
  const std::function<Json(const Targets&)> checks[] = {
      [](const Targets&) -> Json { throw std::runtime_error("boom"); },
      [](const Targets&) {
        return Json{{"ok", false}, {"reason", "no_wiring"}, {"checked", Json::array()}};
      },
      {},
  };
  for (const auto& check : checks) {
    o.status_check = check;
    Json card = first_screen(m.t, {"codex"}, "dev-1", o);
    EXPECT_TRUE(card["member_status"].is_null());
    EXPECT_EQ(card_lines(card).size(), 8u);
  }
  o.with_status = false;
  // With with_status off, the check must never be called.
  o.status_check = [](const Targets&) -> Json {
    ADD_FAILURE() << "asked without with_status";
    return {};
  };
  first_screen(m.t, {"codex"}, "dev-1", o);
}

TEST(FirstScreen, OneReportPerDayTheLaterOne) {
  Machine m;
  // Both calls run on the same day and write the same file. The second overwrites it with a page
  // that now has an event.
  Json first = first_screen(m.t, {"codex"}, "dev-1");
  m.events({recall_row(ts_ago(std::chrono::hours(1)))});
  Json second = first_screen(m.t, {"codex"}, "dev-1");
  EXPECT_EQ(first["report"], second["report"]);
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(m.t.reports_dir())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
  EXPECT_EQ(tavro::test::read_file(second["report"].get<std::string>()).find("还没有任何事件。"),
            std::string::npos);
}

TEST(PrintValueCard, ConsoleLinesAndAFinishedInstallNeverFails) {
  Machine m;
  std::vector<std::string> lines;
  auto log = [&](const std::string& l) { lines.push_back(l); };
  Json result{{"device_id", "dev-1"},
              {"agents", {{"workbuddy", {{"ok", true}}}, {"codex", {{"ok", true}}}}}};
  print_value_card(m.t, result, log);
  ASSERT_GE(lines.size(), 12u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "==== 装后首屏（P0-7）====");
  // The title column is padded to 16 characters (6 + 10) followed by one space.
  EXPECT_EQ(lines[2], "  已接好的软件" + std::string(10 + 1, ' ') + "2 个" +
                          std::string(25 + 1, ' ') + "workbuddy、codex");
  // A title longer than 16 characters is printed whole and pushes the rest right.
  EXPECT_EQ(
      lines[9].rfind(
          "  接下来三步（不做＝白装：不点信任，memory_* 工具不会出现在会话里） ☐ 重启 Agent", 0),
      0u);
  EXPECT_EQ(lines[lines.size() - 2], "");
  EXPECT_EQ(
      lines.back(),
      "  价值报告：" +
          (m.t.reports_dir() / ("value_report_" + tavro::value::now_stamp() + ".html")).string());

  // An events file that exists but cannot be read, and a reports folder that cannot be made:
  // one log line, empty numbers, no report line, and no exception.
  fs::create_directories(m.t.events());
  fs::remove_all(m.t.reports_dir());
  write_file(m.t.reports_dir(), "not a folder");
  lines.clear();
  EXPECT_NO_THROW(print_value_card(m.t, result, log));
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("事件文件读不了，价值卡按没有数据显示"), std::string::npos);
  EXPECT_EQ(lines[1], "");
  // The warning, the empty line, the title, eight rows, then why there is no report.
  ASSERT_EQ(lines.size(), 13u);
  // One of the eight rows shows "—", since the unreadable file counts as no data.
  EXPECT_NE(lines[6].find("—"), std::string::npos);
  EXPECT_EQ(lines[12], "  价值报告：未生成（事件文件读不了，报告会误说没有任何事件）");
}

// A report saved from an events file that could not be read would tell the user there are no
// events at all: none is written, and the card says why.
TEST(PrintValueCard, UnreadableEventsSaveNoReport) {
  Machine m;
  fs::create_directories(m.t.events());  // a folder where the file should be: unreadable
  std::vector<std::string> lines;
  print_value_card(m.t, Json{{"device_id", "dev-1"}, {"agents", {{"codex", {{"ok", true}}}}}},
                   [&](const std::string& l) { lines.push_back(l); });
  // The reports folder is not even created.
  EXPECT_FALSE(fs::exists(m.t.reports_dir()));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "  价值报告：未生成（事件文件读不了，报告会误说没有任何事件）");
  std::string note;
  FirstScreenOptions o;
  // report_note receives the reason no report was written.
  o.report_note = &note;
  Json card = first_screen(m.t, {"codex"}, "dev-1", o);
  EXPECT_TRUE(card["report"].is_null());
  EXPECT_FALSE(note.empty());
}

// A batch import of less than one whole memory still counts as an import: the field is there
// (cut to 0) and the report mentions it.
TEST(Metrics, FractionalImportIsReportedAsZero) {
  using namespace tavro::value;
  struct Case {
    Json imported;
    std::optional<long long> field;
  } cases[] = {{0.5, 0}, {2.9, 2}, {0, std::nullopt}, {-1, std::nullopt}, {"3", std::nullopt}};
  for (const auto& c : cases) {
    Rows rows = {Json{{"ts", "2026-12-15T10:00:00+08:00"},
                      {"call", "memory_import"},
                      {"device_id", "dev-1"},
                      {"agent_id", "codex"},
                      {"imported", c.imported}}};
    Json m = compute(event_table_from_rows(rows));
    EXPECT_EQ(tavro::platform::get_int(m, "imported_memories"), c.field) << c.imported;
    // Only the fractional case that cuts to 0 is checked for the report's "另有批量导入 0 条" line.
    if (c.field == 0) {
      EXPECT_NE(render_report_html(m).find("另有批量导入 0 条"), std::string::npos);
    }
  }
}
