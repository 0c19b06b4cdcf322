/*
 * Computes the value metrics of one window of event rows and serializes them. compute_metrics
 * makes several passes over the event table. They build identifier tallies, an index from written
 * fingerprints to their latest writer, an import sum, per-recall attribution and heat counts, and
 * per-session first-recall and repeated-prompt counts. Then come compact hot and warm memory
 * entries, latency order statistics and the JSON record. One vector indexed by pool symbol carries
 * per-text state across the passes, and its seen_in_call mark is reused between the recall pass
 * and the session pass, so those passes must keep their order. Metrics::to_json and RecordWriter
 * both put the entries back into `mh`; the writer streams them without building the whole
 * document.
 */
#include "tavro_value/metrics.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <unordered_map>

#include "platform/time.hpp"

namespace tavro::value {

namespace {

using std::int64_t;

// Label of the placeholder entry that collects rows with an empty identifier, and of any
// identifier whose own text matches it.
constexpr std::string_view UNKNOWN_KEY = "unknown";

// A ratio as a JSON number, or null when the denominator is zero, so an unmeasurable share is
// never reported as 0; e.g. ratio(3, 4) gives 0.75 and ratio(0, 0) gives null.
Json ratio(int64_t num, int64_t den) {
  if (den == 0) return nullptr;
  return static_cast<double>(num) / static_cast<double>(den);
}

// The bound is checked before adding, so a sum past the int64 maximum yields the maximum instead
// of wrapping.
int64_t saturating_add(int64_t a, int64_t b) {
  return a > std::numeric_limits<int64_t>::max() - b ? std::numeric_limits<int64_t>::max() : a + b;
}

// Rows per identifier in first-seen order; missing and empty identifiers count as "unknown".
class Tally {
 public:
  // slot_ has one cell per pool symbol plus a final cell for the placeholder, each -1 until its
  // text first gets an entry index.
  explicit Tally(const StringPool& pool) : pool_(pool), slot_(pool.size() + 1, -1) {}

  // Empty text maps to the placeholder cell at index pool size; the first sight of a text creates
  // its entry, so entries keep first-seen order, and every call then adds one to that entry. Must
  // not be called after done(), which empties slot_.
  void add(Sym s) {
    std::size_t key = pool_.empty_text(s) ? pool_.size() : s;
    int32_t& slot = slot_[key];
    if (slot < 0) {
      std::string_view text = key == pool_.size() ? UNKNOWN_KEY : pool_.text(s);
      // An identifier spelled "unknown" shares the placeholder's count.
      if (text == UNKNOWN_KEY && key != pool_.size()) {
        int32_t& u = slot_[pool_.size()];
        if (u < 0) u = new_entry(UNKNOWN_KEY);
        slot = u;
      } else {
        slot = new_entry(text);
      }
    }
    ++entries_[static_cast<std::size_t>(slot)].second;
  }

  // Counting is over: the slots (one per text of the table) are not needed any more.
  void done() { std::vector<int32_t>().swap(slot_); }
  // Number of distinct labels counted, the placeholder included when used; compute_metrics needs
  // at least 2 for a cross-device or cross-agent ratio.
  std::size_t keys() const { return entries_.size(); }
  // Linear scan over the entries, used only for a couple of call-name checks after counting.
  bool has(std::string_view key) const {
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const auto& e) { return e.first == key; });
  }
  Json to_json() const {
    Json j = Json::object();
    for (const auto& [k, n] : entries_) j[std::string(k)] = n;
    return j;
  }

 private:
  int32_t new_entry(std::string_view text) {
    entries_.emplace_back(text, 0);
    return static_cast<int32_t>(entries_.size() - 1);
  }
  const StringPool& pool_;
  std::vector<int32_t> slot_;
  // The string_views point into the pool's text or at UNKNOWN_KEY, so the pool must outlive the
  // Tally.
  std::vector<std::pair<std::string_view, int64_t>> entries_;
};

// Per distinct recalled fingerprint: how many recall calls retrieved it, the timestamp of the
// latest such call that had a time, the first non-empty preview seen, and the writer found in the
// write index.
struct Recalled {
  Sym fp = NO_SYM;
  int64_t hits = 0;
  int64_t last = Event::NO_TIME;
  Sym preview = NO_SYM;
  bool has_writer = false;
  Sym device = NO_SYM, agent = NO_SYM;  // the writer's, when the write is known
};

