#include "tavro_value/events.hpp"

#include <fcntl.h>
#include <simdjson.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <numeric>

#include "platform/os.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"

namespace tavro::value {

namespace {

using std::chrono::microseconds;

// ---- Times ----------------------------------------------------------------------------------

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
    if (n < 6) v = v * 10 + (c.s[c.i] - '0');
    ++c.i, ++n;
  }
  if (n == 0) return false;
  for (int k = std::min(n, 6); k < 6; ++k) v *= 10;
  us = v;
  return true;
}

// "+HHMM", "+HH:MM", "+HH:MM:SS[.ffffff]" or "Z"; `colon_optional_hours` admits "+HH" alone.
bool offset(Cursor& c, bool allow_z, bool allow_hours_only, std::optional<std::int64_t>& out) {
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
  if (!colon && c.done() && allow_hours_only) {
  } else {
    if (!c.digits(2, 2, mm)) return false;
    if (!c.done()) {
      if (colon && !c.eat(':')) return false;
      if (!c.digits(2, 2, ss)) return false;
      if (c.eat('.') && !fraction(c, 6, us)) return false;
    }
  }
  if (mm > 59 || ss > 59) return false;
  std::int64_t total = ((hh * 60LL + mm) * 60 + ss) * 1000000 + us;
  if (total >= 24LL * 3600 * 1000000) return false;
  out = sign == '-' ? -total : total;
  return true;
}

bool valid(const Wall& w) {
  using namespace std::chrono;
  if (w.year < 1 || w.year > 9999) return false;
  year_month_day ymd{year{w.year}, month{static_cast<unsigned>(w.month)},
                     day{static_cast<unsigned>(w.day)}};
  return ymd.ok() && w.hour <= 23 && w.minute <= 59 && w.second <= 59;
}

std::int64_t wall_us(const Wall& w) {
  using namespace std::chrono;
  sys_days d{year_month_day{year{w.year}, month{static_cast<unsigned>(w.month)},
                            day{static_cast<unsigned>(w.day)}}};
  return duration_cast<microseconds>(d.time_since_epoch()).count() +
         ((w.hour * 60LL + w.minute) * 60 + w.second) * 1000000 + w.micros;
}

// The strptime-style patterns, tried in their order: with an offset, with a fraction and an
// offset, without an offset ("T"), without an offset (blank).
std::optional<Wall> match_patterns(std::string_view s) {
  for (int pattern = 1; pattern <= 4; ++pattern) {
    Cursor c{s};
    Wall w;
    if (!c.digits(4, 4, w.year) || !c.eat('-') || !c.digits(1, 2, w.month) || !c.eat('-') ||
        !c.digits(1, 2, w.day))
      continue;
    if (pattern == 4) {
      std::size_t start = c.i;
      while (!c.done() && (c.peek() == ' ' || c.peek() == '\t')) ++c.i;
      if (c.i == start) continue;
    } else if (!c.eat('T') && !c.eat('t')) {
      continue;
    }
    if (!c.digits(1, 2, w.hour) || !c.eat(':') || !c.digits(1, 2, w.minute) || !c.eat(':') ||
        !c.digits(1, 2, w.second))
      continue;
    if (pattern == 2 && (!c.eat('.') || !fraction(c, 6, w.micros))) continue;
    if (pattern <= 2 && !offset(c, true, false, w.offset_us)) continue;
    if (!c.done() || !valid(w)) continue;
    return w;
  }
  return std::nullopt;
}

// The lenient ISO 8601 reading: a date alone, hours and minutes, a fraction of any length
// without an offset, offsets of hours, minutes, seconds.
std::optional<Wall> match_iso(std::string_view s) {
  Cursor c{s};
  Wall w;
  if (!c.digits(4, 4, w.year)) return std::nullopt;
  if (c.eat('-')) {
    if (!c.digits(2, 2, w.month) || !c.eat('-') || !c.digits(2, 2, w.day)) return std::nullopt;
  } else if (!c.digits(2, 2, w.month) || !c.digits(2, 2, w.day)) {
    return std::nullopt;
  }
  if (!c.done()) {
    if (!c.eat('T') && !c.eat('t') && !c.eat(' ')) return std::nullopt;
    if (!c.digits(2, 2, w.hour)) return std::nullopt;
    bool colon = c.eat(':');
    if (colon || Cursor::digit(c.peek())) {
      if (!c.digits(2, 2, w.minute)) return std::nullopt;
      if ((colon && c.eat(':')) || (!colon && Cursor::digit(c.peek()))) {
        if (!c.digits(2, 2, w.second)) return std::nullopt;
        if ((c.eat('.') || c.eat(',')) && !fraction(c, 64, w.micros)) return std::nullopt;
      }
    }
    if (!c.done() && !offset(c, false, true, w.offset_us)) return std::nullopt;
  }
  if (!c.done() || !valid(w)) return std::nullopt;
  return w;
}

