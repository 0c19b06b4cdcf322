#include "tavro_value/line_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace tavro::value {

namespace fs = std::filesystem;

namespace {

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

}  // namespace

std::string_view strip_ws(std::string_view s) {
  // Most lines begin and end with a printable ASCII byte, which no white space can be part of.
  auto printable = [](char c) { return c > 0x20 && c < 0x7F; };
  if (!s.empty() && printable(s.front()) && printable(s.back())) return s;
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

namespace {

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

}  // namespace

bool read_lines(const fs::path& path, LineSink sink, void* context) {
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
  std::vector<char> buf(CHUNK + LINE_PADDING);
  std::size_t filled = 0;
  bool eof = false, first = true;
  while (!eof) {
    if (buf.size() - filled < CHUNK / 2 + LINE_PADDING)
      buf.resize(buf.size() * 2);  // a line longer than the chunk
    std::size_t room = buf.size() - LINE_PADDING - filled;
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
      if (!line.empty()) sink(context, line);
      i += len;
      start = i;
    }
    if (eof) {
      std::string_view line = strip_ws(std::string_view(buf.data() + start, filled - start));
      if (!line.empty()) sink(context, line);
      filled = 0;
    } else {
      std::memmove(buf.data(), buf.data() + start, filled - start);
      filled -= start;
    }
  }
  return true;
}

}  // namespace tavro::value