// Index nearest to x, an exact half going to the even neighbour.
std::size_t round_half_even(double x) {
  double f = std::floor(x);
  double diff = x - f;
  // For 2.5, f is 2 and even, so it stays 2; for 3.5, f is 3 and odd, so the result is 4; for 2.6
  // the difference above 0.5 gives 3.
  if (diff > 0.5 || (diff == 0.5 && std::fmod(f, 2.0) != 0.0)) f += 1.0;
  return static_cast<std::size_t>(f);
}

// "%m-%d %H:%M" of a time in UTC+8, as platform::format_utc8 writes it; returns its length.
std::uint8_t month_day_time(SysTime t, std::array<char, 11>& out) {
  using namespace std::chrono;
  // Shifting to UTC+8 before splitting into day and time of day makes month, day and hour those of
  // that zone; 23:30 UTC is written with the next day's month and day and 07:30.
  auto shifted = floor<seconds>(t + platform::UTC8_OFFSET);
  auto day = floor<days>(shifted);
  year_month_day ymd(day);
  hh_mm_ss<seconds> hms(shifted - day);
  // v / 10 % 10 keeps only the tens digit, so each field takes exactly two characters and the
  // fixed 11-character layout holds.
  auto two = [&](std::size_t at, unsigned v) {
    out[at] = static_cast<char>('0' + v / 10 % 10);
    out[at + 1] = static_cast<char>('0' + v % 10);
  };
  two(0, unsigned(ymd.month()));
  out[2] = '-';
  two(3, unsigned(ymd.day()));
  out[5] = ' ';
  two(6, static_cast<unsigned>(hms.hours().count()));
  out[8] = ':';
  two(9, static_cast<unsigned>(hms.minutes().count()));
  return 11;
}

// The count covers both written and retrieved references rejected by is_fp.
std::string warning_malformed(int64_t n) {
  return std::to_string(n) +
         " 处指纹字段形态不对（应为 12 位小写十六进制）——说明事件不是由 tavro_mcp 0.3.0+ "
         "写出的，或是手工/夹具构造的。这些条目已按「未知来源」处理，未计入任何比率。";
}

// The count is the number of recall calls flagged empty_default.
std::string warning_empty_default(int64_t n) {
  return std::to_string(n) +
         " 次召回在 environment 默认（global）下空手而归。已知坑：不带 environment "
         "标签的调用会漏掉带环境标签的记忆 —— 这不是「记丢了」，而是调用方该显式传 environment。";
}

}  // namespace

// Cold when never recalled; hot at HOT_HITS recalls or more, or when the latest recall lies within
// HOT_DAYS days of now; otherwise warm. With both constants at 3, two recalls with the latest 48
// hours ago is hot, 5 days ago is warm, and an untimed memory can only be hot through its count.
std::string_view _bucket_of(long long hits, std::optional<SysTime> last, SysTime now) {
  if (hits <= 0) return "cold";
  if (hits >= HOT_HITS) return "hot";
  if (last && now - *last <= std::chrono::hours(24 * HOT_DAYS)) return "hot";
  return "warm";
}

