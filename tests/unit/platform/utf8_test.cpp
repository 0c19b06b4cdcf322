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
  EXPECT_EQ(utf8_sanitize("\xE4\xB8"
                          "z"),
            "\xEF\xBF\xBD"
            "z");
  EXPECT_EQ(utf8_sanitize("中"), "中");
}

TEST(Utf8, CountsTruncatesAndPadsByCodePoint) {
  EXPECT_EQ(utf8_length("a中✅"), 3u);
  EXPECT_EQ(utf8_truncate("中文字符", 2), "中文");
  EXPECT_EQ(utf8_truncate("ab", 5), "ab");
  EXPECT_EQ(utf8_ljust("中", 3), "中  ");
  EXPECT_EQ(utf8_ljust("toolong", 3), "toolong");
}

TEST(Utf8, NewlinesBomAndTrim) {
  EXPECT_EQ(normalize_newlines("a\r\nb\rc\n"), "a\nb\nc\n");
  EXPECT_EQ(strip_bom("\xEF\xBB\xBFx"), "x");
  EXPECT_TRUE(has_bom("\xEF\xBB\xBF"));
  EXPECT_EQ(trim("  a b \r\n"), "a b");
  EXPECT_EQ(trim(" \t "), "");
  EXPECT_EQ(to_lower_ascii("AbC中"), "abc中");

  set_os(Os::windows);
  EXPECT_EQ(to_platform_newlines("a\nb\n"), "a\r\nb\r\n");
  set_os(Os::linux);
  EXPECT_EQ(to_platform_newlines("a\nb\n"), "a\nb\n");
}

TEST(Console, EncodingLosesOnlyUnencodableCharacters) {
  EXPECT_EQ(encode_for_console("❌ 安装器 ok", "GBK"), "? \xB0\xB2\xD7\xB0\xC6\xF7 ok");
  EXPECT_EQ(encode_for_console("✅中", "UTF-8"), "✅中");
  EXPECT_EQ(encode_for_console("a\xff", "UTF-8"), "a\xEF\xBF\xBD");
  EXPECT_EQ(encode_for_console("中é", "ISO-8859-1"), "?\xE9");
}
