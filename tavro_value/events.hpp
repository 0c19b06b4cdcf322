#pragma once
// The events file: reading it, ordering its rows by time, cutting a window and splitting
// sessions. Two shapes of the same rows exist: JSON records (`Rows`) for callers that want the
// rows as written, and the compact `EventTable` that the metrics and pages are computed from.
// Both are filled by one line reader (line_reader) and one field extractor (row_fields), so
// they always agree. Times follow timestamps; texts are interned in a string_pool.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/json.hpp"
#include "platform/time.hpp"
#include "tavro_value/large_alloc.hpp"
#include "tavro_value/line_reader.hpp"
#include "tavro_value/string_pool.hpp"
#include "tavro_value/timestamps.hpp"

namespace tavro::value {

namespace fs = std::filesystem;
using platform::Json;
using platform::SysTime;
using Rows = std::vector<Json>;

inline constexpr int SESSION_GAP_MIN = 30;

// TAVRO_HOME (when set and not empty) or ~/.tavro, and in it events.jsonl.
fs::path default_events_path();

// Rows of all files (an empty list: the default path), each with `_src`, ordered by time.
// Missing files are skipped; an unreadable one throws EventsReadError.
Rows load_events(const std::vector<fs::path>& paths = {});
// Shallow copies of the object elements, `_src` set to `label` where the row has none, ordered
// exactly as load_events orders. A null (or non-array) value gives no rows.
Rows load_events_from_rows(const Json& rows, const std::string& label = "<memory>");
Rows load_events_from_rows(const Rows& rows, const std::string& label = "<memory>");

// Rows inside the last `days` days before `now` (default: the current time); 0 means no window.
Rows window(const Rows& rows, int days, std::optional<SysTime> now = std::nullopt);
std::vector<Rows> split_sessions(const Rows& rows, double gap_min = SESSION_GAP_MIN);

// ---- Compact rows -------------------------------------------------------------------------

// One fingerprint of a `written` or `retrieved` list, with the snippet at its position.
struct Ref {
  Sym fp = NO_SYM;
  Sym preview = NO_SYM;
};

struct Event {
  static constexpr std::int64_t NO_TIME = INT64_MIN;
  std::int64_t ts_us = NO_TIME;  // microseconds since the epoch
  double latency_ms = 0;
  std::int64_t imported = 0;  // a positive `imported`, cut and clamped; 0 otherwise
  Sym src = NO_SYM, call = NO_SYM, device = NO_SYM, agent = NO_SYM, prompt_hash = NO_SYM;
  std::uint32_t written_begin = 0, written_count = 0;
  std::uint32_t retrieved_begin = 0, retrieved_count = 0;
  bool hit = false;            // `hit` is JSON true
  bool has_latency = false;    // `latency_ms` is a finite number
  bool empty_default = false;  // `note` marks an empty recall under the default environment
  bool import_positive = false;  // `imported` is a positive number (0.5 counts, as 0)

  bool has_time() const { return ts_us != NO_TIME; }
};

struct EventTable {
  StringPool pool;
  LargeVector<Event> events;
  LargeVector<Ref> refs;

  std::size_t size() const { return events.size(); }
  const Ref* written(const Event& e) const { return refs.data() + e.written_begin; }
  const Ref* retrieved(const Event& e) const { return refs.data() + e.retrieved_begin; }
  std::optional<SysTime> time(const Event& e) const;
};

// The compact counterparts of load_events, load_events_from_rows, window and split_sessions.
EventTable load_event_table(const std::vector<fs::path>& paths = {});
EventTable event_table_from_rows(const Rows& rows, const std::string& label = "<memory>");
// The rows as they are (no `_src` added, no reordering): what compute reads from JSON rows.
EventTable event_table_of(const Rows& rows);
void window_table(EventTable& table, int days, std::optional<SysTime> now = std::nullopt);
// Sessions as [begin, end) index ranges into table.events.
std::vector<std::pair<std::size_t, std::size_t>> split_sessions(const EventTable& table,
                                                                double gap_min = SESSION_GAP_MIN);

}  // namespace tavro::value