Metrics compute_metrics(const EventTable& t, const ComputeOptions& o) {
  const StringPool& P = t.pool;
  // An injected now keeps the buckets and generated_at reproducible; otherwise the clock is read
  // once, so every bucket uses the same instant.
  const SysTime now = o.now ? *o.now : platform::now();
  const auto& ev = t.events;
  // When a call name is absent and find yields NO_SYM, is_call rejects every event, since an event
  // with a missing call could otherwise equal it.
  const Sym WRITE = P.find("memory_write"), RECALL = P.find("memory_recall"),
            IMPORT = P.find("memory_import");
  auto is_call = [](const Event& e, Sym call) { return call != NO_SYM && e.call == call; };

  // 1. Tallies.
  Tally devices(P), agents(P), calls(P);
  // Every event counts once in each tally, including events with an empty device, agent or call,
  // which go to the placeholder.
  for (const Event& e : ev) {
    devices.add(e.device);
    agents.add(e.agent);
    calls.add(e.call);
  }
  // Releases the per-symbol slot vectors; the tallies are only read after this.
  devices.done();
  agents.done();
  calls.done();

  // 2. Write index: fingerprint -> the writer of the latest row that wrote it. What compute
  // keeps per text sits in one record, so a recalled fingerprint costs one cache line.
  struct PerText {
    Sym device = NO_SYM, agent = NO_SYM;  // the writer, when `written`
    int32_t tally = -1;                   // its recall tally entry
    // UINT32_MAX means never marked; holds an event index in step 4 and a session number in step
    // 5.
    std::uint32_t seen_in_call = UINT32_MAX;
    bool written = false;
  };
  // Indexed directly by symbol, so every fingerprint and prompt-hash symbol must be below
  // P.size().
  std::vector<PerText> per(P.size());
  int64_t malformed = 0;
  int64_t writes_indexed = 0;
  for (const Event& e : ev) {
    if (!is_call(e, WRITE)) continue;
    // Rows are in time order, so a later write of the same fingerprint overwrites the writer and
    // the index ends with the latest one.
    const Ref* w = t.written(e);
    for (std::uint32_t k = 0; k < e.written_count; ++k) {
      if (!P.is_fp(w[k].fp)) {
        ++malformed;
        continue;
      }
      PerText& pt = per[w[k].fp];
      // writes_indexed counts distinct well-formed fingerprints, not write rows.
      if (!pt.written) ++writes_indexed;
      pt.written = true;
      pt.device = e.device;
      pt.agent = e.agent;
    }
  }

  // 3. Imports.
  bool any_import = false;
  int64_t imported = 0;
  for (const Event& e : ev) {
    // Only rows flagged import_positive contribute, summed with saturation.
    if (!is_call(e, IMPORT) || !e.import_positive) continue;
    any_import = true;
    imported = saturating_add(imported, e.imported);
  }

  // 4. Recalls and attribution.
  int64_t total = 0, hits = 0, empty_default = 0;
  int64_t known = 0, unknown = 0, local = 0, cross_device = 0, cross_agent = 0;
  std::vector<double> latencies;
  std::vector<Recalled> tally;
  for (std::size_t i = 0; i < ev.size(); ++i) {
    const Event& e = ev[i];
    if (!is_call(e, RECALL)) continue;
    // total counts every recall call; hits counts calls marked hit that also retrieved at least
    // one reference.
    ++total;
    if (e.has_latency) latencies.push_back(e.latency_ms);
    if (e.empty_default) ++empty_default;
    if (e.hit && e.retrieved_count > 0) ++hits;
    const Ref* r = t.retrieved(e);
    const auto stamp = static_cast<std::uint32_t>(i);
    // Attribution counts every retrieved reference, repeats inside one call included, so items =
    // known + unknown counts each occurrence. A reference with no indexed writer never enters the
    // local, cross-device or cross-agent counts.
    for (std::uint32_t k = 0; k < e.retrieved_count; ++k) {
      Sym fp = r[k].fp;
      if (!P.is_fp(fp)) {
        ++malformed;
        ++unknown;
        continue;
      }
      PerText& pt = per[fp];
      if (!pt.written) {
        ++unknown;
      } else {
        ++known;
        // Same device and agent is local; a different agent on the same device counts only as
        // cross-agent; a known reference can count as both cross-device and cross-agent.
        bool same_device = pt.device == e.device, same_agent = pt.agent == e.agent;
        if (same_device && same_agent) ++local;
        if (!same_device) ++cross_device;
        if (!same_agent) ++cross_agent;
      }
      if (pt.seen_in_call == stamp) continue;  // repeated within this call
      // The event index is the stamp, so the mark needs no reset between calls. The heat tally
      // therefore counts calls, not references: a fingerprint retrieved twice in one call adds one
      // hit.
      pt.seen_in_call = stamp;
      // The first recall of a fingerprint creates its Recalled record, so tally is in first-recall
      // order, which stable_sort later keeps among ties.
      if (pt.tally < 0) {
        pt.tally = static_cast<int32_t>(tally.size());
        tally.push_back(Recalled{fp});
      }
      Recalled& m = tally[static_cast<std::size_t>(pt.tally)];
      ++m.hits;
      // Rows are in time order, so the last timed recall wins; an untimed recall keeps the
      // previous time.
      if (e.has_time()) m.last = e.ts_us;
      // The first non-empty preview is kept for good.
      if (P.empty_text(m.preview) && !P.empty_text(r[k].preview)) m.preview = r[k].preview;
      if (pt.written) {
        m.has_writer = true;
        m.device = pt.device;
        m.agent = pt.agent;
      }
    }
  }

  // 5. Sessions: first recalls and repeated questions.
  int64_t first_total = 0, first_hits = 0, repeats = 0;
  bool any_prompt = false;
  // Starts from the indexed fingerprints and loses one for each of them ever recalled; recalled
  // but unindexed fingerprints do not affect it. E.g. 10 indexed, 4 of them recalled, plus 2
  // unknown recalled: cold is 6.
  int64_t cold = writes_indexed;
  for (const Recalled& m : tally)
    if (per[m.fp].written) --cold;
  // The per-call marks are done with; they now hold the session a question was last asked in.
  for (PerText& pt : per) pt.seen_in_call = UINT32_MAX;
  std::uint32_t session_no = 0;
  // split_sessions yields [begin, end) event ranges; each session's first recall call feeds the
  // first-recall hit rate, whatever its retrieved count.
  for (auto [b, end] : split_sessions(t)) {
    bool first = true;
    for (std::size_t i = b; i < end; ++i) {
      const Event& e = ev[i];
      if (!is_call(e, RECALL)) continue;
      if (first) {
        ++first_total;
        if (e.hit) ++first_hits;
        first = false;
      }
      if (P.empty_text(e.prompt_hash)) continue;
      any_prompt = true;
      // The session number marks the prompt hash, so a hash seen again in the same session counts
      // as a repeat, while one from an earlier session only updates the mark; hashes A, B, A in
      // one session give one repeat, and A again in the next session gives none.
      std::uint32_t& asked_in = per[e.prompt_hash].seen_in_call;
      if (asked_in == session_no) ++repeats;
      asked_in = session_no;
    }
    ++session_no;
  }
  // The per-text vector, one record per pool symbol, is freed before the entry storage is
  // allocated.
  std::vector<PerText>().swap(per);

  // 7. Memory heat.
  Metrics out;
  // Maps writer symbols to indexes in out.ids, so each identifier string is stored once and
  // entries refer to it by index.
  std::unordered_map<Sym, std::uint32_t> id_of;  // writers are few
  auto id_index = [&](Sym s) {
    auto [it, added] = id_of.try_emplace(s, static_cast<std::uint32_t>(out.ids.size()));
    // A writer symbol of NO_SYM is stored as MISSING_ID.
    if (added) out.ids.emplace_back(s == NO_SYM ? MISSING_ID : P.text(s));
    return it->second;
  };
  // Turns the stored microsecond timestamp back into a time point, leaving last empty for untimed
  // memories.
  auto bucket_of = [&](const Recalled& m) {
    std::optional<SysTime> last;
    if (m.last != Event::NO_TIME) last = SysTime{std::chrono::microseconds{m.last}};
    return _bucket_of(m.hits, last, now);
  };
  {  // Exact sizes first: a long history has tens of thousands of entries.
    std::size_t n_hot = 0, n_warm = 0, bytes = 0;
    for (const Recalled& m : tally) {
      std::string_view b = bucket_of(m);
      if (b == "hot") ++n_hot;
      if (b == "warm") ++n_warm;
      if (b == "hot" || b == "warm") bytes += P.text(m.preview).size();
    }
    // Entries store preview offsets and sizes in 32 bits, so snippet bytes beyond that range raise
    // length_error.
    if (bytes > UINT32_MAX) throw std::length_error("snippets");
    out.hot.reserve(n_hot);
    out.warm.reserve(n_warm);
    out.texts.reserve(bytes);
  }
  // Cold memories get no entry; they appear only in the cold count.
  for (const Recalled& m : tally) {
    std::string_view b = bucket_of(m);
    if (b != "hot" && b != "warm") continue;
    MemoryEntry en;
    std::string_view fp = P.text(m.fp);  // well formed: 12 characters
    std::copy(fp.begin(), fp.end(), en.fp.begin());
    en.hits = m.hits;
    // last_size stays 0 for a memory with no timed recall, so its last_text is empty.
    if (m.last != Event::NO_TIME)
      en.last_size = month_day_time(SysTime{std::chrono::microseconds{m.last}}, en.last);
    std::string_view preview = P.text(m.preview);
    // Previews are concatenated into one string and each entry records its offset and length;
    // out.texts was reserved exactly above, so appending does not reallocate.
    en.preview_at = static_cast<std::uint32_t>(out.texts.size());
    en.preview_size = static_cast<std::uint32_t>(preview.size());
    out.texts.append(preview);
    // Entries with no indexed writer keep NO_WRITER for device and agent.
    if (m.has_writer) en.device = id_index(m.device), en.agent = id_index(m.agent);
    (b == "hot" ? out.hot : out.warm).push_back(en);
  }
  // The distinct recalled count is kept for reuse.unique before the tally is freed.
  const std::size_t n_tally = tally.size();
  std::vector<Recalled>().swap(tally);
  // More hits first. Equal hits are ordered by their "MM-DD HH:MM" text ascending, so an untimed
  // entry (empty text) leads its group. stable_sort leaves remaining ties in first-recall order.
  auto order = [](const MemoryEntry& a, const MemoryEntry& b) {
    if (a.hits != b.hits) return a.hits > b.hits;
    return a.last_text() < b.last_text();
  };
  std::stable_sort(out.hot.begin(), out.hot.end(), order);
  std::stable_sort(out.warm.begin(), out.warm.end(), order);
  // 8. Latency.
  Json latency = Json{{"n", static_cast<int64_t>(latencies.size())}};
  if (!latencies.empty()) {
    // Two order statistics and the largest: selection gives the sorted list's values.
    std::size_t n = latencies.size();
    auto index = [&](double p) {
      // Nearest-rank index with halves to even, clamped to the last element. With 21 samples p50
      // is index 10 and p95 index 19. With 2 samples p50 is index 0 (0.5 rounds to 0) and p95 is
      // 1.
      return std::min(round_half_even(p * static_cast<double>(n - 1)), n - 1);
    };
    const std::size_t i50 = index(0.5), i95 = index(0.95);
    auto begin = latencies.begin();
    std::nth_element(begin, begin + static_cast<std::ptrdiff_t>(i50), latencies.end());
    latency["p50"] = latencies[i50];  // before the next selection moves it
    // After the first selection, everything from i50 on is at least the median and i95 is not
    // below i50, so the second selection needs only that tail; the maximum likewise lies at or
    // after i95.
    std::nth_element(begin + static_cast<std::ptrdiff_t>(i50),
                     begin + static_cast<std::ptrdiff_t>(i95), latencies.end());
    latency["p95"] = latencies[i95];
    latency["max"] = *std::max_element(begin + static_cast<std::ptrdiff_t>(i95), latencies.end());
  }

  // 6. The record.
  const int64_t items = known + unknown;
  // A cross ratio needs two distinct labels (placeholder counted) and at least one attributed
  // reference; otherwise value is null and measurable false, while num and den are still reported.
  const bool csr_ok = devices.keys() >= 2 && known > 0;
  const bool car_ok = agents.keys() >= 2 && known > 0;
  // REC is measurable only when there were recall calls and at least one of them carried a prompt
  // hash.
  const bool rec_ok = total > 0 && any_prompt;
  const int64_t n_hot = static_cast<int64_t>(out.hot.size()),
                n_warm = static_cast<int64_t>(out.warm.size());

  Json files = Json::array();
  {
    // Source files are deduplicated by symbol through seen and listed in byte order.
    std::vector<std::string_view> srcs;
    std::vector<std::uint8_t> seen(P.size(), 0);
    for (const Event& e : ev)
      if (!P.empty_text(e.src) && !seen[e.src]) seen[e.src] = 1, srcs.push_back(P.text(e.src));
    std::sort(srcs.begin(), srcs.end());
    for (auto s : srcs) files.push_back(std::string(s));
  }

  // 9. Warnings.
  Json warnings = Json::array();
  if (malformed > 0) warnings.push_back(warning_malformed(malformed));
  if (empty_default > 0) warnings.push_back(warning_empty_default(empty_default));
  // Warnings are added in a fixed order: malformed fingerprints, empty default recalls,
  // unattributed references, single device, single agent, missing prompt hashes, then a window
  // with neither memory_write nor memory_import calls.
  if (items > 0 && unknown > 0)
    warnings.push_back("命中项里有 " + std::to_string(unknown) + "/" + std::to_string(items) +
                       " 条无法溯源到本机写入（多半是其它设备写入或批量导入的记忆）—— "
                       "已排除在跨设备/跨 Agent 比率之外。");
  if (devices.keys() < 2)
    warnings.push_back(
        "跨设备命中率（CSR）不可测：本机事件文件只覆盖 1 台设备。要看 CSR，需把多台机器的 "
        "events.jsonl 一起喂给 --events。");
  if (agents.keys() < 2)
    warnings.push_back("跨 Agent 命中率（CAR）不可测：只看到 1 个 Agent 的调用记录。");
  if (total > 0 && !rec_ok)
    warnings.push_back("重复解释次数（REC）不可测：事件里没有 prompt_hash。");
  if (!ev.empty() && !calls.has("memory_write") && !calls.has("memory_import"))
    warnings.push_back("窗口内没有写入事件 —— 记忆资产没有增长，此时的命中率只反映旧记忆。");

  Json m = Json::object();
  m["generated_at"] = platform::format_utc8(now, "%Y-%m-%d %H:%M:%S");
  // window_days is only echoed; the events are expected to be cut to the window already.
  m["window_days"] = o.window_days ? Json(*o.window_days) : Json(nullptr);
  m["events"] = static_cast<int64_t>(ev.size());
  m["empty"] = ev.empty();
  m["files"] = std::move(files);
  m["devices"] = devices.to_json();
  m["agents"] = agents.to_json();
  m["calls"] = calls.to_json();
  m["warnings"] = std::move(warnings);
  // The key is omitted entirely, not written as 0, when no import row qualified.
  if (any_import) m["imported_memories"] = imported;
  m["recall"] = Json{{"total", total},
                     {"hits", hits},
                     {"fhr", ratio(hits, total)},
                     {"fhr_num", hits},
                     {"fhr_den", total},
                     {"first_total", first_total},
                     {"first_hits", first_hits},
                     {"fhr_first", ratio(first_hits, first_total)}};
  // items counts references with repeats inside a call, unique counts distinct fingerprints,
  // recalls_hit counts calls; one hit call retrieving A, B and A gives items 3, unique 2,
  // recalls_hit 1.
  m["reuse"] = Json{{"items", items},
                    {"unique", static_cast<int64_t>(n_tally)},
                    {"recalls_hit", hits},
                    {"basis", "命中记忆条数（每次被召回计一次）"}};
  m["provenance"] =
      Json{{"known", known},
           {"unknown", unknown},
           {"total", items},
           {"coverage", ratio(known, items)},
           {"hits",
            Json{{"local", local}, {"cross_device", cross_device}, {"cross_agent", cross_agent}}},
           {"writes_indexed", writes_indexed}};
  m["csr"] =
      Json{{"num", cross_device},
           {"den", known},
           {"value", csr_ok ? ratio(cross_device, known) : Json(nullptr)},
           {"measurable", csr_ok},
           {"reason", devices.keys() < 2 ? "仅检测到 1 台设备的事件 —— 跨设备无法构成分母" : ""}};
  m["car"] = Json{
      {"num", cross_agent},
      {"den", known},
      {"value", car_ok ? ratio(cross_agent, known) : Json(nullptr)},
      {"measurable", car_ok},
      {"reason", agents.keys() < 2 ? "仅检测到 1 个 Agent 的事件 —— 跨 Agent 无法构成分母" : ""}};
  Json mh = Json::object();  // `hot` and `warm` are the entry lists of the result
  mh["counts"] =
      Json{{"hot", n_hot}, {"warm", n_warm}, {"cold", cold}, {"total", n_hot + n_warm + cold}};
  // Hot over hot + warm + cold, null when all three are 0; 2 hot, 3 warm and 5 cold give 0.2.
  mh["hot_share"] = ratio(n_hot, n_hot + n_warm + cold);
  m["mh"] = std::move(mh);
  m["rec"] = Json{{"value", rec_ok ? Json(repeats) : Json(nullptr)},
                  {"repeats", repeats},
                  {"total_recalls", total},
                  {"basis", "代理口径：同一会话内 prompt_hash 重复出现的召回次数"},
                  {"measurable", rec_ok}};
  // Estimated minutes = items × minutes_per_event, e.g. 10 references at the default 1.5 give
  // 15.0; null when there were no recall calls.
  m["tsr"] = Json{{"minutes", total > 0 ? Json(static_cast<double>(items) * o.minutes_per_event)
                                        : Json(nullptr)},
                  {"reuse_items", items},
                  {"per_event_minutes", o.minutes_per_event},
                  {"basis", "估算：命中记忆条数 × 单次重复解释耗时（可配 --minutes）"}};
  m["latency"] = std::move(latency);
  out.record = std::move(m);
  return out;
}

