#pragma once
// The time rules of the events file: which `ts` texts name an instant, and in which zone.
#include <chrono>
#include <optional>
#include <string_view>

#include "platform/json.hpp"
#include "platform/time.hpp"

namespace tavro::value {

using platform::Json;
using platform::SysTime;

// Every time is handled and shown in this fixed zone (no daylight saving).
inline constexpr std::chrono::hours TZ = platform::UTC8_OFFSET;

// The instant a `ts` value names, or nothing; never throws.
std::optional<SysTime> parse_ts(const Json& value);
std::optional<SysTime> parse_ts(std::string_view text);

}  // namespace tavro::value
