/*
 * Builds the HTML of the session timeline page. render_timeline_html takes metrics from the
 * options or computes them, splits the events into sessions, and appends in order: the page head,
 * a summary line, a privacy note, the cross-agent card from _render_car_card, and one block per
 * session from session_block. A session block lists only memory_recall events, with fingerprint,
 * device, agent, latency and retrieved refs; other calls are only counted. Strings taken from
 * events, agent names and the CAR reason pass through _esc before they enter the markup.
 */
#include "tavro_value/timeline.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/time.hpp"
#include "tavro_value/metrics.hpp"
#include "tavro_value/report.hpp"

namespace tavro::value {

namespace {

// A member of a record, null when absent.
const Json& at(const Json& obj, std::string_view key) { return platform::member_or_null(obj, key); }

// Formats the event's time with format_utc8 and the given strftime-style pattern, or gives "?"
// when the event has no parseable time.
std::string when(const EventTable& t, const Event& e, const char* fmt) {
  auto ts = t.time(e);
  return ts ? platform::format_utc8(*ts, fmt) : std::string("?");
}

std::string session_block(const EventTable& t, std::size_t number, std::size_t b, std::size_t end,
                          bool show_preview) {
  const StringPool& P = t.pool;
  // Looked up with find rather than interned, because the table is const. If no event ever used
  // memory_recall, the symbol is NO_SYM, every event is skipped, and the counts stay zero.
  const Sym RECALL = P.find("memory_recall");
  const auto& ev = t.events;
  std::size_t recalls = 0, hits = 0;
  // A first pass counts recalls and hits, because the heading that shows them is written before
  // the details. Other calls are the session's events minus its recalls.
  for (std::size_t i = b; i < end; ++i) {
    if (RECALL == NO_SYM || ev[i].call != RECALL) continue;
    ++recalls;
    if (ev[i].hit) ++hits;
  }
  std::string h = "<div class=\"sess\">\n";
  // The heading reads ev[b] and ev[end - 1], so every session range passed in must be non-empty.
  h += fmt::format("<h3>会话 {} · {}–{} · 召回 {} 次（命中 {}）· 其它调用 {}</h3>\n", number,
                   when(t, ev[b], "%m-%d %H:%M"), when(t, ev[end - 1], "%H:%M"), recalls, hits,
                   (end - b) - recalls);
  for (std::size_t i = b; i < end; ++i) {
    const Event& e = ev[i];
    if (RECALL == NO_SYM || e.call != RECALL) continue;
    // A missing or empty prompt_hash is shown as a placeholder instead of as an empty code
    // element.
    std::string_view prompt = P.text(e.prompt_hash);
    h += "<details><summary>";
    h += e.hit ? "<span class=\"tag hit\">命中</span>" : "<span class=\"tag miss\">未命中</span>";
    h += "\u3000问题指纹 <code>" + (prompt.empty() ? std::string("无") : _esc(prompt)) + "</code>";
    h += "\u3000<span class=\"tag dev\">" + _esc(P.text(e.device)) + "</span><span class=\"tag\">" +
         _esc(P.text(e.agent)) + "</span>";
    if (e.has_latency) h += "\u3000" + fmt_round0(Json(e.latency_ms)) + " ms";
    h += fmt::format("\u3000→ {} 条</summary>\n", e.retrieved_count);
    // The refs of an event form a contiguous run of retrieved_count entries starting at the
    // returned pointer.
    const Ref* r = t.retrieved(e);
    for (std::uint32_t k = 0; k < e.retrieved_count; ++k) {
      std::string fp = _esc(P.text(r[k].fp));
      std::string_view preview = P.text(r[k].preview);
      // When previews are off or a ref has no preview, only its fingerprint is shown, with a note
      // that the snippet is hidden.
      if (show_preview && !preview.empty())
        h += "<div class=\"ev\">· " + _esc(preview) + "\u3000<span class=\"tag\">" + fp +
             "</span></div>\n";
      else
        h += "<div class=\"ev\">· <span class=\"tag\">" + fp + "</span>（片段已隐藏）</div>\n";
    }
    // A recall that returned nothing gets an explicit line. empty_default adds a hint that a
    // default environment excluded tagged memories.
    if (e.retrieved_count == 0) {
      h += "<div class=\"ev\" style=\"color:#8a93a1\">本次没有召回任何记忆";
      if (e.empty_default) h += "（疑似 environment 用了默认值 global ⇒ 带环境标签的记忆被排除）";
      h += "</div>\n";
    }
    h += "</details>\n";
  }
  h += "</div>\n";
  return h;
}

}  // namespace

std::string _render_car_card(const Json& m) {
  const Json& car = at(m, "car");
  const Json& agents = at(m, "agents");
  std::string h = "<h2 id=\"s-car\">跨 Agent 记忆实况</h2>\n<div class=\"cards\">\n";
  h += card_html(fmt_pct(at(car, "value")), "跨 Agent 记忆实况（CAR）",
                 fmt_int(at(car, "num")) + "/" + fmt_int(at(car, "den")) + " 条命中来自其它 Agent",
                 at(car, "value").is_null());
  // Agents are copied out and sorted by name, so the listing does not depend on the member order
  // of the record.
  std::vector<std::pair<std::string, std::string>> entries;
  if (agents.is_object())
    for (auto it = agents.begin(); it != agents.end(); ++it)
      entries.emplace_back(it.key(), _esc(it.value()));
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string detail;
  for (std::size_t i = 0; i < entries.size(); ++i)
    detail += (i ? "、" : "") + _esc(std::string_view(entries[i].first)) + "（" +
              entries[i].second + "）";
  // The card shows how many agents the record lists; its detail falls back to a dash when there
  // are none.
  h += card_html(std::to_string(entries.size()), "参与 Agent 数", detail.empty() ? "—" : detail,
                 false);
  h += "</div>\n";
  // A null CAR value gets a warning with the record's reason, or a default text, instead of being
  // shown as 0%.
  if (at(car, "value").is_null()) {
    std::string reason = _esc(at(car, "reason"));
    h += "<div class=\"warn\"><b>CAR 暂不可测。</b>" +
         (reason.empty() ? std::string("样本不足，无法构成跨 Agent 分母") : reason) +
         "—— 这是诚实空态，不是 0%。让至少两个 Agent 都用上同一把 Key（同一 org）后重新生成即可。"
         "</div>\n";
  } else {
    h += "<div class=\"note\">CAR = 其它 Agent 写入、被本 Agent 召回的记忆占比。这是 Tavro 作为"
         "「通用记忆层」而非某软件插件的关键证据：记忆在不同 Agent 之间真正流通。</div>\n";
  }
  h +=
      "<div class=\"note\"><b>数据边界：</b>本卡数字<b>只来自你本机的 <code>events.jsonl</code></b>"
      "（仅存指纹与 80 字符内片段），<b>不上报任何服务端</b>。需多端汇总的服务端通道为 P1 "
      "立项，不在本版。</div>\n";
  return h;
}

// Uses o.m for the cross-agent card when it is set. Otherwise it computes metrics over the whole
// table with no window, the default minutes per event and o.now.
std::string render_timeline_html(const EventTable& t, const TimelineOptions& o) {
  // The cross-agent card reads only the record's counts, never the memory entries.
  Json m =
      o.m ? *o.m : compute_metrics(t, ComputeOptions{std::nullopt, TS_PER_MINUTE, o.now}).record;
  // Each session is a [first, second) range of event indices, and ranges are numbered from 1 in
  // the order returned.
  auto sessions = split_sessions(t);
  std::string h = page_head(o.title);
  h += "<body>\n<div class=\"wrap\">\n<h1>" + _esc(std::string_view(o.title)) + "</h1>\n";
  h += fmt::format(
      "<p class=\"sub\">共 {} 条事件 · {} 个会话（间隔超 {} 分钟切分）·<br>"
      "点任意一行可展开\"这次召回了哪几条、来自哪台设备\"</p>\n",
      t.size(), sessions.size(), SESSION_GAP_MIN);
  h += "<div class=\"note\">本地事件只保留 <b>指纹 + 80 字符内片段</b>，所以这里是片段不是全文<br>"
       "—— 这是刻意的隐私取舍（可用 <code>TAVRO_TELEMETRY_PREVIEW=0</code> "
       "连片段都关掉）。<br>要看全文请用服务端时间线页。</div>\n";
  h += _render_car_card(m);
  // An empty table still produces the full page, with a warning in place of session blocks.
  if (t.size() == 0)
    h += "<div class=\"warn\">还没有任何事件 —— 时间线为空是诚实状态，不会用假条目填充。</div>\n";
  for (std::size_t i = 0; i < sessions.size(); ++i)
    h += session_block(t, i + 1, sessions[i].first, sessions[i].second, o.show_preview);
  h += "<p class=\"foot\">由 <code>scripts/timeline_view</code> "
       "生成</p>\n</div>\n</body>\n</html>\n";
  return h;
}

std::string render_timeline_html(const Rows& rows, const TimelineOptions& options) {
  // Converts the rows to an event table first, so both overloads render through the same code.
  return render_timeline_html(event_table_of(rows), options);
}

}  // namespace tavro::value