// Builds the compact metrics and expands them to one JSON document.
Json compute(const EventTable& t, const ComputeOptions& o) {
  return compute_metrics(t, o).to_json();
}

namespace {
// devices and agents become arrays of zero or one identifier.
Json entries_json(const Metrics& m, const std::vector<MemoryEntry>& list) {
  Json arr = Json::array();
  arr.get_ref<Json::array_t&>().reserve(list.size());
  for (const MemoryEntry& en : list) {
    auto id_list = [&](std::uint32_t id) {
      Json l = Json::array();
      if (id != MemoryEntry::NO_WRITER) l.push_back(m.id(id));
      return l;
    };
    Json e = Json::object();
    e["fp"] = en.fp_text();
    e["hits"] = en.hits;
    e["preview"] = m.preview(en);
    e["last"] = en.last_text();
    e["devices"] = id_list(en.device);
    e["agents"] = id_list(en.agent);
    arr.push_back(std::move(e));
  }
  return arr;
}
}  // namespace

// Copies every top-level member of record, replacing mh with an object whose hot and warm entry
// arrays come first, followed by mh's own members such as counts and hot_share.
Json Metrics::to_json() const {
  Json m = Json::object();
  for (auto it = record.begin(); it != record.end(); ++it) {
    if (it.key() != "mh") {
      m[it.key()] = it.value();
      continue;
    }
    Json mh = Json::object();
    mh["hot"] = entries_json(*this, hot);
    mh["warm"] = entries_json(*this, warm);
    for (auto f = it.value().begin(); f != it.value().end(); ++f) mh[f.key()] = f.value();
    m["mh"] = std::move(mh);
  }
  return m;
}

