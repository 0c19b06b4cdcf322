#pragma once
// A fixed sample event set, so the value pages can be seen filled before real data exists.
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/time.hpp"

namespace tavro::demo_data {

using platform::Json;

inline constexpr std::chrono::hours TZ = platform::UTC8_OFFSET;
inline const std::string DEV1 = "dev-a1b2c3d4e5f60011";
inline const std::string DEV2 = "dev-a1b2c3d4e5f60022";
inline const std::string DEV3 = "dev-a1b2c3d4e5f60033";

// The sample memory texts by key (org, key, rls, gate, price, vec, cf, rule).
const std::string& MEM(std::string_view key);

// The telemetry writer's text fingerprint: first 12 hex digits of the SHA-256 of the text.
std::string fp(std::string_view text);

// The sample rows, ordered by time, placed relative to `now` (default: the current time).
Json demo_events(std::optional<platform::SysTime> now = std::nullopt);

// One JSON Lines row as the sample program writes it: ", " and ": " separators, non-ASCII as is.
std::string dump_row(const Json& row);

// The standalone program: prints the count, writes the rows to argv[1] when given.
int main(int argc, char** argv);

}  // namespace tavro::demo_data