// Unicode white space as a str.strip() of the text would remove it.
std::size_t ws_len_at(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return 1;
  if (c == 0xC2 && i + 1 < s.size() && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  if (i + 2 < s.size()) {
    unsigned c1 = b(i + 1), c2 = b(i + 2);
    if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
    if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF))
      return 3;                                           // U+2000..202F
    if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

std::string_view strip_ws(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = ws_len_at(s, i);
    if (!n) break;
    i += n;
  }
  s.remove_prefix(i);
  // From the end: try the three possible sequence lengths.
  for (;;) {
    std::size_t n = s.size();
    if (n >= 1 && ws_len_at(s, n - 1) == 1) {
      s.remove_suffix(1);
    } else if (n >= 2 && ws_len_at(s, n - 2) == 2) {
      s.remove_suffix(2);
    } else if (n >= 3 && ws_len_at(s, n - 3) == 3) {
      s.remove_suffix(3);
    } else {
      break;
    }
  }
  return s;
}

}  // namespace

std::optional<SysTime> parse_ts(std::string_view raw) {
  std::string_view s = strip_ws(raw);
  if (s.empty()) return std::nullopt;
  std::optional<Wall> w = match_patterns(s);
  bool local_if_naive = false;
  if (!w) {
    std::string text(s);
    for (std::size_t p = 0; (p = text.find('Z', p)) != std::string::npos; p += 6)
      text.replace(p, 1, "+00:00");
    w = match_iso(text);
    local_if_naive = true;
  }
  if (!w) return std::nullopt;
  std::int64_t us = wall_us(*w);
  if (w->offset_us) {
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
    tm.tm_isdst = -1;
    errno = 0;
    std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
    us = static_cast<std::int64_t>(t) * 1000000 + w->micros;
  } else {
    us -= std::chrono::duration_cast<microseconds>(TZ).count();
  }
  return SysTime{microseconds{us}};
}

namespace {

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
  return parse_ts(std::string_view(platform::dump_line(value)));
}

fs::path default_events_path() {
  std::string home = platform::env_or_empty("TAVRO_HOME");
  fs::path dir = home.empty() ? platform::home_dir() / ".tavro" : fs::path(home);
  return dir / "events.jsonl";
}

// ---- String pool ------------------------------------------------------------------------------

namespace {
constexpr std::array<std::uint8_t, 256> make_hex_digits() {
  std::array<std::uint8_t, 256> t{};
  for (auto& d : t) d = 0xFF;
  for (int c = '0'; c <= '9'; ++c)
    t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c)
    t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'a' + 10);
  return t;
}
constexpr std::array<std::uint8_t, 256> HEX_DIGIT = make_hex_digits();

// The value of 12 lower-case hex digits, or -1 for text of any other form.
std::int64_t fp_value(std::string_view t) {
  if (t.size() != 12) return -1;
  std::uint64_t v = 0;
  unsigned bad = 0;
  for (char c : t) {
    unsigned d = HEX_DIGIT[static_cast<unsigned char>(c)];
    bad |= d;
    v = (v << 4) | (d & 0x0F);
  }
  return bad > 0x0F ? -1 : static_cast<std::int64_t>(v);
}

std::size_t fp_home(std::uint64_t key, std::size_t mask) {
  std::uint64_t h = key * 0x9E3779B97F4A7C15ull;
  return static_cast<std::size_t>(h ^ (h >> 29)) & mask;
}
}  // namespace

bool is_fingerprint(std::string_view t) { return fp_value(t) >= 0; }

namespace {
std::uint64_t hash_text(std::string_view s) {
  // Eight bytes at a time with a multiply-rotate step, then a final mix so the low bits used
  // for slots are well spread.
  constexpr std::uint64_t K = 0x9E3779B97F4A7C15ull;
  std::uint64_t h = s.size() * K;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * K;
    h = (h << 29) | (h >> 35);
  }
  std::uint64_t tail = 0;
  if (i < s.size()) std::memcpy(&tail, s.data() + i, s.size() - i);
  h = (h ^ tail) * K;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}