namespace {

// Writes the record in the form of Json::dump(2, ' ', false, replace). Values without entries
// go through the library's own serializer, so every scalar and escape is the library's; only
// the top level, `mh` and the entries are laid out here.
class RecordWriter {
 public:
  // The library serializer writes through an output adapter into buf_, so library output and
  // hand-laid text share one buffer and stay in order; invalid UTF-8 is replaced rather than
  // raising an error.
  explicit RecordWriter(std::ostream& out)
      : out_(out),
        json_(nlohmann::detail::output_adapter<char>(buf_), ' ', Json::error_handler_t::replace) {}

  // Pre-escapes every identifier into ids_, then lays out the top level itself. buf_ goes to the
  // stream whenever it passes FLUSH_AT and at the end.
  void record(const Metrics& m) {
    // Writer identifiers are few; each is escaped once.
    for (const std::string& id : m.ids) {
      string(id);
      ids_.push_back(buf_);
      buf_.clear();
    }
    buf_ += '{';
    bool first = true;
    for (auto it = m.record.begin(); it != m.record.end(); ++it) {
      member(first, 2, it.key());
      // Other members are dumped pretty-printed with ensure_ascii off, indent step 2 and a current
      // indent of 2, as at depth one of dump(2).
      if (it.key() == "mh")
        mh(m, it.value());
      else
        json_.dump(it.value(), true, false, 2, 2);
      flush_if_full();
    }
    // An empty record becomes "{}\n", as the library prints an empty object.
    if (!first) buf_ += "\n";
    buf_ += "}\n";
    flush();
  }

