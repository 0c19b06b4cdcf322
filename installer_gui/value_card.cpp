/*
 * Builds the value card shown after an install, then prints it. first_screen loads the local event
 * table, cuts it to the last `days` days, computes metrics, asks the service's /health for status
 * and region, and can add an HTML report and a member status check. card_lines turns that card
 * into titled rows, and print_value_card writes them to the log. Each failing step leaves its
 * field null or adds a note instead of stopping, so the finished install is never undone by the
 * card.
 */
#include "installer_gui/value_card.hpp"

#include <chrono>

#include "installer_gui/service_client.hpp"
#include "platform/utf8.hpp"
#include "tavro_value/events.hpp"
#include "tavro_value/metrics.hpp"
#include "tavro_value/report.hpp"

namespace tavro::installer {

namespace {

// A member of a record, null when absent.
const Json& at(const Json& obj, std::string_view key) { return platform::member_or_null(obj, key); }

// A health field as text; missing or null stays null.
Json health_text(const Json& health, std::string_view key) {
  // Non-string values become one-line JSON text; a number 3, for example, becomes "3".
  const Json& v = at(health, key);
  if (v.is_null()) return nullptr;
  if (v.is_string()) return v;
  return platform::dump_line(v);
}

// An empty string counts as absent: "" gives the fallback.
std::string text_or(const Json& v, const std::string& fallback) {
  if (v.is_string() && !v.get_ref<const std::string&>().empty()) return v.get<std::string>();
  return fallback;
}

// Lower ranks are worse: rejected or revoked rank 0, approved ranks 5, and an unrecognised status
// ranks 9.
int severity(const std::string& status) {
  if (status == "rejected" || status == "revoked") return 0;
  if (status == "pending") return 1;
  if (status == "missing_subject") return 2;
  if (status == "not_registered") return 3;
  if (status == "unknown") return 4;
  if (status == "approved") return 5;
  return 9;
}

}  // namespace

// Seconds become milliseconds (2.5 gives 2500). A failed call, a thrown exception or a non-object
// body gives nothing, and an empty body counts as an empty object.
std::optional<Json> service_status(double timeout_s) {
  try {
    ServiceCall call;
    call.method = "GET";
    call.path = "/health";
    call.timeout = std::chrono::milliseconds(static_cast<long long>(timeout_s * 1000.0));
    ServiceResult r = call_service(call);
    if (!r.ok) return std::nullopt;
    if (platform::trim(r.raw).empty()) return Json::object();
    if (!r.json || !r.json->is_object()) return std::nullopt;
    return *r.json;
  } catch (...) {
    return std::nullopt;
  }
}

Json first_screen(const Targets& t, const std::vector<std::string>& agents,
                  const std::string& device_id, const FirstScreenOptions& o) {
  using namespace tavro::value;
  // One timestamp serves the windowing, compute and the report name, so all of them use the same
  // cutoff.
  const SysTime now = platform::now();
  EventTable table;
  bool events_unreadable = false;
  try {
    table = load_event_table({t.events()});
  } catch (const std::exception& e) {
    // The install is finished; an unreadable events file only empties the numbers.
    table = EventTable{};
    events_unreadable = true;
    platform::log_line(o.log, std::string("  ⚠ 事件文件读不了，价值卡按没有数据显示：") + e.what());
  }
  window_table(table, o.days, now);
  ComputeOptions co;
  co.window_days = o.days;
  co.now = now;
  Json m = compute(table, co);
  // With zero events, reuse and first-hit become null instead of 0.
  const bool no_events = at(m, "events") == Json(0);

  std::optional<Json> health = service_status(o.health_timeout_s);
  // A missing health answer becomes an empty object, so service and region both end up null.
  Json h = health ? *health : Json::object();

  Json card = Json::object();
  card["connected"] = agents;
  card["device_id"] = device_id;
  card["service"] = health_text(h, "status");
  card["region"] = health_text(h, "region");
  card["events"] = at(m, "events");
  card["reuse_items"] = no_events ? Json(nullptr) : at(at(m, "reuse"), "items");
  card["fhr_first"] = no_events ? Json(nullptr) : at(at(m, "recall"), "fhr_first");
  card["csr"] = at(at(m, "csr"), "value");
  card["car"] = at(at(m, "car"), "value");
  card["tsr_minutes"] = at(at(m, "tsr"), "minutes");
  card["report"] = nullptr;
  card["member_status"] = nullptr;

  // The report is skipped when the events could not be read, because it would claim there were
  // none; the note is written only when the caller passed a pointer for it.
  if (o.make_report && events_unreadable) {
    if (o.report_note) *o.report_note = "未生成（事件文件读不了，报告会误说没有任何事件）";
  } else if (o.make_report) {
    try {
      ReportOptions ro;
      ro.title = REPORT_TITLE;
      fs::path out = t.reports_dir() / ("value_report_" + now_stamp() + ".html");
      card["report"] = save_html(render_report_html(m, ro), out).string();
    } catch (...) {
      card["report"] = nullptr;
    }
  }
  if (o.with_status && o.status_check) {
    try {
      Json result = o.status_check(t);
      const Json& checked = at(result, "checked");
      // member_status is set only when `checked` is a non-empty array; otherwise it stays null.
      if (checked.is_array() && !checked.empty()) card["member_status"] = result;
    } catch (...) {
      card["member_status"] = nullptr;
    }
  }
  return card;
}

std::vector<CardRow> card_lines(const Json& card) {
  using value::fmt_pct;
  using value::fmt_round0;
  std::vector<CardRow> rows;

  const Json& connected = at(card, "connected");
  std::vector<std::string> ids;
  if (connected.is_array())
    for (const Json& a : connected) ids.push_back(a.is_string() ? a.get<std::string>() : a.dump());
  std::string joined;
  // Ids are joined with "、", so ["codex","harness"] gives "codex、harness".
  for (std::size_t i = 0; i < ids.size(); ++i) joined += (i ? "、" : "") + ids[i];
  rows.push_back({"已接好的软件", std::to_string(ids.size()) + " 个", ids.empty() ? "—" : joined});

  rows.push_back({"这台电脑的编号", text_or(at(card, "device_id"), "—"),
                  "本机独有；报障时给这个，用来区分是哪台电脑"});

  std::string region = text_or(at(card, "region"), "");
  // Without a region, the sub-line shows the service's base URL instead.
  rows.push_back({"连接云端", text_or(at(card, "service"), "未连通（可稍后自动恢复）"),
                  region.empty() ? base_url() : "服务器节点 " + region});

  const Json& reuse = at(card, "reuse_items");
  rows.push_back(
      {"记忆被用上", value::fmt_int(reuse), "最近 7 天，有多少条历史记忆在对话里被自动用上"});
  rows.push_back({"一问就中", fmt_pct(at(card, "fhr_first"), 0), "新对话第一句就命中记忆的比例"});
  rows.push_back({"换台电脑也记得",
                  fmt_pct(at(card, "csr"), 0) + " / " + fmt_pct(at(card, "car"), 0),
                  "同一段记忆在别的电脑 / 别的软件上也被用上的比例（要 ≥2 台或 ≥2 "
                  "个软件才测得出）"});
  const Json& minutes = at(card, "tsr_minutes");
  rows.push_back({"估计省下的时间", minutes.is_number() ? fmt_round0(minutes) + " 分钟" : "—",
                  "粗略估算：被用上的条数 × 每条 1.5 分钟"});

  const Json& checked = at(at(card, "member_status"), "checked");
  if (checked.is_array() && !checked.empty()) {
    const Json* worst = nullptr;
    int worst_rank = 100;
    // The lowest rank wins and a tie keeps the earlier entry; since every rank is below 100,
    // `worst` is always set when `checked` is non-empty.
    for (const Json& entry : checked) {
      int rank = severity(text_or(at(entry, "status"), ""));
      if (rank < worst_rank) worst = &entry, worst_rank = rank;
    }
    rows.push_back(
        {"接入状态", text_or(at(*worst, "label"), ""), text_or(at(*worst, "next_step"), "")});
  }

  rows.push_back({"接下来三步（不做＝白装：不点信任，memory_* 工具不会出现在会话里）",
                  "☐ 重启 Agent\u3000☐ 信任连接器\u3000☐ 新会话试一条召回",
                  "重启 WorkBuddy → 连接器管理 → 右上角【自定义连接器】→ tavro →【信任】 → "
                  "**新开会话**（旧会话工具集启动时锁定）→ 随口问一句带记忆的问题"});
  return rows;
}

void print_value_card(const Targets& t, const Json& install_result, const platform::LogFn& log,
                      const StatusCheckFn& status_check) {
  try {
    std::vector<std::string> agents;
    const Json& selected = at(install_result, "agents");
    // The agents are the keys of the install result's `agents` object, in that object's iteration
    // order.
    if (selected.is_object())
      for (auto it = selected.begin(); it != selected.end(); ++it) agents.push_back(it.key());
    FirstScreenOptions o;
    o.with_status = true;
    o.status_check = status_check;
    o.log = log;
    std::string report_note;
    // first_screen fills this note through the pointer when it skips the report.
    o.report_note = &report_note;
    Json card = first_screen(t, agents, text_or(at(install_result, "device_id"), ""), o);
    platform::log_line(log, "");
    platform::log_line(log, "==== 装后首屏（P0-7）====");
    for (const CardRow& r : card_lines(card))
      platform::log_line(log, "  " + platform::utf8_ljust(r.title, 16) + " " +
                                  platform::utf8_ljust(r.value, 28) + " " + r.sub);
    // A saved report path takes precedence over the note.
    if (card["report"].is_string()) {
      platform::log_line(log, "");
      platform::log_line(log, "  价值报告：" + card["report"].get<std::string>());
    } else if (!report_note.empty()) {
      platform::log_line(log, "");
      platform::log_line(log, "  价值报告：" + report_note);
    }
  } catch (const std::exception& e) {
    platform::log_line(log, std::string("  ⚠ 价值卡生成失败：") + e.what());
  } catch (...) {
    platform::log_line(log, "  ⚠ 价值卡生成失败");
  }
}

}  // namespace tavro::installer
