/*
 * Renders the value metrics as one self-contained HTML page and saves it. Both render_report_html
 * overloads reduce their input to the record JSON plus a short list of ShownEntry rows, so the
 * page code never expands the full entry lists. Most reads of the record go through at(), which
 * yields null for a missing member, and the formatters turn null or non-finite values into "—".
 * The page has five sections: key-number cards, a metrics table from _metric_rows, the heat table
 * with an optional script component, data sources, and warnings. Text taken from the record is
 * escaped with _esc, except pieces already built as markup.
 */
#include "tavro_value/report.hpp"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/paths.hpp"
#include "platform/text_file.hpp"
#include "platform/time.hpp"
#include "platform/utf8.hpp"
#include "tavro_value/metrics.hpp"

namespace tavro::value {

namespace fs = std::filesystem;

namespace {

// Accepts only JSON numbers with finite values; strings, null, NaN and infinity give nullopt,
// which the formatters show as "—".
std::optional<double> number(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  double d = v.get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// A member of a record, null when absent.
const Json& at(const Json& obj, std::string_view key) { return platform::member_or_null(obj, key); }

// Member b of member a of obj.
const Json& at(const Json& obj, std::string_view a, std::string_view b) {
  return at(at(obj, a), b);
}

// A count or other value as it stands in the record.
std::string plain(const Json& v) {
  // Strings appear without quotes; numbers and other values in one-line JSON form, so 3 shows as
  // "3" and 0.5 as "0.5"; null shows as "None".
  if (v.is_null()) return "None";
  if (v.is_string()) return v.get<std::string>();
  return platform::dump_line(v);
}

std::string esc_plain(const Json& v) { return _esc(plain(v)); }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// "key（n）、key（n）" of a map sorted by key, or "—".
std::string counted_entries(const Json& map, std::string_view open, std::string_view close) {
  if (!map.is_object() || map.empty()) return "—";
  std::vector<std::pair<std::string, std::string>> items;
  for (auto it = map.begin(); it != map.end(); ++it)
    items.emplace_back(it.key(), plain(it.value()));
  // Sorted by key before joining, so the order does not depend on how the record keeps its keys.
  // Keys and counts are escaped separately; {"b":2,"a":1} with open "（" gives "a（1）、b（2）". A
  // non-object or empty object gives "—".
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> parts;
  for (const auto& [k, n] : items)
    parts.push_back(_esc(k) + std::string(open) + _esc(n) + std::string(close));
  return join(parts, "、");
}

}  // namespace

// 0.4567 with 1 digit gives "45.7%"; non-numbers give "—".
std::string fmt_pct(const Json& ratio, int digits) {
  auto d = number(ratio);
  if (!d) return "—";
  return fmt::format("{}%", fmt::sprintf("%.*f", digits, *d * 100.0));
}

// Integer JSON is printed exactly; other finite numbers are truncated toward zero, so 3.9 gives
// "3" and -0.4 gives "0".
std::string fmt_int(const Json& v) {
  if (v.is_number_integer()) return platform::dump_line(v);
  auto d = number(v);
  if (!d) return "—";
  // printf gives the exact digits of any whole double; adding 0.0 turns -0 into 0.
  return fmt::sprintf("%.0f", std::trunc(*d) + 0.0);
}

// Integer JSON is printed exactly; 15.0 gives "15" and 2.6 gives "3".
std::string fmt_round0(const Json& v) {
  if (v.is_number_integer()) return platform::dump_line(v);
  auto d = number(v);
  if (!d) return "—";
  // printf rounds an exact half to the even neighbour.
  return fmt::sprintf("%.0f", *d + 0.0);
}

// Escapes the five characters special in HTML text and quoted attributes, e.g. a<b & "c" becomes
// a&lt;b &amp; &quot;c&quot;; other bytes, UTF-8 included, are copied.
std::string _esc(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Null becomes an empty string rather than "None"; other values are escaped in their plain form.
std::string _esc(const Json& value) {
  if (value.is_null()) return "";
  return _esc(std::string_view(plain(value)));
}

std::string _bar(const Json& fraction, double scale) {
  auto f = number(fraction);
  if (!f) return "";
  double w = scale != 0.0 ? *f * 100.0 / scale : 100.0;
  if (!(w >= 2.0)) w = 2.0;
  if (w > 100.0) w = 100.0;
  return fmt::sprintf("<div class=\"bar\"><i style=\"width:%.1f%%\"></i></div>", w);
}

// Stylesheet inlined in the page head, so the saved file needs no other file for its look.
const std::string CSS =
    R"css(:root{--bg:#0f1216;--card:#161a20;--line:#252b34;--fg:#e7eaf0;--dim:#9aa4b2;--green:#1D9E75;--purple:#7F77DD;--amber:#EF9F27;--red:#e0674f}
*{box-sizing:border-box}
body{margin:0;padding:32px 20px 64px;background:var(--bg);color:var(--fg);font:15px/1.7 -apple-system,"Segoe UI","Microsoft YaHei",sans-serif}
.wrap{max-width:940px;margin:0 auto}
h1{font-size:24px;margin:0 0 6px}
h2{font-size:18px;margin:34px 0 10px;padding-bottom:6px;border-bottom:1px solid var(--line)}
h3{font-size:15px;margin:20px 0 8px;color:var(--dim)}
.sub{color:var(--dim);font-size:13px;margin:0 0 18px}
.toc{background:var(--card);border:1px solid var(--line);border-radius:10px;padding:12px 16px;margin:18px 0}
.toc a{color:var(--purple);text-decoration:none;margin-right:14px;font-size:13px}
.cards{display:flex;flex-wrap:wrap;gap:12px;margin:16px 0}
.card{flex:1 1 150px;background:var(--card);border:1px solid var(--line);border-radius:12px;padding:14px 16px}
.card .n{font-size:26px;font-weight:700;line-height:1.25}
.card .t{color:var(--dim);font-size:12.5px;margin-top:4px}
.card .d{color:#6f7a89;font-size:11.5px;margin-top:2px}
.card.na .n{color:#5b6572}
table{width:100%;border-collapse:collapse;margin:12px 0;font-size:13.5px}
th,td{border-bottom:1px solid var(--line);padding:8px 10px;text-align:left;vertical-align:top}
th{color:var(--dim);font-weight:600;background:#12161b}
code{background:#1d232b;padding:1px 5px;border-radius:4px;font-size:12.5px}
.note,.warn,.ok{background:var(--card);border:1px solid var(--line);border-left:3px solid var(--purple);border-radius:8px;padding:10px 14px;margin:12px 0;font-size:13.5px}
.warn{border-left-color:var(--amber)}
.ok{border-left-color:var(--green)}
.bar{height:9px;border-radius:5px;background:#232a33;overflow:hidden;min-width:60px}
.bar i{display:block;height:100%;background:var(--green)}
details{background:var(--card);border:1px solid var(--line);border-radius:8px;padding:8px 12px;margin:6px 0}
details summary{cursor:pointer;font-size:13.5px}
.sess{border-left:2px solid var(--line);padding-left:12px;margin:14px 0}
.ev{margin:6px 0;font-size:13px}
.tag{display:inline-block;font-size:11px;padding:1px 6px;border-radius:4px;background:#232a33;color:var(--dim);margin-right:6px}
.tag.hit{background:#123f34;color:#9FE1CB}
.tag.miss{background:#3a2c2a;color:#e0a99a}
.tag.dev{background:#241f47;color:#CECBF6}
.d{color:#8a93a1;font-size:11.5px;line-height:1.45}
.foot{color:#6f7a89;font-size:12px;margin-top:26px;border-top:1px solid var(--line);padding-top:14px}
)css";

// The title is escaped; CSS is inserted as is.
std::string page_head(const std::string& title) {
  return "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n<title>" +
         _esc(std::string_view(title)) + "</title>\n<style>\n" + CSS + "</style>\n</head>\n";
}

// value, title and detail_html go in unescaped, so callers pass escaped or generated text; na adds
// the class that dims the number.
std::string card_html(const std::string& value, const std::string& title,
                      const std::string& detail_html, bool na) {
  return fmt::format(
      "<div class=\"card{}\"><div class=\"n\">{}</div><div class=\"t\">{}</div>"
      "<div class=\"d\">{}</div></div>\n",
      na ? " na" : "", value, title, detail_html);
}

// Builds the ten rows of the metrics table, with counts as "num/den" in plain form. render_page
// escapes name, sub, value and counts but inserts explain_html as is, so record text placed in an
// explanation is escaped here.
std::vector<MetricRow> _metric_rows(const Json& m) {
  const Json& recall = at(m, "recall");
  const Json& reuse = at(m, "reuse");
  const Json& csr = at(m, "csr");
  const Json& car = at(m, "car");
  const Json& counts = at(m, "mh", "counts");
  const Json& rec = at(m, "rec");
  const Json& tsr = at(m, "tsr");
  const Json& prov = at(m, "provenance");
  auto frac = [](const Json& a, const Json& b) { return plain(a) + "/" + plain(b); };
  auto measurable = [](const Json& r) {
    // Only a measurable of exactly true reads 可测; otherwise the escaped reason is shown, empty
    // when absent.
    return at(r, "measurable") == Json(true) ? std::string("可测") : _esc(at(r, "reason"));
  };
  // The minutes cell falls back to "—" when tsr.minutes is null or not a finite number; otherwise
  // it is rounded.
  std::string minutes = number(at(tsr, "minutes")) ? fmt_round0(at(tsr, "minutes")) + " 分钟" : "—";
  return {
      {"有效复用次数", "北极星 · " + plain(at(reuse, "basis")), fmt_int(at(reuse, "items")), "条",
       "每条被召回的记忆 = 一次本可以重说的信息；其中不重复的 " + esc_plain(at(reuse, "unique")) +
           " 条"},
      {"命中召回次数", "≥1 条命中即算一次（与上行不同口径）", fmt_int(at(recall, "hits")),
       frac(at(recall, "hits"), at(recall, "total")),
       "一次召回可能同时命中多条，故它 ≤ 有效复用条数"},
      {"FHR 首轮命中率", "新会话第一次召回就命中", fmt_pct(at(recall, "fhr_first")),
       frac(at(recall, "first_hits"), at(recall, "first_total")),
       "最贴近\"它一上来就记得我吗\"；<b>这个最该盯</b>"},
      {"FHR 整体命中率", "", fmt_pct(at(recall, "fhr")),
       frac(at(recall, "fhr_num"), at(recall, "fhr_den")), "含会话中途的追问，通常高于首轮"},
      {"CSR 跨设备命中率", "A 机写入、B 机召回", fmt_pct(at(csr, "value")),
       frac(at(csr, "num"), at(csr, "den")), measurable(csr)},
      {"CAR 跨 Agent 命中率", "A Agent 写入、B Agent 召回", fmt_pct(at(car, "value")),
       frac(at(car, "num"), at(car, "den")),
       measurable(car) + "<br><span class=\"d\">竞品无此维度：证明 Tavro "
                         "是\"通用记忆层\"而非某软件的插件</span>"},
      {"MH 热记忆占比", "", fmt_pct(at(m, "mh", "hot_share")),
       frac(at(counts, "hot"), at(counts, "total")),
       fmt::format("热 = 近 {} 天被用过或累计 ≥{} 次", HOT_DAYS, HOT_HITS)},
      {"REC 重复解释次数", plain(at(rec, "basis")), fmt_int(at(rec, "value")),
       frac(at(rec, "repeats"), at(rec, "total_recalls")),
       "同一会话里同一个问题被问了第二次 = 用户不得不重说"},
      {"TSR 省下时间", plain(at(tsr, "basis")), minutes, plain(at(tsr, "reuse_items")) + " 条复用",
       "最有冲击力的一栏；按每次 " + esc_plain(at(tsr, "per_event_minutes")) + " 分钟折算"},
      {"溯源覆盖率", "", fmt_pct(at(prov, "coverage")), frac(at(prov, "known"), at(prov, "total")),
       "能挂回\"哪台机器/哪个 Agent 写的\"的命中占比；接不上的记为未知，<b>不计入</b>任何比率"},
  };
}

// Component location under the platform resource directory, used when ReportOptions gives none.
fs::path default_component_path() {
  return platform::resource_dir() / "static" / "recall_trace.js";
}

namespace {

// Plain form of each array item joined by sep; a non-array or empty array gives "—".
std::string joined_ids(const Json& list, std::string_view sep) {
  std::vector<std::string> parts;
  if (list.is_array())
    for (const Json& x : list) parts.push_back(plain(x));
  return parts.empty() ? "—" : join(parts, sep);
}

// What the page shows of the memory entries: the first rows of the heat table (hot entries,
// then warm ones) and the largest recall count, taken from a JSON record or from compact
// metrics. Only these few are ever turned into text.
constexpr std::size_t HEAT_ROWS = 12, TRACE_ITEMS = 8;

// One row of the heat table reduced to strings: the _html fields are escaped, while preview is raw
// and escaped only when shown.
struct ShownEntry {
  std::string preview;   // empty when the entry has none
  std::string fp_html;   // the fingerprint, escaped
  std::string fp_label;  // the fingerprint as text, empty when it is not text
  std::string hits_html;
  double hits = 0;
  std::string last_html;
  std::string devices, agents;  // joined by "/", "—" when empty
};

struct ShownEntries {
  std::vector<ShownEntry> rows;
  std::size_t hot = 0;  // how many of the rows are hot entries
  double top = 0;       // the largest recall count of all hot and warm entries
};

// Reads one JSON entry defensively: a missing fp or last gives empty text, and a non-numeric hits
// counts as 0 for the bar.
ShownEntry shown_entry(const Json& e) {
  ShownEntry s;
  if (!at(e, "preview").is_null()) s.preview = plain(at(e, "preview"));
  s.fp_html = _esc(at(e, "fp"));
  if (at(e, "fp").is_string()) s.fp_label = at(e, "fp").get<std::string>();
  s.hits_html = esc_plain(at(e, "hits"));
  s.hits = number(at(e, "hits")).value_or(0.0);
  s.last_html = _esc(at(e, "last"));
  s.devices = joined_ids(at(e, "devices"), "/");
  s.agents = joined_ids(at(e, "agents"), "/");
  return s;
}

// Hot entries come before warm ones and rows stop at HEAT_ROWS. Every entry still updates top, so
// bars scale against the largest count of all. hot counts the kept rows that are hot: 15 hot
// entries give 12 rows, all hot.
ShownEntries shown_entries(const Json& m) {
  ShownEntries out;
  for (const char* bucket : {"hot", "warm"}) {
    const Json& list = at(m, "mh", bucket);
    if (!list.is_array()) continue;
    for (const Json& e : list) {
      out.top = std::max(out.top, number(at(e, "hits")).value_or(0.0));
      if (out.rows.size() >= HEAT_ROWS) continue;
      out.rows.push_back(shown_entry(e));
      if (bucket == std::string_view("hot")) ++out.hot;
    }
  }
  return out;
}

// Same selection from compact entries. Fingerprints and times consist of hex digits, digits, "-",
// " " and ":", so they fill the HTML fields unescaped. Each list has at most one writer
// identifier, "—" when the write is unknown.
ShownEntries shown_entries(const Metrics& m) {
  ShownEntries out;
  auto id = [&](std::uint32_t i) {
    return i == MemoryEntry::NO_WRITER ? std::string("—") : std::string(m.id(i));
  };
  for (const auto* list : {&m.hot, &m.warm}) {
    for (const MemoryEntry& e : *list) {
      out.top = std::max(out.top, static_cast<double>(e.hits));
      if (out.rows.size() >= HEAT_ROWS) continue;
      ShownEntry s;
      s.preview = m.preview(e);
      s.fp_html = s.fp_label = e.fp_text();
      s.hits_html = std::to_string(e.hits);
      s.hits = static_cast<double>(e.hits);
      s.last_html = e.last_text();
      s.devices = id(e.device);
      s.agents = id(e.agent);
      out.rows.push_back(std::move(s));
      if (list == &m.hot) ++out.hot;
    }
  }
  return out;
}

// Shows the preview when previews are allowed and present, otherwise the fingerprint, or "—" when
// it is not text.
std::string trace_label(const ShownEntry& e, bool show_preview) {
  if (show_preview && !e.preview.empty()) return e.preview;
  return "指纹 " + (e.fp_label.empty() ? std::string("—") : e.fp_label);
}

// JSON for a script element: no "<" survives, so no text can close the element.
std::string script_json(const Json& value) {
  std::string s = platform::dump_line(value);
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '<')
      out += "\\u003c";
    else
      out += c;
  }
  return out;
}

std::string trace_block(const ShownEntries& shown, bool show_preview,
                        const std::optional<fs::path>& component) {
  // Only hot rows feed the trace; they are the first rows of shown.rows, so the first n rows are
  // hot, at most TRACE_ITEMS of them.
  const std::size_t n = std::min(shown.hot, TRACE_ITEMS);
  // Without a hot entry a note replaces the component.
  if (n == 0)
    return "<div class=\"note\" "
           "id=\"s3-trace\">召回透视：本窗口内没有被复用的记忆，没有可透视的条目 "
           "—— 这是诚实空态，不会造假条目填充。</div>\n";
  Json items = Json::array();
  for (std::size_t i = 0; i < n; ++i)
    items.push_back(Json{{"summary", trace_label(shown.rows[i], show_preview)},
                         {"source", shown.rows[i].agents}});

  // An unreadable component file gives a note instead of the scripts; the heat table above still
  // shows the data.
  platform::TextRead script =
      platform::read_text_lenient(component ? *component : default_component_path());
  if (!script.ok())
    return "<div class=\"note\" id=\"s3-trace\">召回透视：未找到 recall_trace.js "
           "组件，本区块降级为上方热度表（功能不受影响）。</div>\n";
  std::string code = script.text;
  // The component is ours, but a stray closing tag inside it must not end the element early.
  for (std::size_t p = 0; (p = code.find("</", p)) != std::string::npos; p += 3)
    code.replace(p, 2, "<\\/");

  // Options for RecallTrace.render, the title carrying the item count.
  Json options =
      Json{{"title", fmt::format("本窗口被复用最多的 {} 条记忆（按命中次数排序）", items.size())},
           {"emptyText", "本窗口内没有被复用的记忆"}};
  // The component code is inlined, then a second script renders the items into #rt-weekly only
  // when the element exists and window.RecallTrace was defined.
  return "<div id=\"s3-trace\" style=\"--code:#f6f8fa;--txt:#24292f;--line:#d0d7de;--sub:#57606a;"
         "--accent:#0969da;--warn:#9a6700;margin-top:10px\">\n"
         "<div class=\"sub\" style=\"margin-bottom:4px\">召回透视（与对比台 / "
         "时间线同款组件）：点开看每条被复用记忆的摘要。</div>\n"
         "<div id=\"rt-weekly\"></div>\n<script>\n" +
         code + "\n</script>\n<script>\n(function(){var items=" + script_json(items) +
         ";var el=document.getElementById(\"rt-weekly\");"
         "if(el&&window.RecallTrace){RecallTrace.render(el,items," +
         script_json(options) + ");}})();\n</script>\n</div>\n";
}

// Builds the page in one string in section order. m is read through null-tolerant lookups except
// imported_memories, and shown supplies the heat rows, so the full entry lists are not needed.
std::string render_page(const Json& m, const ShownEntries& shown, const ReportOptions& o) {
  std::string h = page_head(o.title);
  h += "<body>\n<div class=\"wrap\">\n";
  h += "<h1>" + _esc(std::string_view(o.title)) + "</h1>\n";

  const Json& wd = at(m, "window_days");
  // A window of null or 0 days is shown as 全部; other values appear in plain form.
  std::string window = (wd.is_null() || (wd.is_number() && wd.get<double>() == 0.0))
                           ? std::string("全部")
                           : esc_plain(wd);
  h += "<p class=\"sub\">统计口径：最近 " + window + " 天 · 生成于 " + _esc(at(m, "generated_at")) +
       " ·<br>数据源：本机事件文件（<b>只存指纹与 80 字符内片段，不出本机</b>）</p>\n";
  h += "<div class=\"toc\"><b style=\"font-size:13px\">目录</b>\u3000<a href=\"#s1\">核心数字</a>"
       "<a href=\"#s2\">指标明细</a><a href=\"#s3\">记忆热度</a><a href=\"#s4\">数据来源</a>"
       "<a href=\"#s5\">边界与诊断</a></div>\n";
  // Only an explicit true in empty shows the empty-window notice.
  if (at(m, "empty") == Json(true))
    h += "<div class=\"warn\"><b>还没有任何事件。</b>本报告显示\"—\"是诚实的空态，不是失败：先让 "
         "Agent 真的去用记忆（配置 P0-1 的主动记忆规则），跑几次后重新生成即可。</div>\n";

  // 1. Key numbers.
  const Json& recall = at(m, "recall");
  const Json& csr = at(m, "csr");
  const Json& car = at(m, "car");
  const Json& counts = at(m, "mh", "counts");
  const Json& minutes = at(m, "tsr", "minutes");
  auto frac = [](const Json& a, const Json& b) { return esc_plain(a) + "/" + esc_plain(b); };
  h += "<h2 id=\"s1\">1 · 核心数字</h2>\n<div class=\"cards\">\n";
  // Each card's na flag follows whether the underlying value is null, so an unmeasurable metric
  // shows a dimmed "—".
  h += card_html(fmt_int(at(m, "reuse", "items")), "有效复用", "条记忆被用上",
                 at(m, "reuse", "items").is_null());
  h += card_html(fmt_pct(at(recall, "fhr_first")), "首轮命中率",
                 frac(at(recall, "first_hits"), at(recall, "first_total")),
                 at(recall, "fhr_first").is_null());
  h += card_html(fmt_pct(at(csr, "value")), "跨设备命中", frac(at(csr, "num"), at(csr, "den")),
                 at(csr, "value").is_null());
  h += card_html(fmt_pct(at(car, "value")), "跨 Agent 命中", frac(at(car, "num"), at(car, "den")),
                 at(car, "value").is_null());
  h += card_html(number(minutes) ? fmt_round0(minutes) : "—", "省下时间", "分钟（估算）",
                 minutes.is_null());
  h += card_html(fmt_pct(at(m, "mh", "hot_share")), "热记忆占比",
                 frac(at(counts, "hot"), at(counts, "total")), at(m, "mh", "hot_share").is_null());
  h += "</div>\n<div class=\"note\">「—」= <b>测不了</b>，不是 0。最典型的是跨设备/跨 "
       "Agent 命中率：<br>本机事件文件只覆盖 1 台设备时，分母前提不成立，报 0% 属于编造。</div>\n";

  // 2. Metrics table.
  h += "<h2 id=\"s2\">2 · 指标明细（每个比率都配绝对条数）</h2>\n<table>\n"
       "<tr><th style=\"width:30%\">指标</th><th style=\"width:14%\">数值</th>"
       "<th style=\"width:14%\">条数</th><th>说明</th></tr>\n";
  for (const MetricRow& r : _metric_rows(m)) {
    h += "<tr><td><b>" + _esc(std::string_view(r.name)) + "</b>";
    if (!r.sub.empty()) h += "<div class=\"d\">" + _esc(std::string_view(r.sub)) + "</div>";
    h += "</td><td>" + _esc(std::string_view(r.value)) + "</td><td>" +
         _esc(std::string_view(r.counts)) + "</td><td>" + r.explain_html + "</td></tr>\n";
  }
  h += "</table>\n";

  // 3. Memory heat.
  h += "<h2 id=\"s3\">3 · 记忆热度（哪些记忆真的在帮你）</h2>\n<table>\n"
       "<tr><th>记忆</th><th style=\"width:64px\">被复用</th><th style=\"width:88px\">最近一次</th>"
       "<th style=\"width:110px\">热度</th><th style=\"width:150px\">来源</th></tr>\n";
  if (shown.rows.empty())
    h += "<tr><td colspan=\"5\" style=\"color:#6f7a89\">窗口内没有被复用的记忆 —— "
         "报告不会为空编造内容。</td></tr>\n";
  for (const ShownEntry& e : shown.rows) {
    // With previews allowed, the escaped preview is shown. With previews hidden, an entry that has
    // one shows a placeholder and one without shows its fingerprint.
    std::string memory = (o.show_preview && !e.preview.empty()) ? _esc(std::string_view(e.preview))
                         : !e.preview.empty() ? std::string("（片段已隐藏）")
                                              : "指纹 " + e.fp_html;
    // The bar fraction is hits over the largest count, e.g. 3 against 12 gives 0.25; with top 0
    // the bar is omitted.
    h += "<tr><td style=\"font-size:12.5px\">" + memory + "</td><td>" + e.hits_html + "</td><td>" +
         e.last_html + "</td><td>" +
         _bar(shown.top > 0 ? Json(e.hits / shown.top) : Json(nullptr)) +
         "</td><td style=\"font-size:11.5px;color:#9aa4b2\">" + _esc(std::string_view(e.devices)) +
         " · " + _esc(std::string_view(e.agents)) + "</td></tr>\n";
  }
  h += "</table>\n<p class=\"sub\">热 " + esc_plain(at(counts, "hot")) + " 条 · 温 " +
       esc_plain(at(counts, "warm")) + " 条 ·<br>冷（写入但从未命中）" +
       esc_plain(at(counts, "cold")) + " 条。";
  if (!o.show_preview) h += "<br>本次以 --no-preview 生成，片段已隐藏（可安全对外分享）。";
  h += "</p>\n";
  h += trace_block(shown, o.show_preview, o.component);

  // 4. Data sources.
  const Json& lat = at(m, "latency");
  std::string latency = "—";
  // Latency appears only when n is a positive number; p50 and p95 print in whole milliseconds, and
  // n is read as an integer.
  if (number(at(lat, "n")).value_or(0) > 0)
    latency = fmt::sprintf("P50 %.0f ms · P95 %.0f ms（n=%d）", number(at(lat, "p50")).value_or(0),
                           number(at(lat, "p95")).value_or(0), at(lat, "n").get<long long>());
  std::string writes = esc_plain(at(m, "provenance", "writes_indexed")) + " 条";
  // Read directly rather than through at, since the key exists only when imports were counted.
  if (m.is_object() && m.contains("imported_memories"))
    writes +=
        "（另有批量导入 " + esc_plain(m["imported_memories"]) + " 条，无文本指纹、无法参与溯源）";
  std::string files = "<ul style=\"margin:0;padding-left:18px\">";
  const Json& file_list = at(m, "files");
  // A missing or empty file list shows a single "—" item; each file name is escaped inside code.
  if (!file_list.is_array() || file_list.empty()) files += "<li>—</li>";
  if (file_list.is_array())
    for (const Json& f : file_list) files += "<li><code>" + _esc(f) + "</code></li>";
  files += "</ul>";
  h += "<h2 id=\"s4\">4 · 数据来源</h2>\n<table>\n<tr><th "
       "style=\"width:22%\">项</th><th>值</th></tr>\n";
  // value_html is inserted as is, so callers escape.
  auto row = [&](std::string_view item, const std::string& value_html) {
    h += "<tr><td>" + std::string(item) + "</td><td>" + value_html + "</td></tr>\n";
  };
  row("事件行数", esc_plain(at(m, "events")));
  // The same helper serves devices, agents and call tallies with different brackets, so calls
  // render as e.g. memory_recall×5.
  row("设备", counted_entries(at(m, "devices"), "（", "）"));
  row("Agent", counted_entries(at(m, "agents"), "（", "）"));
  row("工具调用", counted_entries(at(m, "calls"), "×", ""));
  row("召回时延", latency);
  row("已建立索引的本机写入", writes);
  row("事件文件", files);
  h += "</table>\n";

  // 5. Limits.
  h += "<h2 id=\"s5\">5 · 边界与诊断（不能宣称什么）</h2>\n";
  const Json& warnings = at(m, "warnings");
  // Each warning is escaped into its own box; with none, a single OK box appears.
  if (warnings.is_array() && !warnings.empty()) {
    for (const Json& w : warnings) h += "<div class=\"warn\">" + _esc(w) + "</div>\n";
  } else {
    h += "<div class=\"ok\">本窗口内未发现异常信号。</div>\n";
  }
  h += "<div class=\"note\"><b>本报告不证明因果关系。</b>它证明\"记忆被召回并被用上了多少次\"，<br>"
       "不证明\"任务因此成功\"。要硬因果证据，需做开/关记忆的对照实验（P2，小样本抽样）。</div>\n";
  h += "<p class=\"foot\">由 <code>scripts/value_report</code> 生成 · 指标口径见<br>"
       "《Tavro 价值感知与量化方案》§4 · 事件由 <code>tavro_mcp.telemetry</code> 采集</p>\n";
  h += "</div>\n</body>\n</html>\n";
  return h;
}

}  // namespace

// Only the trace block, built from a JSON record with the same selection as the full page.
std::string _render_trace_block(const Json& m, bool show_preview,
                                const std::optional<fs::path>& component) {
  return trace_block(shown_entries(m), show_preview, component);
}

std::string render_report_html(const Json& m, const ReportOptions& o) {
  return render_page(m, shown_entries(m), o);
}

// Uses the compact entries directly, so a long history renders without expanding its entries to
// JSON.
std::string render_report_html(const Metrics& m, const ReportOptions& o) {
  return render_page(m.record, shown_entries(m), o);
}

// Errors creating parent directories are ignored, and the write reports any failure itself. The
// page is written atomically with the platform's newlines, and a failed write throws runtime_error
// with the path and the platform's error text.
fs::path save_html(const std::string& html, const fs::path& out) {
  std::error_code ec;
  if (out.has_parent_path()) fs::create_directories(out.parent_path(), ec);
  platform::WriteResult w = platform::write_file_atomic(out, platform::to_platform_newlines(html));
  if (!w.ok) throw std::runtime_error("无法写入报告 " + out.string() + "：" + w.error);
  return out;
}

// Today's date in local time as YYYY-MM-DD.
std::string now_stamp() { return platform::format_local(platform::now(), "%Y-%m-%d"); }

}  // namespace tavro::value