 private:
  // 64 KiB.
  static constexpr std::size_t FLUSH_AT = 1 << 16;
  std::ostream& out_;
  std::string buf_;
  nlohmann::detail::serializer<Json> json_;
  Json text_ = std::string();  // reused for every text escaped, so it allocates seldom
  std::vector<std::string> ids_;

  void indent(int n) { buf_.append(static_cast<std::size_t>(n), ' '); }
  // first chooses between the newline and comma-newline that separate members, then the indent and
  // the escaped key follow.
  void member(bool& first, int at, std::string_view key) {
    buf_ += first ? "\n" : ",\n";
    first = false;
    indent(at);
    string(key);
    buf_ += ": ";
  }
  void string(std::string_view s) {
    // Valid UTF-8 without quotes, backslashes or control characters comes out as it is; the
    // library is asked only about the rest.
    bool plain = simdjson::validate_utf8(s.data(), s.size());
    for (std::size_t i = 0; plain && i < s.size(); ++i) {
      auto c = static_cast<unsigned char>(s[i]);
      plain = c >= 0x20 && c != '"' && c != '\\';
    }
    if (plain) {
      buf_ += '"';
      buf_ += s;
      buf_ += '"';
      return;
    }
    text_.get_ref<std::string&>().assign(s);
    // Everything else goes through the library's escaping and UTF-8 replacement; text_ is a
    // member, so its string buffer is reused.
    json_.dump(text_, false, false, 0);
  }
  void flush_if_full() {
    if (buf_.size() >= FLUSH_AT) flush();
  }
  void flush() {
    out_.write(buf_.data(), static_cast<std::streamsize>(buf_.size()));
    buf_.clear();
  }

