/*
 * Turns a `ts` value into an instant. parse_ts first tries a strict reading: a date, a time, then
 * an optional fraction followed by an offset or Z. Failing that, it turns every Z into +00:00 and
 * tries a lenient ISO 8601 reading, which also accepts a bare date, basic-format digits, times cut
 * after the hours or minutes, and longer fractions. Both readers walk a Cursor and fill a Wall,
 * which valid() checks and wall_us() turns into microseconds. A time without an offset counts as
 * TZ when the strict reading matched and as machine local time when the lenient one did.
 */
#include "tavro_value/timestamps.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "tavro_value/line_reader.hpp"

namespace tavro::value {

namespace {

using std::chrono::microseconds;

// A read position over the text. peek returns a NUL at the end, so a character test there fails
// instead of reading past the view.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  bool done() const { return i >= s.size(); }
  char peek() const { return done() ? '\0' : s[i]; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i;
    return true;
  }
  static bool digit(char c) { return c >= '0' && c <= '9'; }
  // Between min and max digits, greedy.
  bool digits(int min, int max, int& out) {
    int n = 0, v = 0;
    while (n < max && !done() && digit(s[i])) v = v * 10 + (s[i++] - '0'), ++n;
    out = v;
    return n >= min;
  }
};

struct Wall {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int64_t micros = 0;
  std::optional<std::int64_t> offset_us;  // east of UTC
};

// A fraction of 1..max digits as microseconds (further digits beyond six are dropped).
bool fraction(Cursor& c, int max_digits, std::int64_t& us) {
  int n = 0;
  std::int64_t v = 0;
  while (!c.done() && Cursor::digit(c.peek()) && n < max_digits) {
    // Digits past the sixth are consumed but not kept.
    if (n < 6) v = v * 10 + (c.s[c.i] - '0');
    ++c.i, ++n;
  }
  if (n == 0) return false;
  // Fewer than six digits are scaled up: ".5" gives 500000, and ".1234567" gives 123456.
  for (int k = std::min(n, 6); k < 6; ++k) v *= 10;
  us = v;
  return true;
}

// "+HHMM", "+HH:MM", "+HH:MM:SS[.ffffff]" or "Z"; `colon_optional_hours` admits "+HH" alone.
bool offset(Cursor& c, bool allow_z, bool allow_hours_only, std::optional<std::int64_t>& out) {
  // Z is accepted only when allow_z is set. The lenient reader passes false because parse_ts has
  // already replaced each Z with +00:00.
  if (allow_z && c.eat('Z')) {
    out = 0;
    return true;
  }
  char sign = c.peek();
  if (sign != '+' && sign != '-') return false;
  ++c.i;
  int hh = 0, mm = 0, ss = 0;
  std::int64_t us = 0;
  if (!c.digits(2, 2, hh)) return false;
  bool colon = c.eat(':');
  // The empty branch accepts a bare "+08", hours with nothing after them, and only when
  // allow_hours_only is set.
  if (!colon && c.done() && allow_hours_only) {
  } else {
    if (!c.digits(2, 2, mm)) return false;
    // Seconds are optional. If a colon follows the hours, one must precede the seconds too, so
    // "+08:00:30" and "+080030" pass but "+08:0030" fails.
    if (!c.done()) {
      if (colon && !c.eat(':')) return false;
      if (!c.digits(2, 2, ss)) return false;
      if (c.eat('.') && !fraction(c, 6, us)) return false;
    }
  }
  if (mm > 59 || ss > 59) return false;
  std::int64_t total = ((hh * 60LL + mm) * 60 + ss) * 1000000 + us;
  // The total must stay under 24 hours: "+23:59" passes, and "+24:00" is rejected.
  if (total >= 24LL * 3600 * 1000000) return false;
  out = sign == '-' ? -total : total;
  return true;
}

bool valid(const Wall& w) {
  using namespace std::chrono;
  // Years run from 1 to 9999. ymd.ok() rejects days the month lacks, so February 29 fails in 2023
  // and passes in 2024.
  if (w.year < 1 || w.year > 9999) return false;
  year_month_day ymd{year{w.year}, month{static_cast<unsigned>(w.month)},
                     day{static_cast<unsigned>(w.day)}};
  return ymd.ok() && w.hour <= 23 && w.minute <= 59 && w.second <= 59;
}

std::int64_t wall_us(const Wall& w) {
  using namespace std::chrono;
  sys_days d{year_month_day{year{w.year}, month{static_cast<unsigned>(w.month)},
                            day{static_cast<unsigned>(w.day)}}};
  // Adds the days since the epoch of the civil date to the time of day, both in the wall clock's
  // own zone; the caller applies any offset.
  return duration_cast<microseconds>(d.time_since_epoch()).count() +
         ((w.hour * 60LL + w.minute) * 60 + w.second) * 1000000 + w.micros;
}

// The strptime-style patterns: with an offset, with a fraction and an offset, without an
// offset ("T"), without an offset (blank). They share their date and time, and what follows
// the seconds tells them apart, so one pass decides which of them (if any) matches.
std::optional<Wall> match_patterns(std::string_view s) {
  Cursor c{s};
  Wall w;
  // Month and day take one or two digits here, so "2024-3-5 10:00:00" is accepted.
  if (!c.digits(4, 4, w.year) || !c.eat('-') || !c.digits(1, 2, w.month) || !c.eat('-') ||
      !c.digits(1, 2, w.day))
    return std::nullopt;
  bool blank = false;
  // The date and time are separated by T, t, or at least one space or tab. A blank separator rules
  // out any fraction or offset after the seconds.
  if (!c.eat('T') && !c.eat('t')) {
    std::size_t start = c.i;
    while (!c.done() && (c.peek() == ' ' || c.peek() == '\t')) ++c.i;
    if (c.i == start) return std::nullopt;
    blank = true;
  }
  if (!c.digits(1, 2, w.hour) || !c.eat(':') || !c.digits(1, 2, w.minute) || !c.eat(':') ||
      !c.digits(1, 2, w.second))
    return std::nullopt;
  // After T, anything following the seconds must be an optional fraction plus an offset or Z. A
  // fraction with no offset fails here and is left to the lenient reader.
  if (!blank && !c.done()) {
    if (c.eat('.') && !fraction(c, 6, w.micros)) return std::nullopt;
    if (!offset(c, true, false, w.offset_us)) return std::nullopt;
  }
  if (!c.done() || !valid(w)) return std::nullopt;
  return w;
}

// The lenient ISO 8601 reading: a date alone, hours and minutes, a fraction of any length
// without an offset, offsets of hours, minutes, seconds.
std::optional<Wall> match_iso(std::string_view s) {
  Cursor c{s};
  Wall w;
  if (!c.digits(4, 4, w.year)) return std::nullopt;
  // The date is either in extended form with dashes or eight plain digits; a dash after the year
  // commits to the extended form.
  if (c.eat('-')) {
    if (!c.digits(2, 2, w.month) || !c.eat('-') || !c.digits(2, 2, w.day)) return std::nullopt;
  } else if (!c.digits(2, 2, w.month) || !c.digits(2, 2, w.day)) {
    return std::nullopt;
  }
  if (!c.done()) {
    if (!c.eat('T') && !c.eat('t') && !c.eat(' ')) return std::nullopt;
    if (!c.digits(2, 2, w.hour)) return std::nullopt;
    bool colon = c.eat(':');
    // Seconds use the same separator style as the minutes. "10:30:15" and "103015" read fully,
    // while "10:3015" stops after the minutes and then fails as an offset.
    if (colon || Cursor::digit(c.peek())) {
      if (!c.digits(2, 2, w.minute)) return std::nullopt;
      if ((colon && c.eat(':')) || (!colon && Cursor::digit(c.peek()))) {
        if (!c.digits(2, 2, w.second)) return std::nullopt;
        // A comma may also start the fraction. Up to 64 digits are read, of which the first six
        // are kept.
        if ((c.eat('.') || c.eat(',')) && !fraction(c, 64, w.micros)) return std::nullopt;
      }
    }
    if (!c.done() && !offset(c, false, true, w.offset_us)) return std::nullopt;
  }
  if (!c.done() || !valid(w)) return std::nullopt;
  return w;
}

}  // namespace

