/*
 * Tests the JSON helpers: dumps keep insertion order and raw UTF-8, invalid bytes become U+FFFD,
 * parse failures come back as text, and typed getters return nullopt for a wrong type or a
 * non-object.
 */
#include "platform/json.hpp"

#include <gtest/gtest.h>

using namespace tavro::platform;

TEST(Json, FileFormatKeepsOrderAndUnicode) {
  Json j;
  j["z"] = "中文";
  j["a"] = Json::array({1, 2});
  EXPECT_EQ(dump_pretty(j), "{\n  \"z\": \"中文\",\n  \"a\": [\n    1,\n    2\n  ]\n}\n");
  // Passing false drops the trailing newline, so the text ends at the closing brace.
  EXPECT_EQ(dump_pretty(j, false).back(), '}');
  EXPECT_EQ(dump_line(j), "{\"z\":\"中文\",\"a\":[1,2]}");
}

TEST(Json, InvalidUtf8IsReplacedNotThrown) {
  Json j = {{"k", std::string("a\xff")}};
  // The byte 0xFF is replaced by EF BF BD, the UTF-8 form of U+FFFD.
  EXPECT_EQ(dump_line(j), "{\"k\":\"a\xEF\xBF\xBD\"}");
}

TEST(Json, ParseErrorsAsText) {
  auto bad = parse_json("{\"a\": 1,}");
  EXPECT_FALSE(bad.ok());
  EXPECT_FALSE(bad.error.empty());
  auto good = parse_json("{\"b\":1,\"a\":2}");
  ASSERT_TRUE(good.ok());
  // Parsing keeps key order, so "b" stays first.
  EXPECT_EQ(good.value->begin().key(), "b");
}

TEST(Json, TypedLookupsNeverThrow) {
  Json j = {{"s", "x"}, {"n", 3}, {"b", true}};
  EXPECT_EQ(get_string(j, "s"), "x");
  EXPECT_EQ(get_string(j, "n"), std::nullopt);
  EXPECT_EQ(get_int(j, "n"), 3);
  EXPECT_EQ(get_bool(j, "b"), true);
  EXPECT_EQ(get_string(Json::array(), "s"), std::nullopt);
}
