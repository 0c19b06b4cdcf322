/*
 * Loads event files either as JSON rows or as a compact EventTable, orders them by time, cuts day
 * windows and splits sessions at time gaps. Both loaders feed each line of read_lines through one
 * LineParser: the JSON path converts rows with to_json and tags them with `_src`, while the table
 * path calls add_row with the file name interned once. Rows are ordered by a stable sort over
 * precomputed keys. The table is ordered by an index permutation applied in place. Both
 * split_sessions overloads share session_ranges, differing only in how a row's time is read.
 */
#include "tavro_value/events.hpp"

#include <algorithm>

#include "platform/os.hpp"
#include "platform/paths.hpp"
#include "tavro_value/line_reader.hpp"
#include "tavro_value/row_fields.hpp"

namespace tavro::value {

fs::path default_events_path() {
  std::string home = platform::env_or_empty("TAVRO_HOME");
  fs::path dir = home.empty() ? platform::home_dir() / ".tavro" : fs::path(home);
  return dir / "events.jsonl";
}

// ts_us holds microseconds since the epoch, so it converts directly into a SysTime duration.
std::optional<SysTime> EventTable::time(const Event& e) const {
  if (!e.has_time()) return std::nullopt;
  return SysTime{std::chrono::microseconds{e.ts_us}};
}

namespace {

// Stable order by time; rows without a time come first. The rows are moved in place: a
// sorted copy of a large table would double its memory for a moment.
void sort_table(EventTable& t) {
  auto& ev = t.events;
  auto later = [](const Event& a, const Event& b) { return a.ts_us < b.ts_us; };
  // NO_TIME is INT64_MIN, so time-less rows compare lowest. A table whose time-less rows already
  // lead and whose times already rise returns here without work.
  if (std::is_sorted(ev.begin(), ev.end(), later)) return;
  // Row positions are held as 32-bit indices.
  const auto n = static_cast<std::uint32_t>(ev.size());
  // order[k]: the row that belongs at position k. A file written in time order only needs its
  // time-less rows (damaged or old ones) moved to the front; anything else is sorted.
  std::vector<std::uint32_t> order;
  order.reserve(n);
  // Two passes keep file order inside both groups: first the time-less rows, then the timed ones.
  // Only the timed tail is ever sorted.
  for (std::uint32_t i = 0; i < n; ++i)
    if (!ev[i].has_time()) order.push_back(i);
  const std::size_t timeless = order.size();
  for (std::uint32_t i = 0; i < n; ++i)
    if (ev[i].has_time()) order.push_back(i);
  if (!std::is_sorted(order.begin() + static_cast<std::ptrdiff_t>(timeless), order.end(),
                      [&](std::uint32_t a, std::uint32_t b) { return ev[a].ts_us < ev[b].ts_us; }))
    std::stable_sort(order.begin() + static_cast<std::ptrdiff_t>(timeless), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return ev[a].ts_us < ev[b].ts_us; });
  // Follow each cycle of the permutation; a placed position is marked by order[k] == k.
  for (std::uint32_t start = 0; start < n; ++start) {
    if (order[start] == start) continue;
    Event held = ev[start];
    std::uint32_t k = start;
    while (order[k] != start) {
      std::uint32_t from = order[k];
      ev[k] = ev[from];
      order[k] = k;
      k = from;
    }
    ev[k] = held;
    order[k] = k;
  }
}

// A row that is not an object, has no "ts" or has an unparsable "ts" gets NO_TIME and sorts to the
// front.
std::int64_t sort_key(const Json& row) {
  const Json* ts = nullptr;
  if (row.is_object()) {
    auto it = row.find("ts");
    if (it != row.end()) ts = &*it;
  }
  if (!ts) return Event::NO_TIME;
  auto t = parse_ts(*ts);
  return t ? t->time_since_epoch().count() : Event::NO_TIME;
}

void sort_rows(Rows& rows) {
  // Keys are computed once per row, so parse_ts runs n times rather than on every comparison.
  // Pairing each key with its index and stable-sorting keeps equal times in file order.
  std::vector<std::pair<std::int64_t, std::size_t>> keys;
  keys.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) keys.emplace_back(sort_key(rows[i]), i);
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Rows sorted;
  sorted.reserve(rows.size());
  for (const auto& k : keys) sorted.push_back(std::move(rows[k.second]));
  rows.swap(sorted);
}

std::vector<fs::path> paths_or_default(const std::vector<fs::path>& paths) {
  if (paths.empty()) return {default_events_path()};
  return paths;
}

// Example: days=7 puts the cut 604,800,000,000 µs before now.
std::int64_t cutoff_us(int days, std::optional<SysTime> now) {
  SysTime at = now ? *now : platform::now();
  return at.time_since_epoch().count() - static_cast<std::int64_t>(days) * 86400LL * 1000000LL;
}

}  // namespace