  // Lays out mh as the library would once hot and warm are its first members, at indent 4.
  void mh(const Metrics& m, const Json& rest) {
    buf_ += '{';
    bool first = true;
    member(first, 4, "hot");
    entries(m, m.hot);
    member(first, 4, "warm");
    entries(m, m.warm);
    for (auto it = rest.begin(); it != rest.end(); ++it) {
      member(first, 4, it.key());
      json_.dump(it.value(), true, false, 2, 4);
    }
    buf_ += "\n  }";
  }

  // Entry objects are spelled out with the fixed indents that dump(2) gives at this depth: 6 for
  // the object, 8 for members, 10 for array items. An empty list prints "[]" as the library does.
  void entries(const Metrics& m, const std::vector<MemoryEntry>& list) {
    if (list.empty()) {
      buf_ += "[]";
      return;
    }
    buf_ += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      const MemoryEntry& e = list[i];
      buf_ += i ? ",\n      {\n        \"fp\": \"" : "\n      {\n        \"fp\": \"";
      buf_ += e.fp_text();  // hex digits and the time below need no escaping
      buf_ += "\",\n        \"hits\": ";
      buf_ += std::to_string(e.hits);
      buf_ += ",\n        \"preview\": ";
      // The preview is free text and goes through string() for escaping.
      string(m.preview(e));
      buf_ += ",\n        \"last\": \"";
      buf_ += e.last_text();
      buf_ += "\",\n        \"devices\": ";
      id_list(e.device);
      buf_ += ",\n        \"agents\": ";
      id_list(e.agent);
      buf_ += "\n      }";
      flush_if_full();
    }
    buf_ += "\n    ]";
  }

  // A known writer gives a one-element array with the item on its own line; NO_WRITER gives "[]".
  void id_list(std::uint32_t id) {
    if (id == MemoryEntry::NO_WRITER) {
      buf_ += "[]";
      return;
    }
    buf_ += "[\n          ";
    buf_ += ids_[id];
    buf_ += "\n        ]";
  }
};

}  // namespace

// One writer per call; ids_ is filled at the start of record, so a RecordWriter serves a single
// Metrics.
void write_json(const Metrics& m, std::ostream& out) { RecordWriter(out).record(m); }

// Converts the rows to an event table first, so both compute overloads share the same metrics
// path.
Json compute(const Rows& rows, const ComputeOptions& options) {
  return compute(event_table_of(rows), options);
}

}  // namespace tavro::value
