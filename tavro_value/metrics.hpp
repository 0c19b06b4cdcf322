#pragma once
// The value metrics record: what the memory did for the user, computed from the event rows of
// one window. A number that cannot be measured is null, never 0; every ratio keeps its counts.
#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro_value/events.hpp"

namespace tavro::value {

inline constexpr int HOT_DAYS = 3;
inline constexpr int HOT_HITS = 3;
inline constexpr double TS_PER_MINUTE = 1.5;

struct ComputeOptions {
  std::optional<int> window_days = 7;  // only recorded; null shows as "全部"
  double minutes_per_event = TS_PER_MINUTE;
  std::optional<SysTime> now;  // default: the current time
};

// Text that stands for a missing writer identifier in a memory's `devices` and `agents`.
inline constexpr std::string_view MISSING_ID = "unknown";

// One memory of `mh.hot` or `mh.warm`. A long history holds tens of thousands of them, and a
// JSON object each cost more than the rest of the pipeline, so they stay plain values.
struct MemoryEntry {
  static constexpr std::uint32_t NO_WRITER = UINT32_MAX;
  std::array<char, 12> fp{};  // a well-formed text fingerprint
  std::array<char, 11> last{};
  std::uint8_t last_size = 0;  // 0: no recall time known, else "%m-%d %H:%M"
  std::int64_t hits = 0;
  std::uint32_t preview_at = 0, preview_size = 0;  // in Metrics::texts
  // The writer's identifiers in Metrics::ids; NO_WRITER when the write is unknown.
  std::uint32_t device = NO_WRITER, agent = NO_WRITER;

  std::string_view fp_text() const { return {fp.data(), fp.size()}; }
  std::string_view last_text() const { return {last.data(), last_size}; }
};

// The metrics record with its memory entries kept compact. `record` holds every field in
// order, except that its `mh` has no `hot` and `warm` members: those are `hot` and `warm`.
struct Metrics {
  Json record;
  std::vector<MemoryEntry> hot, warm;
  std::string texts;             // snippet bytes of the entries
  std::vector<std::string> ids;  // writer identifiers the entries name

  std::string_view preview(const MemoryEntry& e) const {
    return std::string_view(texts).substr(e.preview_at, e.preview_size);
  }
  std::string_view id(std::uint32_t i) const { return ids[i]; }
  // The whole record as one JSON document, entries included.
  Json to_json() const;
};

// Rows already cut to the window and ordered by time; they are read, never changed.
Metrics compute_metrics(const EventTable& table, const ComputeOptions& options = {});
Json compute(const EventTable& table, const ComputeOptions& options = {});
Json compute(const Rows& rows, const ComputeOptions& options = {});

// The record as platform::dump_pretty prints to_json() (two-space indent, a final line end),
// written piece by piece so no document of the whole record is ever built.
void write_json(const Metrics& m, std::ostream& out);

// "hot", "warm" or "cold" for a memory's recall count and latest recall time.
std::string_view _bucket_of(long long hits, std::optional<SysTime> last, SysTime now);

}  // namespace tavro::value
