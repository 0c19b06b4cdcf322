#pragma once
// Clock and time stamps. The clock can be fixed by tests so pages and records are reproducible.
#include <chrono>
#include <optional>
#include <string>

namespace tavro::platform {

using SysTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// Current time (or the fixed one).
SysTime now();
void set_fixed_now(std::optional<SysTime> t);  // tests only

// The fixed offset every report time is shown in.
inline constexpr std::chrono::hours UTC8_OFFSET{8};

// strftime-style formatting in the machine's local zone; %z gives "+0800" style offsets.
std::string format_local(SysTime t, const char* fmt);
// strftime-style formatting in UTC+8; %z gives "+0800".
std::string format_utc8(SysTime t, const char* fmt);

// Local "%Y-%m-%dT%H:%M:%S%z" of now(): stamps of records and logs.
std::string local_stamp();
// Offset of the machine's local zone from UTC at t.
std::chrono::seconds local_utc_offset(SysTime t);

}  // namespace tavro::platform
