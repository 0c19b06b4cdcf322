#pragma once
// The one JSON reader and writer. Records that are printed or written keep their field order,
// so they are ordered_json throughout.
#include <cstddef>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavro::platform {

using Json = nlohmann::ordered_json;

struct JsonParse {
  std::optional<Json> value;  // set when the text parsed
  std::string error;          // parser message when it did not
  bool ok() const { return value.has_value(); }
};

// Parses a whole document; never throws.
JsonParse parse_json(std::string_view text);

// The file format: two-space indent, non-ASCII unescaped; invalid UTF-8 in strings is replaced.
std::string dump_pretty(const Json& value, bool final_newline = true);

// One line, non-ASCII unescaped (printed results, JSON Lines rows, request bodies).
std::string dump_line(const Json& value);

// The member, or a null value when it is missing or `obj` is not an object; never throws.
const Json& member_or_null(const Json& obj, std::string_view key);

// Typed lookups that never throw: a missing member or another type gives nullopt.
std::optional<std::string> get_string(const Json& obj, std::string_view key);
std::optional<bool> get_bool(const Json& obj, std::string_view key);
std::optional<long long> get_int(const Json& obj, std::string_view key);

// A value as text: a string as it stands, null as empty, anything else as one line of JSON.
std::string text_of(const Json& v);

// A field of a service's answer read as a condition: false, 0, "", null, [] and {} are false.
bool truthy(const Json& v);

// One of our own small JSON files (BOM allowed, ill-formed bytes replaced): its object, or an
// empty object when it is missing or unusable. Never throws.
Json read_json_object(const std::filesystem::path& path);

// A user's JSON file (a host's configuration): what a rewrite must keep beyond the tree.
// Numbers that are not plain 64-bit integers (and "-0") keep the text the user wrote, so a
// rewrite never turns 12345678901234567890123 into 1.2345678901234568e+22 or 1.50 into 1.5.
struct UserJson {
  Json value;
  // JSON pointer -> the number as parsed and its original text; used while the number at that
  // place is still the same.
  std::map<std::string, std::pair<Json, std::string>> number_text;
};

// Far beyond any configuration; deeper files are refused before they can exhaust the stack.
inline constexpr std::size_t USER_JSON_MAX_DEPTH = 512;

enum class UserJsonError { none, syntax, duplicate_key, too_deep };

struct UserJsonParse {
  std::optional<UserJson> doc;  // set when the text parsed
  UserJsonError kind = UserJsonError::none;
  // syntax: the parser's message without the text it stopped at (it may quote a piece of a
  // secret); otherwise a Chinese description naming the key or the limit.
  std::string error;
  bool ok() const { return doc.has_value(); }
};

// Strict reading of a user's file: a key twice in one object (which copy a host obeys is
// anybody's guess) or nesting beyond USER_JSON_MAX_DEPTH refuses the file like a syntax error.
// Never throws.
UserJsonParse parse_user_json(std::string_view text);

// The file format of dump_pretty, with every kept number text in place.
std::string dump_user_json(const UserJson& doc);

// The text the number `node` at `path` (member names and array indices) was written with, while
// it is still the number read there; null for plain 64-bit integers and for new values.
const std::string* kept_number_text(const UserJson& doc, const std::vector<std::string>& path,
                                    const Json& node);

}  // namespace tavro::platform
