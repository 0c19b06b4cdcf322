/*
 * Wraps nlohmann's ordered_json with parse, dump and lookup helpers that do not throw, plus a
 * strict path for users' files. parse_user_json drives UserJsonBuilder through the SAX interface:
 * the builder keeps a stack of open containers with their JSON pointers, records the original text
 * of floats and of integer zeros by pointer, and stops at the first duplicate key, the depth limit
 * or a syntax error. dump_user_json walks the tree the same way, rebuilding each pointer, and
 * writes a kept text only while the number there still equals the parsed one. kept_number_text
 * gives callers that lookup from a list of tokens.
 */
#include "platform/json.hpp"

#include <unordered_set>

#include "platform/text_file.hpp"
#include "platform/utf8.hpp"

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
  // error_handler_t::replace substitutes U+FFFD for invalid UTF-8 instead of throwing, so bad
  // bytes in strings cannot make the dump fail.
  std::string s = value.dump(2, ' ', false, Json::error_handler_t::replace);
  if (final_newline) s += '\n';
  return s;
}

std::string dump_line(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string text_of(const Json& v) {
  // null becomes "" rather than "null", so a missing field prints as nothing.
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return dump_line(v);
}

bool truthy(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  // Compared as double, so 0, 0.0 and -0.0 are false and any other number is true.
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return false;
}

Json read_json_object(const std::filesystem::path& path) {
  try {
    TextRead r = read_text_lenient(path);
    if (r.ok()) {
      JsonParse p = parse_json(strip_bom(r.text));
      // A valid document whose top level is an array or scalar is treated as unusable as well and
      // gives the empty object.
      if (p.ok() && p.value->is_object()) return *p.value;
    }
  } catch (...) {
  }
  return Json::object();
}

namespace {
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}
}  // namespace

const Json& member_or_null(const Json& obj, std::string_view key) {
  // A function-local static, so the returned reference stays valid after the call.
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
  // A float such as 3.0 gives nullopt even though it is whole.
  if (!m || !m->is_number_integer()) return std::nullopt;
  return m->get<long long>();
}

namespace {

// The parser quotes the token it stopped at ("last read: '...'"), which may be a piece of a key
// in the user's file; only the position and the kind of error are kept.
std::string without_last_read(const std::string& error) {
  // E.g. "...syntax error while parsing value; last read: 'abc'" keeps only the text before ";
  // last read:".
  auto cut = error.find("; last read:");
  return cut == std::string::npos ? error : error.substr(0, cut);
}

void append_token(std::string& pointer, std::string_view token) {
  // JSON Pointer escaping in one pass: a key "a/b" adds "/a~1b" and "x~y" adds "/x~0y", so neither
  // is mistaken for another path.
  pointer += '/';
  for (char c : token) {
    if (c == '~')
      pointer += "~0";
    else if (c == '/')
      pointer += "~1";
    else
      pointer += c;
  }
}

// The key as a JSON string literal, quotes and escapes included, for output and error messages.
std::string shown_key(const std::string& key) { return dump_line(Json(key)); }

// Builds the tree from the parser's events, which hand over each number's text and let the
// file be refused at the first duplicate key or at the depth limit.
class UserJsonBuilder {
 public:
  using string_t = Json::string_t;

  // Filled in place as events arrive; parse_user_json moves it out only when parsing succeeded.
  UserJson doc;
  UserJsonError kind = UserJsonError::none;
  std::string error;

