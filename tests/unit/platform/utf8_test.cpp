/*
 * Specifies the UTF-8 and console helpers by example. It covers validation with the offset of the
 * first bad byte, replacement of bad sequences, and counting, truncating and padding by code
 * point. It also covers newline and BOM handling, trimming of Unicode white space, and encoding
 * for a console code page. The only shared state is the OS selection, which the newline test
 * switches and then sets back to linux.
 */
#include "platform/utf8.hpp"

#include <gtest/gtest.h>

#include "platform/console.hpp"
#include "platform/os.hpp"

using namespace tavro::platform;

TEST(Utf8, ValidityAndFirstBadByte) {
  struct Case {
    std::string bytes;
    bool valid;
    std::size_t bad;
  } cases[] = {
      {"plain", true, 0},
      {"中文✅", true, 0},
      {"ab\xff", false, 2},
      {"\xC0\xAF", false, 0},          // overlong
      {"x\xED\xA0\x80", false, 1},     // surrogate
      {"\xF4\x90\x80\x80", false, 0},  // above U+10FFFF
      {"\xE4\xB8", false, 0},          // truncated
  };
  for (const auto& c : cases) {
    // Preset to 99 so that a matching result shows the function really wrote the offset for
    // invalid input.
    std::size_t bad = 99;
    EXPECT_EQ(is_valid_utf8(c.bytes, &bad), c.valid) << c.bytes;
    if (!c.valid) {
      EXPECT_EQ(bad, c.bad) << c.bytes;
    }
  }
}

TEST(Utf8, SanitizeReplacesEachBadSubpartOnce) {
  EXPECT_EQ(utf8_sanitize("a\xff"
                          "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A sequence cut off after two of its three bytes becomes one replacement, not one per byte.
  EXPECT_EQ(utf8_sanitize("\xE4\xB8"
                          "z"),
            "\xEF\xBF\xBD"
            "z");
  // Valid text passes through unchanged.
  EXPECT_EQ(utf8_sanitize("中"), "中");
}

TEST(Utf8, CountsTruncatesAndPadsByCodePoint) {
  // Code points, not bytes: one ASCII letter, one CJK character and one emoji give 3.
  EXPECT_EQ(utf8_length("a中✅"), 3u);
  EXPECT_EQ(utf8_truncate("中文字符", 2), "中文");
  EXPECT_EQ(utf8_truncate("ab", 5), "ab");
  // Padding counts code points, so one CJK character plus two spaces reaches width 3. A longer
  // string is returned whole rather than cut.
  EXPECT_EQ(utf8_ljust("中", 3), "中  ");
  EXPECT_EQ(utf8_ljust("toolong", 3), "toolong");
}

TEST(Utf8, NewlinesBomAndTrim) {
  // Both CR LF and a lone CR become LF.
  EXPECT_EQ(normalize_newlines("a\r\nb\rc\n"), "a\nb\nc\n");
  EXPECT_EQ(strip_bom("\xEF\xBB\xBFx"), "x");
  EXPECT_TRUE(has_bom("\xEF\xBB\xBF"));
  // trim also takes the trailing CR and LF.
  EXPECT_EQ(trim("  a b \r\n"), "a b");
  EXPECT_EQ(trim(" \t "), "");
  EXPECT_EQ(to_lower_ascii("AbC中"), "abc中");

  set_os(Os::windows);
  // The OS setting alone decides whether LF is expanded to CR LF.
  EXPECT_EQ(to_platform_newlines("a\nb\n"), "a\r\nb\r\n");
  set_os(Os::linux);
  EXPECT_EQ(to_platform_newlines("a\nb\n"), "a\nb\n");
}

// A key pasted from a web page or a Chinese input method carries Unicode spaces; trimming takes
// off exactly what Python's str.strip() does, and never cuts into a character.
TEST(Utf8, TrimTakesUnicodeSpacesLikePythonStrip) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"tk-abc\u00A0", "tk-abc"},
      {"\u3000tk-abc\u3000", "tk-abc"},
      {"\u2003\u202F tk \u205F\u2028\u2029\u0085\u1680", "tk"},
      {"\x1c\x1dk\x1e\x1f", "k"},
      {"\u00A0\u3000 \t", ""},
      {"a\u3000b", "a\u3000b"},          // inside stays
      {"\u200Bk\u200B", "\u200Bk\u200B"},  // zero-width space is not white space
      {"\uFEFFk", "\uFEFFk"},              // nor is a BOM
      {"中文\u00A0", "中文"},
      {"k\xA0", "k\xA0"},  // a stray byte is not U+00A0
      {"k\xC2", "k\xC2"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(Console, EncodingLosesOnlyUnencodableCharacters) {
  EXPECT_EQ(encode_for_console("❌ 安装器 ok", "GBK"), "? \xB0\xB2\xD7\xB0\xC6\xF7 ok");
  EXPECT_EQ(encode_for_console("✅中", "UTF-8"), "✅中");
  EXPECT_EQ(encode_for_console("a\xff", "UTF-8"), "a\xEF\xBF\xBD");
  // The CJK character has no ISO-8859-1 form and becomes '?', while é is kept as a single byte.
  EXPECT_EQ(encode_for_console("中é", "ISO-8859-1"), "?\xE9");
}