// Lines the parser rejects are skipped silently. Sorting after all files are read interleaves the
// rows of several files by time.
Rows load_events(const std::vector<fs::path>& paths) {
  Rows rows;
  LineParser parser;
  for (const fs::path& path : paths_or_default(paths)) {
    std::string src = path.string();
    read_lines(path, [&](std::string_view line) {
      auto el = parser.parse(line);
      if (!el) return;
      Json row = to_json(*el);
      row["_src"] = src;
      rows.push_back(std::move(row));
    });
  }
  sort_rows(rows);
  return rows;
}

// Non-object elements are dropped, and a row's own `_src` is kept.
Rows load_events_from_rows(const Json& rows, const std::string& label) {
  Rows out;
  if (!rows.is_array()) return out;
  for (const Json& r : rows)
    if (r.is_object()) out.push_back(r);
  for (Json& r : out)
    if (!r.contains("_src")) r["_src"] = label;
  sort_rows(out);
  return out;
}

// The rows are copied into a JSON array so that the first overload does the filtering and
// ordering.
Rows load_events_from_rows(const Rows& rows, const std::string& label) {
  Json arr = Json::array();
  for (const Json& r : rows) arr.push_back(r);
  return load_events_from_rows(arr, label);
}

// days == 0 returns a full copy. Time-less rows always survive; timed rows survive when at or
// after the cut.
Rows window(const Rows& rows, int days, std::optional<SysTime> now) {
  if (days == 0) return rows;
  std::int64_t cut = cutoff_us(days, now);
  Rows out;
  for (const Json& r : rows) {
    std::int64_t k = sort_key(r);
    if (k == Event::NO_TIME || k >= cut) out.push_back(r);
  }
  return out;
}

namespace {
// The walk of split_sessions over any rows: `time_of(i)` gives the row's time or NO_TIME.
template <class TimeOf>
std::vector<std::pair<std::size_t, std::size_t>> session_ranges(std::size_t n, double gap_min,
                                                                TimeOf time_of) {
  // Time-less rows never start a session and stay in the current range. Example with gap_min 30
  // (1.8e9 µs) and times 0, 10 and 50 minutes: the third row starts a new range, giving [0,2) and
  // [2,3). No rows give no ranges.
  std::vector<std::pair<std::size_t, std::size_t>> out;
  const double gap_us = gap_min * 60.0 * 1e6;
  std::size_t begin = 0;
  bool have_last = false;
  std::int64_t last = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::int64_t t = time_of(i);
    if (t == Event::NO_TIME) continue;
    // A new range starts only when the gap strictly exceeds the limit and the current range is
    // non-empty.
    if (i > begin && have_last && static_cast<double>(t - last) > gap_us) {
      out.emplace_back(begin, i);
      begin = i;
    }
    last = t;
    have_last = true;
  }
  if (begin < n) out.emplace_back(begin, n);
  return out;
}
}  // namespace

std::vector<Rows> split_sessions(const Rows& rows, double gap_min) {
  std::vector<Rows> out;
  for (auto [b, e] :
       session_ranges(rows.size(), gap_min, [&](std::size_t i) { return sort_key(rows[i]); }))
    out.emplace_back(rows.begin() + static_cast<std::ptrdiff_t>(b),
                     rows.begin() + static_cast<std::ptrdiff_t>(e));
  return out;
}

// Reservations guess about 256 bytes per event and 128 per ref. A file whose size cannot be read,
// such as a missing one, simply gets no reservation.
EventTable load_event_table(const std::vector<fs::path>& paths) {
  EventTable t;
  LineParser parser;
  for (const fs::path& path : paths_or_default(paths)) {
    // Room for the rows a file of this size usually holds; pages are only touched when used.
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (!ec) {
      t.events.reserve(t.events.size() + size / 256);
      t.refs.reserve(t.refs.size() + size / 128);
    }
    Sym src = t.pool.intern(path.string());
    read_lines(path, [&](std::string_view line) {
      auto el = parser.parse(line);
      if (el) add_row(t, *el, src);
    });
  }
  sort_table(t);
  return t;
}

// Interns no label and does not sort, so events keep the order of the given rows.
EventTable event_table_of(const Rows& rows) {
  EventTable t;
  for (const Json& r : rows)
    if (r.is_object()) add_row(t, r, NO_SYM, true);
  return t;
}

EventTable event_table_from_rows(const Rows& rows, const std::string& label) {
  EventTable t;
  Sym src = t.pool.intern(label);
  for (const Json& r : rows)
    if (r.is_object()) add_row(t, r, src, r.contains("_src"));
  sort_table(t);
  return t;
}

void window_table(EventTable& table, int days, std::optional<SysTime> now) {
  if (days == 0) return;
  std::int64_t cut = cutoff_us(days, now);
  // Only timed events before the cut are erased, matching window. refs are left as they are.
  std::erase_if(table.events, [&](const Event& e) { return e.has_time() && e.ts_us < cut; });
}

std::vector<std::pair<std::size_t, std::size_t>> split_sessions(const EventTable& table,
                                                                double gap_min) {
  return session_ranges(table.events.size(), gap_min,
                        [&](std::size_t i) { return table.events[i].ts_us; });
}

}  // namespace tavro::value