  bool null() { return add(Json(nullptr)); }
  bool boolean(bool v) { return add(Json(v)); }
  bool number_integer(Json::number_integer_t v) {
    // Non-negative integers arrive as unsigned: a signed zero was written "-0".
    if (v == 0) doc.number_text.emplace(child_pointer(), std::make_pair(Json(v), "-0"));
    return add(Json(v));
  }
  bool number_unsigned(Json::number_unsigned_t v) { return add(Json(v)); }
  // text is the literal as written, e.g. "1.50", stored under the number's pointer before add
  // places it.
  bool number_float(Json::number_float_t v, const string_t& text) {
    doc.number_text.emplace(child_pointer(), std::make_pair(Json(v), text));
    return add(Json(v));
  }
  bool string(string_t& v) { return add(Json(std::move(v))); }
  // Returning false makes sax_parse stop.
  bool binary(Json::binary_t&) { return false; }  // never produced by JSON text
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  // Each Level has its own key set, so the same key in two sibling objects is allowed; only a
  // repeat within one object is refused.
  bool key(string_t& k) {
    Level& top = stack_.back();
    if (!top.keys.insert(k).second) {
      kind = UserJsonError::duplicate_key;
      error = "键 " + shown_key(k) + " 重复出现（" +
              (top.pointer.empty() ? std::string("位于顶层") : "位于 " + top.pointer) + "）";
      return false;
    }
    key_ = std::move(k);
    return true;
  }
  // An error already recorded by key or open is kept rather than overwritten.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (kind == UserJsonError::none) {
      kind = UserJsonError::syntax;
      error = without_last_read(e.what());
    }
    return false;
  }

 private:
  // One open container: its place in doc, its pointer, and for an object the keys seen so far.
  struct Level {
    Json* node;
    std::string pointer;
    std::unordered_set<std::string> keys;
  };
  std::vector<Level> stack_;
  // Set by key() and used by child_pointer and place for the value that follows.
  std::string key_;

  // Pointer of the value about to be added: the top level gives "", the third element of array
  // "/a" gives "/a/2", and an object member takes the pending key.
  std::string child_pointer() const {
    if (stack_.empty()) return "";
    const Level& top = stack_.back();
    std::string p = top.pointer;
    if (top.node->is_array())
      append_token(p, std::to_string(top.node->size()));
    else
      append_token(p, key_);
    return p;
  }

  // Where the new value went. Containers on the stack never move: a container grows only while
  // it is the innermost open one.
  Json* place(Json v) {
    if (stack_.empty()) {
      doc.value = std::move(v);
      return &doc.value;
    }
    Json& top = *stack_.back().node;
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    // The key is known to be new: append without the ordered map's linear search.
    auto& members = top.get_ref<Json::object_t&>();
    // Container is the vector beneath ordered_map, so this skips the map's own duplicate search;
    // key() has already done that check.
    members.Container::emplace_back(std::move(key_), std::move(v));
    return &members.back().second;
  }

  bool add(Json v) {
    place(std::move(v));
    return true;
  }

  bool open(Json container) {
    // Checked before placing, so a too-deep container is never added: with the limit at 512, the
    // 513th nested opening is refused.
    if (stack_.size() >= USER_JSON_MAX_DEPTH) {
      kind = UserJsonError::too_deep;
      error = "嵌套超过 " + std::to_string(USER_JSON_MAX_DEPTH) + " 层";
      return false;
    }
    // Taken before place, which moves key_ out and, for an array, increases the size child_pointer
    // reads.
    std::string pointer = child_pointer();
    Json* node = place(std::move(container));
    stack_.push_back(Level{node, std::move(pointer), {}});
    return true;
  }

  bool close() {
    // Only pops the stack; the finished container already sits in its parent.
    stack_.pop_back();
    return true;
  }
};

const std::string* kept_text(const UserJson& doc, const std::string& pointer, const Json& node) {
  // Only numbers are looked up; a string or container now at a stored pointer gets no kept text.
  if (!node.is_number()) return nullptr;
  // E.g. "1.50" is written back while the value there is still 1.5; after a caller sets 2.0 the
  // library form is used.
  auto it = doc.number_text.find(pointer);
  if (it == doc.number_text.end()) return nullptr;
  // Only while the same number still stands there.
  return it->second.first == node ? &it->second.second : nullptr;
}

// dump(2) of the library, number by number: nlohmann's own layout rules, repeated here only so
// that kept number texts can be put in.
void dump_node(std::string& out, const UserJson& doc, const Json& node, std::string& pointer,
               std::size_t indent) {
  if (node.is_object() || node.is_array()) {
    const bool object = node.is_object();
    // Empty containers print as "{}" or "[]" on one line, as dump(2) does.
    if (node.empty()) {
      out += object ? "{}" : "[]";
      return;
    }
    out += object ? "{\n" : "[\n";
    const std::string pad(indent + 2, ' ');
    std::size_t i = 0;
    for (auto it = node.begin(); it != node.end(); ++it, ++i) {
      // pointer is shared by the recursion: each child appends its token, and the resize
      // afterwards restores the parent's pointer.
      const std::size_t mark = pointer.size();
      out += pad;
      if (object) {
        out += shown_key(it.key());
        out += ": ";
        append_token(pointer, it.key());
      } else {
        append_token(pointer, std::to_string(i));
      }
      dump_node(out, doc, *it, pointer, indent + 2);
      pointer.resize(mark);
      out += i + 1 < node.size() ? ",\n" : "\n";
    }
    out.append(indent, ' ');
    out += object ? '}' : ']';
    return;
  }
  if (const std::string* text = kept_text(doc, pointer, node)) {
    out += *text;
    return;
  }
  // Strings, booleans, null and numbers without a kept text use the library's one-line form.
  out += dump_line(node);
}

}  // namespace

UserJsonParse parse_user_json(std::string_view text) {
  UserJsonParse r;
  UserJsonBuilder builder;
  bool parsed = false;
  try {
    // Strict mode, the default, also refuses content after the value.
    parsed = Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception& e) {
    builder.kind = UserJsonError::syntax;
    builder.error = without_last_read(e.what());
  }
  if (parsed && builder.kind == UserJsonError::none) {
    r.doc = std::move(builder.doc);
  } else {
    // A false result with no recorded kind becomes a syntax error, so a failed parse never reports
    // none.
    r.kind = builder.kind == UserJsonError::none ? UserJsonError::syntax : builder.kind;
    r.error = builder.error;
  }
  return r;
}

std::string dump_user_json(const UserJson& doc) {
  std::string out, pointer;
  // The output ends with one newline, as dump_pretty's does by default.
  dump_node(out, doc, doc.value, pointer, 0);
  out += '\n';
  return out;
}

const std::string* kept_number_text(const UserJson& doc, const std::vector<std::string>& path,
                                    const Json& node) {
  std::string pointer;
  // Tokens are escaped as during parsing, e.g. {"a/b", "0"} becomes "/a~1b/0", so they match the
  // keys of number_text.
  for (const auto& token : path) append_token(pointer, token);
  return kept_text(doc, pointer, node);
}

}  // namespace tavro::platform
