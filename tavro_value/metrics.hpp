#pragma once
// The value metrics record: what the memory did for the user, computed from the event rows of
// one window. A number that cannot be measured is null, never 0; every ratio keeps its counts.
#include <optional>
#include <string>
#include <string_view>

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

// Rows already cut to the window and ordered by time; they are read, never changed.
Json compute(const EventTable& table, const ComputeOptions& options = {});
Json compute(const Rows& rows, const ComputeOptions& options = {});

// "hot", "warm" or "cold" for a memory's recall count and latest recall time.
std::string_view _bucket_of(long long hits, std::optional<SysTime> last, SysTime now);

// Text that stands for a missing writer identifier in a memory's `devices` and `agents`.
inline constexpr std::string_view MISSING_ID = "unknown";

}  // namespace tavro::value