// Arena blocks start small (most events files are small) and double up to one huge page.
constexpr std::size_t FIRST_BLOCK = std::size_t{64} << 10, LAST_BLOCK = std::size_t{2} << 20;
constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
std::size_t huge_rounded(std::size_t bytes) { return (bytes + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1); }
}  // namespace

void* large_allocate(std::size_t bytes) {
  if (bytes < HUGE_PAGE) return ::operator new(bytes);
  if (bytes > SIZE_MAX - 2 * HUGE_PAGE) throw std::bad_alloc();
  const std::size_t size = huge_rounded(bytes);
  // Map one huge page more than needed and trim both ends to a huge-page boundary.
  void* raw =
      ::mmap(nullptr, size + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  auto start = reinterpret_cast<std::uintptr_t>(raw);
  auto aligned = (start + HUGE_PAGE - 1) & ~(std::uintptr_t{HUGE_PAGE} - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  if (std::size_t tail = start + HUGE_PAGE - aligned)
    ::munmap(reinterpret_cast<void*>(aligned + size), tail);
#ifdef MADV_HUGEPAGE
  ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);  // a hint; refusal is fine
#endif
  return reinterpret_cast<void*>(aligned);
}

void large_deallocate(void* p, std::size_t bytes) noexcept {
  if (!p) return;
  if (bytes < HUGE_PAGE)
    ::operator delete(p);
  else
    ::munmap(p, huge_rounded(bytes));
}

StringPool::StringPool() : slots_(1024), mask_(1023), fp_slots_(1024), fp_mask_(1023) {}

// Copies the bytes into the arena; large strings get a block of their own.
const char* StringPool::Arena::store(std::string_view text) {
  if (text.empty()) return "";
  if (used + text.size() > size) {
    size = std::max(std::clamp(size * 2, FIRST_BLOCK, LAST_BLOCK), text.size());
    blocks.emplace_back(static_cast<char*>(large_allocate(size)), Free{size});
    used = 0;
  }
  char* dst = blocks.back().get() + used;
  std::memcpy(dst, text.data(), text.size());
  used += text.size();
  return dst;
}

Sym StringPool::find(std::string_view text) const {
  if (std::int64_t v = fp_value(text); v >= 0) {
    const std::uint64_t key = static_cast<std::uint64_t>(v) + 1;
    for (std::size_t i = fp_home(key, fp_mask_);; i = (i + 1) & fp_mask_) {
      if (fp_slots_[i].key == key) return fp_slots_[i].sym;
      if (fp_slots_[i].key == 0) return NO_SYM;
    }
  }
  const auto tag = static_cast<std::uint32_t>(hash_text(text));
  for (std::size_t i = tag & mask_;; i = (i + 1) & mask_) {
    const TextSlot& slot = slots_[i];
    if (slot.sym == NO_SYM) return NO_SYM;
    if (slot.tag == tag && std::string_view(slot.data, slot.size) == text) return slot.sym;
  }
}

Sym StringPool::append(std::string_view stored, bool fp) {
  if (views_.size() >= NO_SYM - 1) throw std::length_error("string pool full");
  Sym s = static_cast<Sym>(views_.size());
  views_.push_back(stored);
  fp_.push_back(fp ? 1 : 0);
  return s;
}

void StringPool::prefetch(std::string_view text) const {
  if (std::int64_t v = fp_value(text); v >= 0)
    __builtin_prefetch(&fp_slots_[fp_home(static_cast<std::uint64_t>(v) + 1, fp_mask_)]);
  else
    __builtin_prefetch(&slots_[static_cast<std::uint32_t>(hash_text(text)) & mask_]);
}

Sym StringPool::intern_fp(std::uint64_t value, std::string_view text) {
  const std::uint64_t key = value + 1;
  std::size_t i = fp_home(key, fp_mask_);
  for (;; i = (i + 1) & fp_mask_) {
    if (fp_slots_[i].key == key) return fp_slots_[i].sym;
    if (fp_slots_[i].key == 0) break;
  }
  Sym s = append(std::string_view(fps_.store(text), text.size()), true);
  fp_slots_[i] = FpSlot{key, s};
  if (++fp_count_ * 2 > fp_slots_.size()) {
    LargeVector<FpSlot> bigger(fp_slots_.size() * 2);
    std::size_t mask = bigger.size() - 1;
    for (const FpSlot& slot : fp_slots_) {
      if (slot.key == 0) continue;
      std::size_t j = fp_home(slot.key, mask);
      while (bigger[j].key != 0) j = (j + 1) & mask;
      bigger[j] = slot;
    }
    fp_slots_.swap(bigger);
    fp_mask_ = mask;
  }
  return s;
}

Sym StringPool::intern(std::string_view text) {
  if (std::int64_t v = fp_value(text); v >= 0)
    return intern_fp(static_cast<std::uint64_t>(v), text);
  const auto tag = static_cast<std::uint32_t>(hash_text(text));
  std::size_t i = tag & mask_;
  for (;; i = (i + 1) & mask_) {
    const TextSlot& slot = slots_[i];
    if (slot.sym == NO_SYM) break;
    if (slot.tag == tag && std::string_view(slot.data, slot.size) == text) return slot.sym;
  }
  std::string_view stored(texts_.store(text), text.size());
  Sym s = append(stored, false);
  slots_[i] = TextSlot{stored.data(), stored.size(), tag, s};
  if (++text_count_ * 2 > slots_.size()) {
    // Rehashing uses the stored tags and never reads the texts again.
    LargeVector<TextSlot> bigger(slots_.size() * 2);
    std::size_t mask = bigger.size() - 1;
    for (const TextSlot& slot : slots_) {
      if (slot.sym == NO_SYM) continue;
      std::size_t j = slot.tag & mask;
      while (bigger[j].sym != NO_SYM) j = (j + 1) & mask;
      bigger[j] = slot;
    }
    slots_.swap(bigger);
    mask_ = mask;
  }
  return s;
}

std::optional<SysTime> EventTable::time(const Event& e) const {
  if (!e.has_time()) return std::nullopt;
  return SysTime{microseconds{e.ts_us}};
}

namespace {

// ---- Reading lines ----------------------------------------------------------------------------

// Line boundaries: LF, CR, CR LF, VT, FF, 0x1C..0x1E, NEL, U+2028, U+2029.
constexpr std::array<bool, 256> make_candidates() {
  std::array<bool, 256> t{};
  for (unsigned char c : {0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0xC2, 0xE2}) t[c] = true;
  return t;
}
constexpr std::array<bool, 256> CANDIDATE = make_candidates();

// The first byte at or after i that may begin a line boundary (some others may come back too),
// or n. Sixteen bytes at a time: rows are long and boundaries one per row.
std::size_t next_candidate(const unsigned char* p, std::size_t i, std::size_t n) {
#ifdef __SSE2__
  const __m128i low = _mm_set1_epi8(0x1E), c2 = _mm_set1_epi8(static_cast<char>(0xC2)),
                e2 = _mm_set1_epi8(static_cast<char>(0xE2));
  for (; i + 16 <= n; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(x, low), x),  // x <= 0x1E
                               _mm_or_si128(_mm_cmpeq_epi8(x, c2), _mm_cmpeq_epi8(x, e2)));
    if (int mask = _mm_movemask_epi8(hit)) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  while (i < n && !CANDIDATE[p[i]]) ++i;
  return i;
}

// Length of the boundary at i (0: none). `need_more` is set when the bytes end inside a
// possible boundary before the end of the file.
std::size_t boundary_at(const unsigned char* p, std::size_t i, std::size_t n, bool eof,
                        bool& need_more) {
  unsigned char c = p[i];
  if (c == 0xC2) {
    if (i + 1 >= n) return need_more = !eof, 0;
    return p[i + 1] == 0x85 ? 2 : 0;
  }
  if (c == 0xE2) {
    if (i + 2 >= n) return need_more = !eof && (i + 1 >= n || p[i + 1] == 0x80), 0;
    return (p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) ? 3 : 0;
  }
  if (c == 0x0D) {
    if (i + 1 >= n) return need_more = !eof, 0;
    return p[i + 1] == 0x0A ? 2 : 1;
  }
  return 1;
}

std::string errno_message(int err) { return std::strerror(err); }

[[noreturn]] void throw_read_error(const fs::path& path, const std::string& why) {
  throw EventsReadError("无法读取事件文件 " + path.string() + "：" + why);
}

// Calls on_line(view) for every stripped, non-empty line of the file. The view stays valid
// for the call and is followed by at least SIMDJSON_PADDING readable bytes. Returns false
// when the file does not exist.
template <class F>
bool read_lines(const fs::path& path, F&& on_line) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw_read_error(path, errno_message(errno));
  }
  if (S_ISDIR(st.st_mode)) throw_read_error(path, "这是一个目录");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_read_error(path, errno_message(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
#ifdef POSIX_FADV_SEQUENTIAL
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif

  // Reads of up to 1 MiB; a small file gets a small buffer.
  const std::size_t CHUNK =
      std::clamp<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, 4096, std::size_t{1} << 20);
  std::vector<char> buf(CHUNK + simdjson::SIMDJSON_PADDING);
  std::size_t filled = 0;
  bool eof = false, first = true;
  while (!eof) {
    if (buf.size() - filled < CHUNK / 2 + simdjson::SIMDJSON_PADDING)
      buf.resize(buf.size() * 2);  // a line longer than the chunk
    std::size_t room = buf.size() - simdjson::SIMDJSON_PADDING - filled;
    ssize_t got = ::read(fd, buf.data() + filled, room);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw_read_error(path, errno_message(errno));
    }
    if (got == 0) eof = true;
    filled += static_cast<std::size_t>(got);
    if (first && filled >= 3 && std::memcmp(buf.data(), "\xEF\xBB\xBF", 3) == 0) {
      // A byte-order mark from an editor would otherwise spoil the first row.
      std::memmove(buf.data(), buf.data() + 3, filled - 3);
      filled -= 3;
      first = false;
    } else if (first && (filled >= 3 || eof)) {
      first = false;
    }
    if (first) continue;
    const auto* p = reinterpret_cast<const unsigned char*>(buf.data());
    std::size_t start = 0, i = 0;
    while (i < filled) {
      i = next_candidate(p, i, filled);
      if (i >= filled) break;
      if (!CANDIDATE[p[i]]) {
        ++i;
        continue;
      }
      bool need_more = false;
      std::size_t len = boundary_at(p, i, filled, eof, need_more);
      if (need_more) break;
      if (len == 0) {
        ++i;
        continue;
      }
      std::string_view line = strip_ws(std::string_view(buf.data() + start, i - start));
      if (!line.empty()) on_line(line);
      i += len;
      start = i;
    }
    if (eof) {
      std::string_view line = strip_ws(std::string_view(buf.data() + start, filled - start));
      if (!line.empty()) on_line(line);
      filled = 0;
    } else {
      std::memmove(buf.data(), buf.data() + start, filled - start);
      filled -= start;
    }
  }
  return true;
}

