#pragma once
// The one JSON reader and writer. Records that are printed or written keep their field order,
// so they are ordered_json throughout.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace tavro::platform
