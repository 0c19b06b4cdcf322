#pragma once
// UTF-8 text helpers. Text is UTF-8 std::string everywhere; these are the only decoders.
#include <cstddef>
#include <string>
#include <string_view>

namespace tavro::platform {

// True when the bytes are well-formed UTF-8; otherwise *bad_offset gets the first bad byte.
bool is_valid_utf8(std::string_view bytes, std::size_t* bad_offset = nullptr);

// Replaces every ill-formed sequence by U+FFFD (one per maximal bad subpart).
std::string utf8_sanitize(std::string_view bytes);

// Number of code points (the bytes must be valid UTF-8; bad bytes count one each).
std::size_t utf8_length(std::string_view text);

// The first `max_chars` code points.
std::string utf8_truncate(std::string_view text, std::size_t max_chars);

// Pads with spaces on the right to `width` code points (longer text is left whole).
std::string utf8_ljust(std::string_view text, std::size_t width);

inline constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
bool has_bom(std::string_view text);
std::string_view strip_bom(std::string_view text);

// CR LF and lone CR become LF.
std::string normalize_newlines(std::string_view text);
// LF becomes the line end of the current os() (input is expected to be LF-only).
std::string to_platform_newlines(std::string_view text);

// Leading and trailing white space removed, the set Python's str.strip() removes (ASCII and
// Unicode spaces such as U+00A0 and U+3000): what "trimmed" means throughout.
std::string trim(std::string_view text);
std::string to_lower_ascii(std::string_view text);

}  // namespace tavro::platform
