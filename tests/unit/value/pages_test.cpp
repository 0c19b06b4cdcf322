/*
 * Tests the value pages and their formatting helpers. The report page is rendered from empty
 * metrics, from demo events and from hand-patched hot and warm lists. The timeline page is
 * rendered from hand-built rows and from demo events. Both pages are compared with golden files in
 * the fixtures folder, and the fixed NOW clock keeps the generation time and the seven-day window
 * repeatable. The last test requires that compact Metrics and the JSON record give byte-identical
 * records, printed JSON and report pages.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>

#include "platform/os.hpp"
#include "platform/text_file.hpp"
#include "rows.hpp"
#include "tavro_demo_data/demo_data.hpp"
#include "tavro_value/metrics.hpp"
#include "tavro_value/report.hpp"
#include "tavro_value/timeline.hpp"
#include "tests/support/support.hpp"

using namespace tavro::value;
using namespace tavro::value::test_rows;
using tavro::test::TempDir;

namespace {

// Fixed clock for every compute and render call. The golden files embed "生成于 2026-03-10 12:00:00"
// and the window edges that follow from it, so changing this value breaks them.
const SysTime NOW = at("2026-03-10T12:00:00+08:00");

fs::path fixtures() { return tavro::test::source_dir() / "tests" / "fixtures" / "value"; }

std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  // The search resumes at p + 1, not after the whole match, so overlapping matches count: "aa" in
  // "aaa" gives 2.
  for (std::size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// Metrics of a record with no rows over a seven-day window. Tests use it for the empty-page checks
// and as a base that they then patch by hand.
Json empty_metrics() { return compute(Rows{}, ComputeOptions{7, 1.5, NOW}); }

// The demo events are generated relative to NOW. The sample-page figures (22 minutes saved, 7/15
// CAR, four sessions) come from this set.
Rows sample_rows() { return load_events_from_rows(tavro::demo_data::demo_events(NOW)); }

// Report tests point at a stub trace component so the inlined script is fixed. missing.js is used
// to force the fallback note.
ReportOptions with_component(fs::path component) {
  ReportOptions o;
  o.component = std::move(component);
  return o;
}

// Compares a page with its golden file; TAVRO_UPDATE_GOLDEN=1 rewrites the file instead.
void expect_golden(const std::string& page, const std::string& name) {
  fs::path file = fixtures() / name;
  // In update mode the page is written and nothing is compared, so the test passes whatever it
  // renders.
  if (tavro::platform::env_or_empty("TAVRO_UPDATE_GOLDEN") == "1") {
    tavro::test::write_file(file, page);
    return;
  }
  EXPECT_EQ(page, tavro::test::read_file(file)) << "golden file " << file;
}

// The fingerprint is i as 12 lowercase hex digits. For example, i = 10 gives "00000000000a", which
// the hidden-preview check expects.
Json hot_entry(int i, int hits, const std::string& preview) {
  return Json{
      {"fp", fmt::format("{:012x}", i)}, {"hits", hits},         {"preview", preview},
      {"last", "03-09 10:00"},           {"devices", {"dev-1"}}, {"agents", {"codex", "harness"}}};
}

}  // namespace

TEST(Format, NumbersTextsAndBars) {
  struct Case {
    std::string got, want;
  };
  // fmt_int truncates toward zero and prints -0.3 as "0". fmt_round0 sends halves to the even
  // neighbour (22.5 → 22, 23.5 → 24, 0.5 → 0). _bar shows 1/80 = 1.25% as 2.0%, divides by its
  // second argument (0.5/0.5 = 100%) and stops at 100%. Null input gives "—" or an empty string.
  const Case cases[] = {
      {fmt_pct(0.4667), "46.7%"},
      {fmt_pct(nullptr), "—"},
      {fmt_pct(1.0, 0), "100%"},
      {fmt_pct(0.666, 0), "67%"},
      {fmt_pct(0.4667, 0), "47%"},
      {fmt_pct(0), "0.0%"},
      {fmt_int(nullptr), "—"},
      {fmt_int(15), "15"},
      {fmt_int(-2.7), "-2"},
      {fmt_int(-0.3), "0"},
      {fmt_int(1e20), "100000000000000000000"},
      {fmt_round0(22.5), "22"},
      {fmt_round0(23.5), "24"},
      {fmt_round0(0.5), "0"},
      {fmt_round0(640), "640"},
      {_esc(std::string_view("<a href=\"x\">'&'</a>")),
       "&lt;a href=&quot;x&quot;&gt;&#x27;&amp;&#x27;&lt;/a&gt;"},
      {_esc(Json(nullptr)), ""},
      {_esc(Json(5)), "5"},
      {_bar(1.0 / 80), "<div class=\"bar\"><i style=\"width:2.0%\"></i></div>"},
      {_bar(0.5), "<div class=\"bar\"><i style=\"width:50.0%\"></i></div>"},
      {_bar(0.5, 0.5), "<div class=\"bar\"><i style=\"width:100.0%\"></i></div>"},
      {_bar(3.0), "<div class=\"bar\"><i style=\"width:100.0%\"></i></div>"},
      {_bar(nullptr), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Report, EmptyRecordIsAnHonestEmptyPage) {
  std::string page = render_report_html(empty_metrics(), with_component(fixtures() / "rt_stub.js"));
  EXPECT_NE(page.find("<div class=\"warn\"><b>还没有任何事件。</b>"), std::string::npos);
  EXPECT_NE(page.find("<div class=\"card\"><div class=\"n\">0</div><div class=\"t\">有效复用"),
            std::string::npos);
  // On an empty record, five metrics cannot be measured and each shows a greyed "—" card.
  EXPECT_EQ(count(page, "<div class=\"card na\"><div class=\"n\">—</div>"), 5u);
  EXPECT_NE(page.find("窗口内没有被复用的记忆 —— 报告不会为空编造内容。"), std::string::npos);
  EXPECT_NE(page.find("召回透视：本窗口内没有被复用的记忆"), std::string::npos);
  for (const char* item : {"设备", "Agent", "工具调用", "召回时延"})
    EXPECT_NE(page.find(std::string("<tr><td>") + item + "</td><td>—</td></tr>"), std::string::npos)
        << item;
  EXPECT_NE(page.find("<li>—</li>"), std::string::npos);
  EXPECT_EQ(count(page, "<div class=\"warn\">跨"), 2u);
  EXPECT_NE(page.find("统计口径：最近 7 天 · 生成于 2026-03-10 12:00:00 ·"), std::string::npos);
  expect_golden(page, "report_empty.html");

  // A null window_days renders as "全部" in the scope line instead of a day count.
  Json all = empty_metrics();
  all["window_days"] = nullptr;
  EXPECT_NE(render_report_html(all).find("统计口径：最近 全部 天"), std::string::npos);
}

TEST(Report, SampleSetPage) {
  // No window (nullopt), so every demo event counts regardless of its age.
  Json m = compute(sample_rows(), ComputeOptions{std::nullopt, 1.5, NOW});
  std::string page = render_report_html(m, with_component(fixtures() / "rt_stub.js"));
  EXPECT_NE(page.find("<div class=\"n\">22</div><div class=\"t\">省下时间"), std::string::npos);
  EXPECT_NE(page.find("P50 700 ms · P95 700 ms（n=14）"), std::string::npos);
  // The 42 imported memories have no text fingerprint. They are reported next to the 8 traceable
  // items, not inside that count.
  EXPECT_NE(page.find("8 条（另有批量导入 42 条，无文本指纹、无法参与溯源）"), std::string::npos);
  EXPECT_NE(page.find("<td>46.7%</td><td>7/15</td><td>可测</td>"), std::string::npos);
  EXPECT_NE(page.find("本窗口被复用最多的 8 条记忆（按命中次数排序）"), std::string::npos);
  // Previews are on by default, so the --no-preview notice must be absent.
  EXPECT_EQ(page.find("--no-preview"), std::string::npos);
  expect_golden(page, "report_sample.html");
}

TEST(Report, HiddenSnippetsLimitsAndScriptInText) {
  Json m = empty_metrics();
  m["empty"] = false;
  const std::string evil = "</script><script>document.title='pwned'</script>";
  Json hot = Json::array(), warm = Json::array();
  hot.push_back(hot_entry(0, 80, evil));
  // Hot holds one entry with 80 hits plus nine with 10. Warm holds four with an empty preview at 2
  // hits and one at 1 hit, for fifteen entries in all.
  for (int i = 1; i < 10; ++i) hot.push_back(hot_entry(i, 10, "片段" + std::to_string(i)));
  for (int i = 10; i < 14; ++i) warm.push_back(hot_entry(i, 2, ""));
  warm.push_back(hot_entry(14, 1, "x"));
  m["mh"]["hot"] = hot;
  m["mh"]["warm"] = warm;

  std::string page = render_report_html(m, with_component(fixtures() / "rt_stub.js"));
  // Twelve heat rows of fifteen entries; the trace takes eight hot ones.
  EXPECT_EQ(count(page, "<td style=\"font-size:12.5px\">"), 12u);
  EXPECT_NE(page.find("本窗口被复用最多的 8 条记忆"), std::string::npos);
  // The snippet is text in the table and cannot close the trace script.
  EXPECT_NE(page.find("&lt;/script&gt;&lt;script&gt;document.title=&#x27;pwned&#x27;"),
            std::string::npos);
  EXPECT_EQ(page.find("<script>document.title"), std::string::npos);
  EXPECT_EQ(count(page, "</script>"), 2u);
  EXPECT_NE(page.find("\\u003c/script>\\u003cscript>"), std::string::npos);

  ReportOptions hidden = with_component(fixtures() / "rt_stub.js");
  hidden.show_preview = false;
  std::string shared = render_report_html(m, hidden);
  EXPECT_EQ(shared.find("片段1"), std::string::npos);
  EXPECT_EQ(count(shared, "（片段已隐藏）"), 10u);  // 10 of the 12 rows carry a snippet
  EXPECT_NE(shared.find("指纹 00000000000a"), std::string::npos);
  // With previews hidden, the trace summary falls back to the fingerprint label.
  EXPECT_NE(shared.find("\"summary\":\"指纹 000000000001\""), std::string::npos);
  EXPECT_NE(shared.find("本次以 --no-preview 生成，片段已隐藏（可安全对外分享）。"),
            std::string::npos);

  // Without the component the block falls back to its note; the page is otherwise whole.
  std::string fallback = render_report_html(m, with_component(fixtures() / "missing.js"));
  EXPECT_NE(fallback.find("召回透视：未找到 recall_trace.js 组件"), std::string::npos);
  // The missing component removes every script block, yet later sections such as s5 still render.
  EXPECT_EQ(count(fallback, "<script>"), 0u);
  EXPECT_NE(fallback.find("<h2 id=\"s5\">"), std::string::npos);
}

TEST(Report, SaveHtmlCreatesDirectoriesAndUsesPlatformLineEnds) {
  TempDir dir;
  fs::path out = dir / "a/b/r.html";
  // save_html creates the missing a/b parents and returns the path it wrote.
  EXPECT_EQ(save_html("x\ny\n", out), out);
  EXPECT_EQ(tavro::test::read_file(out), "x\ny\n");
  // Under the Windows setting each \n is written as \r\n. The OS is switched back before any
  // check, so later tests see Linux line ends.
  tavro::platform::set_os(tavro::platform::Os::windows);
  save_html("z\n", out);
  tavro::platform::set_os(tavro::platform::Os::linux);
  EXPECT_EQ(tavro::test::read_file(out), "z\r\n");
  tavro::test::write_file(dir / "file", "");
  // The parent path is a regular file, so the folder cannot be created and save_html throws.
  EXPECT_THROW(save_html("x", dir / "file" / "r.html"), std::runtime_error);
  EXPECT_EQ(now_stamp().size(), 10u);
}

TEST(Timeline, EmptyRows) {
  TimelineOptions o;
  o.now = NOW;
  std::string page = render_timeline_html(Rows{}, o);
  // Sessions are split where the gap between events exceeds 30 minutes.
  EXPECT_NE(page.find("共 0 条事件 · 0 个会话（间隔超 30 分钟切分）"), std::string::npos);
  EXPECT_NE(page.find("<div class=\"card na\"><div class=\"n\">—</div><div class=\"t\">跨 Agent "
                      "记忆实况（CAR）</div><div class=\"d\">0/0 条命中来自其它 Agent</div>"),
            std::string::npos);
  EXPECT_NE(page.find("<div class=\"n\">0</div><div class=\"t\">参与 Agent 数</div><div "
                      "class=\"d\">—</div>"),
            std::string::npos);
  EXPECT_NE(page.find("<b>CAR 暂不可测。</b>仅检测到 1 个 Agent 的事件 —— 跨 Agent 无法构成分母——"),
            std::string::npos);
  EXPECT_NE(page.find("还没有任何事件 —— 时间线为空是诚实状态"), std::string::npos);
  EXPECT_EQ(page.find("class=\"sess\""), std::string::npos);
  expect_golden(page, "timeline_empty.html");
}

TEST(Timeline, SessionsAndRecallLines) {
  // Events at 10:00, 10:01, 10:02, 10:03 and 10:04, then 12:00. The 116-minute gap makes two
  // sessions. Session 1 has three recalls (one hit) and two other calls (the write and the
  // import).
  Json wr = write("2026-03-10T10:00:00+08:00", "dev-1", "codex", {"aaaaaaaaaaaa"});
  Json hit = recall("2026-03-10T10:01:00+08:00", "dev-1", "codex", {"aaaaaaaaaaaa"}, true, "q1");
  hit["retrieved_previews"] = {"<b>bold</b>"};
  hit["latency_ms"] = 640;
  Json miss = recall("2026-03-10T10:02:00+08:00", "dev-2", "workbuddy", {}, false);
  miss["note"] = "empty_recall_environment_default";
  Json plain_miss = recall("2026-03-10T10:03:00+08:00", "dev-2", "workbuddy", {}, false);
  Json imp{{"ts", "2026-03-10T10:04:00+08:00"}, {"call", "memory_import"}, {"imported", 3}};
  Json later = recall("2026-03-10T12:00:00+08:00", "dev-1", "codex", {"bbbbbbbbbbbb"}, false);
  // Without device_id, the recall renders an empty device tag.
  later.erase("device_id");
  Rows rows = {wr, hit, miss, plain_miss, imp, later};

  TimelineOptions o;
  o.now = NOW;
  std::string page = render_timeline_html(rows, o);
  EXPECT_NE(page.find("共 6 条事件 · 2 个会话"), std::string::npos);
  EXPECT_NE(page.find("<h3>会话 1 · 03-10 10:00–10:04 · 召回 3 次（命中 1）· 其它调用 2</h3>"),
            std::string::npos);
  EXPECT_NE(page.find("<h3>会话 2 · 03-10 12:00–12:00 · 召回 1 次（命中 0）· 其它调用 0</h3>"),
            std::string::npos);
  EXPECT_NE(
      page.find("<span class=\"tag hit\">命中</span>\u3000问题指纹 <code>q1</code>\u3000<span "
                "class=\"tag dev\">dev-1</span><span class=\"tag\">codex</span>\u3000640 "
                "ms\u3000→ 1 条</summary>"),
      std::string::npos);
  // The 12:00 recall has no prompt_hash, so its question fingerprint shows "无". Its one retrieved
  // fingerprint gives "→ 1 条".
  EXPECT_NE(page.find("问题指纹 <code>无</code>\u3000<span class=\"tag dev\"></span><span "
                      "class=\"tag\">codex</span>\u3000→ 1 条"),
            std::string::npos);
  EXPECT_NE(page.find("· &lt;b&gt;bold&lt;/b&gt;\u3000<span class=\"tag\">aaaaaaaaaaaa</span>"),
            std::string::npos);
  // Both misses get the "nothing recalled" line. Only the one whose note is
  // empty_recall_environment_default also gets the environment hint.
  EXPECT_EQ(count(page, "本次没有召回任何记忆"), 2u);
  EXPECT_EQ(count(page, "（疑似 environment 用了默认值 global ⇒ 带环境标签的记忆被排除）"), 1u);
  // This recall carries no retrieved_previews, so it shows the hidden marker even with previews
  // on.
  EXPECT_NE(page.find("· <span class=\"tag\">bbbbbbbbbbbb</span>（片段已隐藏）"),
            std::string::npos);
  // Two agents, but nothing recalled can be traced to another agent's write: CAR is 0 of 2,
  // measurable. With the only write removed nothing is attributable.
  rows.erase(rows.begin());
  std::string unattributed = render_timeline_html(rows, o);
  EXPECT_NE(unattributed.find("<b>CAR 暂不可测。</b>样本不足，无法构成跨 Agent 分母——"),
            std::string::npos);

  TimelineOptions hidden = o;
  hidden.show_preview = false;
  // Rendered with previews off, so the "<b>bold</b>" preview must not appear in any form.
  std::string shared = render_timeline_html(Rows{hit}, hidden);
  EXPECT_EQ(shared.find("bold"), std::string::npos);
  EXPECT_NE(shared.find("· <span class=\"tag\">aaaaaaaaaaaa</span>（片段已隐藏）"),
            std::string::npos);

  // A row without ts gives the "?–?" time range instead of failing.
  std::string timeless = render_timeline_html(Rows{Json{{"call", "memory_recall"}}}, o);
  EXPECT_NE(timeless.find("<h3>会话 1 · ?–? · 召回 1 次"), std::string::npos);
}

TEST(Timeline, SampleSetPage) {
  TimelineOptions o;
  o.now = NOW;
  std::string page = render_timeline_html(sample_rows(), o);
  EXPECT_EQ(count(page, "<div class=\"sess\">"), 4u);
  EXPECT_NE(page.find("<div class=\"n\">46.7%</div><div class=\"t\">跨 Agent 记忆实况（CAR）</div>"
                      "<div class=\"d\">7/15 条命中来自其它 Agent</div>"),
            std::string::npos);
  expect_golden(page, "timeline_sample.html");
}

TEST(CompactMetrics, RecordAndPagesEqualTheJsonForms) {
  // The tools print and render from compact metrics; the record and the page must be exactly
  // what the JSON record gives, for texts that need escaping or are not valid UTF-8 too.
  Rows odd;
  // Sixteen fingerprints. The six with i % 3 == 0 also get a write, dated days 1–9 in UTC.
  for (int i = 0; i < 16; ++i) {
    std::string fp = fmt::format("{:012x}", 0xabc000 + i);
    if (i % 3 == 0)
      odd.push_back(write("2026-03-0" + std::to_string(1 + i % 9) + "T10:00:00Z",
                          i % 2 ? "dev-1" : "dev-2", "codex", {fp}));
    // Recalled 1 to 4 times over nine days: hot and warm entries, some without a time.
    Json r = recall(fmt::format("2026-03-0{}T1{}:00:00+08:00", 1 + i % 9, i % 10), "dev-1",
                    i % 5 ? "harness" : "", {fp, fp, "NOT-A-FP"}, true, "q");
    // Every fourth recall loses its time and every seventh (from i = 1) loses its device, so
    // untimed and deviceless rows reach the metrics too.
    if (i % 4 == 0) r.erase("ts");
    if (i % 7 == 1) r.erase("device_id");
    const std::vector<std::string> snippets = {
        "引号\"和反斜杠\\", "制表\t符", "</script><b>x</b>", "bad \xff\xfe utf-8", "",
        "\x01\x1f control", "普通片段"};
    // The snippets rotate through quotes and backslashes, a tab, a script tag, invalid UTF-8
    // bytes, an empty text and control characters.
    r["retrieved_previews"] = {snippets[static_cast<std::size_t>(i) % snippets.size()]};
    // Each row is pushed (i % 4) + 1 times, so items are recalled 1 to 4 times and split between
    // hot and warm.
    for (int k = 0; k < (i % 4); ++k) odd.push_back(r);
    odd.push_back(r);
  }
  // An import with no time and a fractional latency.
  odd.push_back(Json{{"call", "memory_import"}, {"imported", 7}, {"latency_ms", 0.25}});
  struct Case {
    std::string name;
    Rows rows;
  };
  const Case cases[] = {{"no rows", {}}, {"sample set", sample_rows()}, {"odd texts", odd}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same rows go through both paths: the compact event table into Metrics, and the loaded
    // rows into compute. The JSON from to_json, the printed JSON and both preview modes of the
    // report must all match.
    Metrics m = compute_metrics(event_table_from_rows(c.rows), ComputeOptions{7, 1.5, NOW});
    Json record = m.to_json();
    EXPECT_EQ(record, compute(load_events_from_rows(c.rows), ComputeOptions{7, 1.5, NOW}));
    std::ostringstream printed;
    write_json(m, printed);
    EXPECT_EQ(printed.str(), tavro::platform::dump_pretty(record));
    for (bool preview : {true, false}) {
      ReportOptions o = with_component(fixtures() / "rt_stub.js");
      o.show_preview = preview;
      EXPECT_EQ(render_report_html(m, o), render_report_html(record, o));
    }
  }
}
