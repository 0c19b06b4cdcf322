#include "platform/json.hpp"

namespace tavro::platform {

JsonParse parse_json(std::string_view text) {
  JsonParse r;
  try {
    r.value = Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    r.error = e.what();
  }
  return r;
}

std::string dump_pretty(const Json& value, bool final_newline) {
  std::string s = value.dump(2, ' ', false, Json::error_handler_t::replace);
  if (final_newline) s += '\n';
  return s;
}

std::string dump_line(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}
}  // namespace

const Json& member_or_null(const Json& obj, std::string_view key) {
  static const Json null_value;
  const Json* m = member(obj, key);
  return m ? *m : null_value;
}

std::optional<std::string> get_string(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::optional<bool> get_bool(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  if (!m || !m->is_boolean()) return std::nullopt;
  return m->get<bool>();
}

std::optional<long long> get_int(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  if (!m || !m->is_number_integer()) return std::nullopt;
  return m->get<long long>();
}

}  // namespace tavro::platform