// ---- Parsing one line -------------------------------------------------------------------------

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

bool beyond_64_bits(const std::string& token) {
  errno = 0;
  if (token[0] == '-')
    (void)std::strtoll(token.c_str(), nullptr, 10);
  else
    (void)std::strtoull(token.c_str(), nullptr, 10);
  return errno == ERANGE;
}

// What the telemetry writer's own JSON reader accepts beyond strict JSON, turned into strict
// JSON: NaN and ±Infinity, numbers beyond a double's range (all unusable, so null), integers
// beyond 64 bits (as a double), and escaped lone surrogates (as U+FFFD).
std::string relax(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  std::size_t i = 0;
  auto starts = [&](std::string_view w) { return s.substr(i, w.size()) == w; };
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      out += c;
      ++i;
      while (i < s.size() && s[i] != '"') {
        if (s[i] == '\\' && i + 1 < s.size()) {
          if (s[i + 1] == 'u') {
            int u = hex4(s, i + 2);
            if (u >= 0xD800 && u <= 0xDBFF) {
              int lo = (s.substr(i + 6, 2) == "\\u") ? hex4(s, i + 8) : -1;
              if (lo >= 0xDC00 && lo <= 0xDFFF) {
                out.append(s.substr(i, 12));
                i += 12;
              } else {
                append_utf8(out, 0xFFFD);
                i += 6;
              }
              continue;
            }
            if (u >= 0xDC00 && u <= 0xDFFF) {
              append_utf8(out, 0xFFFD);
              i += 6;
              continue;
            }
          }
          out.append(s.substr(i, 2));
          i += 2;
          continue;
        }
        out += s[i++];
      }
      if (i < s.size()) out += s[i++];
      continue;
    }
    if (starts("NaN")) {
      out += "null";
      i += 3;
      continue;
    }
    if (starts("Infinity")) {
      out += "null";
      i += 8;
      continue;
    }
    if (starts("-Infinity")) {
      out += "null";
      i += 9;
      continue;
    }
    if (c == '-' || Cursor::digit(c)) {
      std::size_t j = i + (c == '-');
      bool is_int = true;
      while (j < s.size() && (Cursor::digit(s[j]) || s[j] == '.' || s[j] == 'e' || s[j] == 'E' ||
                              s[j] == '+' || s[j] == '-')) {
        if (!Cursor::digit(s[j])) is_int = false;
        ++j;
      }
      std::string token(s.substr(i, j - i));
      errno = 0;
      char* end = nullptr;
      double d = std::strtod(token.c_str(), &end);
      if (end != token.c_str() + token.size()) {
        out += token;  // not a number: the parser will reject it
      } else if (!std::isfinite(d) || (errno == ERANGE && std::fabs(d) > 1.0)) {
        out += "null";
      } else if (is_int && beyond_64_bits(token)) {
        char tmp[64];
        std::snprintf(tmp, sizeof tmp, "%.17g", d);
        std::string_view t(tmp);
        out += t;
        if (t.find_first_of(".e") == std::string_view::npos) out += ".0";
      } else {
        out += token;
      }
      i = j;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

class LineParser {
 public:
  // The line as a JSON object, or nothing when it is not one.
  std::optional<simdjson::dom::element> parse(std::string_view line) {
    auto r = parser_.parse(reinterpret_cast<const std::uint8_t*>(line.data()), line.size(), false);
    if (r.error()) {
      std::string fixed =
          platform::is_valid_utf8(line) ? std::string(line) : platform::utf8_sanitize(line);
      spare_ = simdjson::padded_string(relax(fixed));
      r = parser_.parse(spare_);
      if (r.error()) return std::nullopt;
    }
    simdjson::dom::element el = r.value_unsafe();
    if (!el.is_object()) return std::nullopt;
    return el;
  }

 private:
  simdjson::dom::parser parser_;
  simdjson::padded_string spare_;
};

Json to_json(simdjson::dom::element el) {
  using simdjson::dom::element_type;
  switch (el.type()) {
    case element_type::OBJECT: {
      Json j = Json::object();
      for (auto field : simdjson::dom::object(el))
        j[std::string(field.key)] = to_json(field.value);  // a repeated key: last value wins
      return j;
    }
    case element_type::ARRAY: {
      Json j = Json::array();
      for (auto v : simdjson::dom::array(el)) j.push_back(to_json(v));
      return j;
    }
    case element_type::STRING:
      return Json(std::string(std::string_view(el)));
    case element_type::INT64:
      return Json(std::int64_t(el));
    case element_type::UINT64:
      return Json(std::uint64_t(el));
    case element_type::DOUBLE:
      return Json(double(el));
    case element_type::BOOL:
      return Json(bool(el));
    case element_type::NULL_VALUE:
      return Json(nullptr);
  }
  return Json(nullptr);
}

// ---- Field extraction, one rule for both shapes -----------------------------------------------

enum class Kind { null, boolean, number, string, array, object };

struct DomView {
  using V = simdjson::dom::element;
  static Kind kind(V v) {
    using simdjson::dom::element_type;
    switch (v.type()) {
      case element_type::OBJECT:
        return Kind::object;
      case element_type::ARRAY:
        return Kind::array;
      case element_type::STRING:
        return Kind::string;
      case element_type::BOOL:
        return Kind::boolean;
      case element_type::NULL_VALUE:
        return Kind::null;
      default:
        return Kind::number;
    }
  }
  static std::string_view str(V v) { return std::string_view(v); }
  static bool truth(V v) { return bool(v); }
  static double num(V v) {
    using simdjson::dom::element_type;
    if (v.type() == element_type::INT64) return static_cast<double>(std::int64_t(v));
    if (v.type() == element_type::UINT64) return static_cast<double>(std::uint64_t(v));
    return double(v);
  }
  static bool empty_container(V v) {
    if (v.type() == simdjson::dom::element_type::ARRAY) return simdjson::dom::array(v).size() == 0;
    return simdjson::dom::object(v).size() == 0;
  }
  static std::string text(V v) { return platform::dump_line(to_json(v)); }
  template <class F>
  static void each(V v, F&& f) {
    for (auto x : simdjson::dom::array(v)) f(x);
  }
  template <class F>
  static void fields(V v, F&& f) {
    for (auto field : simdjson::dom::object(v)) f(field.key, field.value);
  }
};

struct JsonView {
  using V = const Json*;
  static Kind kind(V v) {
    switch (v->type()) {
      case Json::value_t::object:
        return Kind::object;
      case Json::value_t::array:
        return Kind::array;
      case Json::value_t::string:
        return Kind::string;
      case Json::value_t::boolean:
        return Kind::boolean;
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
      case Json::value_t::number_float:
        return Kind::number;
      default:
        return Kind::null;
    }
  }
  static std::string_view str(V v) { return v->get_ref<const std::string&>(); }
  static bool truth(V v) { return v->get<bool>(); }
  static double num(V v) { return v->get<double>(); }
  static bool empty_container(V v) { return v->empty(); }
  static std::string text(V v) { return platform::dump_line(*v); }
  template <class F>
  static void each(V v, F&& f) {
    for (const auto& x : *v) f(&x);
  }
  template <class F>
  static void fields(V v, F&& f) {
    for (auto it = v->begin(); it != v->end(); ++it) f(std::string_view(it.key()), &it.value());
  }
};

constexpr std::string_view EMPTY_DEFAULT_NOTE = "empty_recall_environment_default";

template <class View>
struct Extractor {
  using V = typename View::V;

  // A value turned into text: missing and null give NO_SYM, an empty list or map the empty
  // text, a number or boolean its JSON spelling.
  static Sym text_sym(StringPool& pool, V v) {
    switch (View::kind(v)) {
      case Kind::null:
        return NO_SYM;
      case Kind::string:
        return pool.intern(View::str(v));
      case Kind::array:
      case Kind::object:
        if (View::empty_container(v)) return pool.intern("");
        [[fallthrough]];
      default:
        return pool.intern(View::text(v));
    }
  }

  static bool falsy(V v) {
    switch (View::kind(v)) {
      case Kind::null:
        return true;
      case Kind::boolean:
        return !View::truth(v);
      case Kind::string:
        return View::str(v).empty();
      case Kind::number:
        return View::num(v) == 0.0;
      default:
        return View::empty_container(v);
    }
  }

  // Adds one row to the table; `src` replaces the row's own `_src` unless keep_own_src.
  static void add(EventTable& t, V obj, Sym src, bool keep_own_src) {
    std::optional<V> ts, call, device, agent, written, imported, retrieved, previews, hit, note,
        prompt, latency, own_src;
    View::fields(obj, [&](std::string_view key, V value) {
      if (key.empty()) return;
      switch (key[0]) {
        case 't':
          if (key == "ts") ts = value;
          break;
        case 'c':
          if (key == "call") call = value;
          break;
        case 'd':
          if (key == "device_id") device = value;
          break;
        case 'a':
          if (key == "agent_id") agent = value;
          break;
        case 'w':
          if (key == "written") written = value;
          break;
        case 'i':
          if (key == "imported") imported = value;
          break;
        case 'r':
          if (key == "retrieved")
            retrieved = value;
          else if (key == "retrieved_previews")
            previews = value;
          break;
        case 'h':
          if (key == "hit") hit = value;
          break;
        case 'n':
          if (key == "note") note = value;
          break;
        case 'p':
          if (key == "prompt_hash") prompt = value;
          break;
        case 'l':
          if (key == "latency_ms") latency = value;
          break;
        case '_':
          if (key == "_src") own_src = value;
          break;
      }
    });
    StringPool& pool = t.pool;
    // The lists and the question are the lookups likely to miss the cache; start them all now.
    auto warm = [&](std::optional<V> v) {
      if (!v) return;
      if (View::kind(*v) == Kind::string) pool.prefetch(View::str(*v));
      if (View::kind(*v) != Kind::array) return;
      View::each(*v, [&](V x) {
        if (View::kind(x) == Kind::string) pool.prefetch(View::str(x));
      });
    };
    warm(prompt);
    warm(written);
    warm(retrieved);
    warm(previews);
    Event e;
    if (ts && !falsy(*ts)) {
      std::optional<SysTime> when = View::kind(*ts) == Kind::string
                                        ? parse_ts(View::str(*ts))
                                        : parse_ts(std::string_view(View::text(*ts)));
      if (when) e.ts_us = when->time_since_epoch().count();
    }
    e.src = (keep_own_src && own_src) ? text_sym(pool, *own_src) : src;
    if (call) e.call = text_sym(pool, *call);
    if (device) e.device = text_sym(pool, *device);
    if (agent) e.agent = text_sym(pool, *agent);
    if (prompt) e.prompt_hash = text_sym(pool, *prompt);
    if (hit && View::kind(*hit) == Kind::boolean) e.hit = View::truth(*hit);
    if (note && View::kind(*note) == Kind::string)
      e.empty_default = View::str(*note) == EMPTY_DEFAULT_NOTE;
    if (latency && View::kind(*latency) == Kind::number) {
      double ms = View::num(*latency);
      if (std::isfinite(ms)) e.latency_ms = ms, e.has_latency = true;
    }
    if (imported && View::kind(*imported) == Kind::number) {
      double n = View::num(*imported);
      // Cut to a whole number; a count beyond 64 bits is held at the largest one.
      if (n >= 1.0) e.imported = n >= 9.2e18 ? INT64_MAX : static_cast<std::int64_t>(n);
    }
    auto add_list = [&](std::optional<V> list, std::uint32_t& begin, std::uint32_t& count) {
      begin = static_cast<std::uint32_t>(t.refs.size());
      if (!list || View::kind(*list) != Kind::array) return;
      View::each(*list, [&](V x) { t.refs.push_back(Ref{text_sym(pool, x), NO_SYM}); });
      if (t.refs.size() - begin > UINT32_MAX) throw std::length_error("list too long");
      count = static_cast<std::uint32_t>(t.refs.size() - begin);
    };
    add_list(written, e.written_begin, e.written_count);
    add_list(retrieved, e.retrieved_begin, e.retrieved_count);
    if (e.retrieved_count && previews && View::kind(*previews) == Kind::array) {
      std::size_t k = 0;
      View::each(*previews, [&](V x) {
        if (k < e.retrieved_count) t.refs[e.retrieved_begin + k].preview = text_sym(pool, x);
        ++k;
      });
    }
    t.events.push_back(e);
  }
};

// Stable order by time; rows without a time come first.
void sort_table(EventTable& t) {
  auto& ev = t.events;
  auto later = [](const Event& a, const Event& b) { return a.ts_us < b.ts_us; };
  if (std::is_sorted(ev.begin(), ev.end(), later)) return;
  std::vector<std::uint32_t> order(ev.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return ev[a].ts_us < ev[b].ts_us; });
  LargeVector<Event> sorted;
  sorted.reserve(ev.size());
  for (std::uint32_t k : order) sorted.push_back(ev[k]);
  ev.swap(sorted);
}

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