std::optional<SysTime> parse_ts(std::string_view raw) {
  // Surrounding whitespace is stripped first, so a blank text names no instant.
  std::string_view s = strip_ws(raw);
  if (s.empty()) return std::nullopt;
  std::optional<Wall> w = match_patterns(s);
  bool local_if_naive = false;
  if (!w) {
    std::string text(s);
    // Runs on a copy, so the strict reading above saw the original text. Each upper-case Z becomes
    // +00:00, and the search resumes just past the inserted text.
    for (std::size_t p = 0; (p = text.find('Z', p)) != std::string::npos; p += 6)
      text.replace(p, 1, "+00:00");
    w = match_iso(text);
    local_if_naive = true;
  }
  if (!w) return std::nullopt;
  std::int64_t us = wall_us(*w);
  if (w->offset_us) {
    // An offset is east of UTC and is therefore subtracted: 12:00+08:00 becomes 04:00 UTC.
    us -= *w->offset_us;
  } else if (local_if_naive) {
    // A time without a zone in the lenient form is the machine's own wall-clock time.
    std::tm tm{};
    tm.tm_year = w->year - 1900;
    tm.tm_mon = w->month - 1;
    tm.tm_mday = w->day;
    tm.tm_hour = w->hour;
    tm.tm_min = w->minute;
    tm.tm_sec = w->second;
    // tm_isdst = -1 lets mktime decide daylight saving for that date itself.
    tm.tm_isdst = -1;
    errno = 0;
    std::time_t t = std::mktime(&tm);
    // mktime returns -1 both on failure and for one second before the epoch, so errno is cleared
    // beforehand and checked to tell the two apart.
    if (t == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
    // mktime works in whole seconds, so the microseconds are added back here.
    us = static_cast<std::int64_t>(t) * 1000000 + w->micros;
  } else {
    // A strict reading without an offset is taken as wall time in TZ, so the zone's offset is
    // subtracted just like an explicit one.
    us -= std::chrono::duration_cast<microseconds>(TZ).count();
  }
  return SysTime{microseconds{us}};
}

namespace {

// Null, discarded, false, empty strings, numeric zeros and empty arrays, objects or binaries all
// count as no value.
bool json_falsy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return true;
    case Json::value_t::boolean:
      return !v.get<bool>();
    case Json::value_t::string:
      return v.get_ref<const std::string&>().empty();
    case Json::value_t::number_integer:
      return v.get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned:
      return v.get<std::uint64_t>() == 0;
    case Json::value_t::number_float:
      return v.get<double>() == 0.0;
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
      return v.empty();
  }
  return true;
}

}  // namespace

std::optional<SysTime> parse_ts(const Json& value) {
  if (json_falsy(value)) return std::nullopt;
  if (value.is_string()) return parse_ts(std::string_view(value.get_ref<const std::string&>()));
  // Other values are dumped to one line of JSON and parsed as text; the number 20240305, for
  // example, reads as a basic-format date.
  return parse_ts(std::string_view(platform::dump_line(value)));
}

}  // namespace tavro::value
