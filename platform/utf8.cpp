/*
 * Byte-level UTF-8 checks and edits on std::string_view. seq_len is the one decoding rule:
 * validate, sanitize, length and truncate all step through text by its answer, and the white-space
 * helpers decode only sequences it accepts. Where seq_len rejects a byte, sanitize skips bad_len
 * bytes, while length and truncate skip one. The newline, BOM and case helpers work on bytes
 * alone.
 */
#include "platform/utf8.hpp"

#include "platform/os.hpp"

namespace tavro::platform {
namespace {

// Length of the well-formed sequence starting at i, or 0 when it is ill-formed
// (overlongs, surrogates and values above U+10FFFF are ill-formed).
std::size_t seq_len(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n = s.size();
  auto cont = [&](std::size_t k) { return k < n && (b(k) & 0xC0) == 0x80; };
  // Leads 0xC0 and 0xC1 fall through to 0, because every two-byte form they start is overlong.
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    unsigned char c1 = b(i + 1);
    // Example: E0 80 80 is rejected here because 0x80 < 0xA0, and ED A0 80 is rejected below
    // because 0xA0 > 0x9F.
    if (c == 0xE0 && c1 < 0xA0) return 0;
    if (c == 0xED && c1 > 0x9F) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return 4;
  }
  return 0;
}

// Bytes making up the maximal ill-formed subpart at i (at least 1).
std::size_t bad_len(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t want = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 1;
  std::size_t k = 1;
  // Counts continuation bytes only while they could still belong to a valid sequence. Example: E2
  // 82 followed by 'A' gives 2, so both bytes become one U+FFFD; E0 80 breaks at k == 1 and gives
  // 1, so the 80 is replaced on its own.
  while (k < want && i + k < s.size() && (b(i + k) & 0xC0) == 0x80) {
    unsigned char c1 = b(i + k);
    if (k == 1 && ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) ||
                   (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F)))
      break;
    ++k;
  }
  return k;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes, std::size_t* bad_offset) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = seq_len(bytes, i);
    if (n == 0) {
      if (bad_offset) *bad_offset = i;
      return false;
    }
    i += n;
  }
  return true;
}

std::string utf8_sanitize(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = seq_len(bytes, i);
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += bad_len(bytes, i);
    }
  }
  return out;
}

std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = seq_len(text, i);
    // A rejected byte counts as one code point and advances one byte, so the count is defined for
    // any input.
    i += n ? n : 1;
    ++count;
  }
  return count;
}

std::string utf8_truncate(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0, count = 0;
  // max_chars 0 gives an empty string, and the cut always falls on a sequence boundary as seq_len
  // sees it.
  while (i < text.size() && count < max_chars) {
    std::size_t n = seq_len(text, i);
    i += n ? n : 1;
    ++count;
  }
  return std::string(text.substr(0, i));
}

std::string utf8_ljust(std::string_view text, std::size_t width) {
  std::string out(text);
  std::size_t len = utf8_length(text);
  if (len < width) out.append(width - len, ' ');
  return out;
}

// substr clamps its length, so text shorter than three bytes compares unequal instead of throwing.
bool has_bom(std::string_view text) { return text.substr(0, 3) == UTF8_BOM; }
std::string_view strip_bom(std::string_view text) { return has_bom(text) ? text.substr(3) : text; }

std::string normalize_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      // Skipping the LF after a CR keeps CR LF as one line end. Example: a CR CR LF b becomes a LF
      // LF b.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string to_platform_newlines(std::string_view text) {
  std::string_view nl = platform_newline();
  if (nl == "\n") return std::string(text);
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n')
      out += nl;
    else
      out += c;
  }
  return out;
}

namespace {
// Python's str.isspace(): what a pasted key may carry around it (U+00A0 from a web page,
// U+3000 from a Chinese input method) besides ASCII white space.
bool is_space_cp(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  switch (len) {
    case 1: return b(i);
    // This is only called with a length from seq_len, so the bytes are already checked. Example:
    // E3 80 80 gives (0x03 << 12) | 0 | 0 = 0x3000.
    case 2: return ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
    case 3: return ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    default:
      return ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
             (b(i + 3) & 0x3F);
  }
}

// Length of the white-space character at i, or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  std::size_t len = seq_len(s, i);
  return len && is_space_cp(decode_at(s, i, len)) ? len : 0;
}

// Length of the white-space character ending just before `end`, or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
  std::size_t start = end - 1;
  // Walks back over at most three continuation bytes to the likely lead byte. seq_len must then
  // span exactly to end, so a stray continuation byte gives 0 and stops the trimming.
  for (int k = 0; k < 3 && start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80; ++k)
    --start;
  std::size_t len = end - start;
  return seq_len(s, start) == len && is_space_cp(decode_at(s, start, len)) ? len : 0;
}
}  // namespace

std::string trim(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e) {
    std::size_t n = space_at(text, b);
    if (!n) break;
    b += n;
  }
  // The test e > b keeps the back pass from crossing the front one, and it also guarantees end >=
  // 1 for space_before.
  while (e > b) {
    std::size_t n = space_before(text, e);
    if (!n) break;
    e -= n;
  }
  return std::string(text.substr(b, e - b));
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace tavro::platform
