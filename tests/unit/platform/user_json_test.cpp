// Reading and rewriting a user's JSON file: refusals that name the fault, numbers as written,
// and the same layout as the file format for everything else.
#include <gtest/gtest.h>

#include "platform/json.hpp"

using namespace tavro::platform;

TEST(UserJson, RefusalsNameTheFault) {
  struct Case {
    const char* name;
    std::string text;
    UserJsonError kind;
    std::string error;  // exact, or the start of a parser message
  };
  const Case cases[] = {
      {"duplicate at the top", R"({"a": 1, "b": 2, "a": 3})", UserJsonError::duplicate_key,
       "键 \"a\" 重复出现（位于顶层）"},
      {"duplicate deep inside an array", R"({"x": [{}, {"k": {"a": 1, "a": 1}}]})",
       UserJsonError::duplicate_key, "键 \"a\" 重复出现（位于 /x/1/k）"},
      {"pointer escapes and key quoting", R"({"a/b~c": {"\"q\"\n": 1, "\"q\"\n": 2}})",
       UserJsonError::duplicate_key, R"(键 "\"q\"\n" 重复出现（位于 /a~1b~0c）)"},
      {"too deep",
       std::string(USER_JSON_MAX_DEPTH + 1, '[') + std::string(USER_JSON_MAX_DEPTH + 1, ']'),
       UserJsonError::too_deep, "嵌套超过 512 层"},
      {"far too deep, unfinished objects",
       [] {
         std::string t;
         for (int i = 0; i < 100000; ++i) t += "{\"a\":";
         return t;
       }(),
       UserJsonError::too_deep, "嵌套超过 512 层"},
      {"syntax, without the text it stopped at", R"({"key": "sk-secret-value)",
       UserJsonError::syntax, "[json.exception.parse_error.101] parse error at line 1, column 25"},
      {"trailing garbage", R"({} x)", UserJsonError::syntax, "[json.exception.parse_error.101]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_user_json(c.text);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << r.error;
    EXPECT_EQ(r.error.find("sk-secret"), std::string::npos) << r.error;
  }
  // The same name in different objects, a byte-order mark, and nesting up to the limit are fine.
  EXPECT_TRUE(parse_user_json("\xEF\xBB\xBF{\"a\": 1}").ok());
  EXPECT_TRUE(parse_user_json(R"({"a": {"a": 1}, "b": [{"a": 1}, {"a": 2}]})").ok());
  EXPECT_TRUE(
      parse_user_json(std::string(USER_JSON_MAX_DEPTH, '[') + std::string(USER_JSON_MAX_DEPTH, ']'))
          .ok());
}

TEST(UserJson, RewriteKeepsNumbersAsWrittenAndTheFileLayout) {
  const std::string text =
      R"({"n": [12345678901234567890123, -98765432109876543210, 18446744073709551615,)"
      R"( -9223372036854775808, -0, 0, 1e5, 1E+2, 1.50, -0.0, 0.1, 4.9e-330, 2.0],)"
      R"( "s": "中文\u0001", "o": {}, "a": [], "t": true, "z": null})";
  auto r = parse_user_json(text);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(dump_user_json(*r.doc),
            "{\n  \"n\": [\n    12345678901234567890123,\n    -98765432109876543210,\n"
            "    18446744073709551615,\n    -9223372036854775808,\n    -0,\n    0,\n    1e5,\n"
            "    1E+2,\n"
            "    1.50,\n    -0.0,\n    0.1,\n    4.9e-330,\n    2.0\n  ],\n"
            "  \"s\": \"中文\\u0001\",\n  \"o\": {},\n  \"a\": [],\n  \"t\": true,\n"
            "  \"z\": null\n}\n");
  // Without kept numbers the layout is the file format's own, byte for byte.
  Json plain = r.doc->value;
  plain.erase("n");
  UserJson fresh{plain, {}};
  EXPECT_EQ(dump_user_json(fresh), dump_pretty(plain));

  // A number we replaced is written as the new value, not as the old text.
  r.doc->value["n"][6] = 7.5;
  r.doc->value["n"][8] = "text";
  const std::string rewritten = dump_user_json(*r.doc);
  EXPECT_NE(rewritten.find("    7.5,\n    1E+2,\n    \"text\",\n"), std::string::npos) << rewritten;
  ASSERT_NE(kept_number_text(*r.doc, {"n", "0"}, r.doc->value["n"][0]), nullptr);
  EXPECT_EQ(*kept_number_text(*r.doc, {"n", "0"}, r.doc->value["n"][0]), "12345678901234567890123");
  EXPECT_EQ(kept_number_text(*r.doc, {"n", "6"}, r.doc->value["n"][6]), nullptr);
  EXPECT_EQ(kept_number_text(*r.doc, {"n", "3"}, r.doc->value["n"][3]), nullptr);
}