std::int64_t cutoff_us(int days, std::optional<SysTime> now) {
  SysTime at = now ? *now : platform::now();
  return at.time_since_epoch().count() - static_cast<std::int64_t>(days) * 86400LL * 1000000LL;
}

}  // namespace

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

Rows load_events_from_rows(const Rows& rows, const std::string& label) {
  Json arr = Json::array();
  for (const Json& r : rows) arr.push_back(r);
  return load_events_from_rows(arr, label);
}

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
  std::vector<std::pair<std::size_t, std::size_t>> out;
  const double gap_us = gap_min * 60.0 * 1e6;
  std::size_t begin = 0;
  bool have_last = false;
  std::int64_t last = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::int64_t t = time_of(i);
    if (t == Event::NO_TIME) continue;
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
      if (el) Extractor<DomView>::add(t, *el, src, false);
    });
  }
  sort_table(t);
  return t;
}

EventTable event_table_of(const Rows& rows) {
  EventTable t;
  for (const Json& r : rows)
    if (r.is_object()) Extractor<JsonView>::add(t, &r, NO_SYM, true);
  return t;
}

EventTable event_table_from_rows(const Rows& rows, const std::string& label) {
  EventTable t;
  Sym src = t.pool.intern(label);
  for (const Json& r : rows)
    if (r.is_object()) Extractor<JsonView>::add(t, &r, src, r.contains("_src"));
  sort_table(t);
  return t;
}

void window_table(EventTable& table, int days, std::optional<SysTime> now) {
  if (days == 0) return;
  std::int64_t cut = cutoff_us(days, now);
  std::erase_if(table.events, [&](const Event& e) { return e.has_time() && e.ts_us < cut; });
}

std::vector<std::pair<std::size_t, std::size_t>> split_sessions(const EventTable& table,
                                                                double gap_min) {
  return session_ranges(table.events.size(), gap_min,
                        [&](std::size_t i) { return table.events[i].ts_us; });
}

}  // namespace tavro::value
