/*
 * Supplies the program's clock and its text time stamps. now() reads a process-wide override under
 * a mutex, so after a test calls set_fixed_now it gets that instant back until nullopt is passed
 * again; otherwise it returns the system clock cut to microseconds. The formatters fill a std::tm,
 * either from the C library's local zone through localtime_r or, for UTC+8, by calendar arithmetic
 * on the shifted time, and all of them go through one strftime wrapper.
 */
#include "platform/time.hpp"

#include <date/date.h>
#include <time.h>

#include <mutex>

namespace tavro::platform {
namespace {
std::mutex g_mutex;
std::optional<SysTime> g_fixed;

std::string format_tm(const std::tm& tm, const char* fmt) {
  char buf[256];
  // strftime returns 0 when the result would not fit the 256-byte buffer, so an over-long result
  // comes back as an empty string.
  std::size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}
}  // namespace

SysTime now() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_fixed) return *g_fixed;
  }
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

void set_fixed_now(std::optional<SysTime> t) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_fixed = t;
}

std::string format_local(SysTime t, const char* fmt) {
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return format_tm(tm, fmt);
}

std::chrono::seconds local_utc_offset(SysTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return std::chrono::seconds(tm.tm_gmtoff);
}

std::string format_utc8(SysTime t, const char* fmt) {
  auto shifted = std::chrono::floor<std::chrono::seconds>(t + UTC8_OFFSET);
  auto day = std::chrono::floor<date::days>(shifted);
  date::year_month_day ymd(day);
  // Example: 20:30:00Z on a Thursday shifts to 04:30:00 on Friday, so hms holds 4 hours and
  // tm_wday below is 5.
  date::hh_mm_ss<std::chrono::seconds> hms(shifted - day);
  std::tm tm{};
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  tm.tm_hour = static_cast<int>(hms.hours().count());
  tm.tm_min = static_cast<int>(hms.minutes().count());
  tm.tm_sec = static_cast<int>(hms.seconds().count());
  tm.tm_wday = static_cast<int>(date::weekday(day).c_encoding());
  tm.tm_yday = (day - date::sys_days(ymd.year() / 1 / 1)).count();
  tm.tm_gmtoff = 8 * 3600;
  tm.tm_isdst = 0;
  tm.tm_zone = "UTC+8";
  return format_tm(tm, fmt);
}

std::string local_stamp() { return format_local(now(), "%Y-%m-%dT%H:%M:%S%z"); }

}  // namespace tavro::platform
