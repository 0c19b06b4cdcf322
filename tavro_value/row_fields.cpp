/*
 * Turns telemetry log lines into rows of an event table. LineParser first parses a line in place,
 * and only on failure repairs it: it fixes invalid UTF-8 and rewrites the loose JSON the writer
 * may emit into strict JSON. Rows come either as simdjson DOM elements or as Json values. DomView
 * and JsonView give both shapes the same small interface, so one Extractor applies one set of
 * field rules to each. Every text is interned in the table's StringPool. The written and retrieved
 * lists are appended to the table's shared refs array, and each event records its range in it.
 */
#include "tavro_value/row_fields.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/utf8.hpp"

namespace tavro::value {

// The in-place parse below passes false for reallocation, so the caller's line buffer must already
// carry simdjson's padding past its end; this holds LINE_PADDING to at least that.
static_assert(LINE_PADDING >= simdjson::SIMDJSON_PADDING);

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Emits one to three bytes, so it covers code points below 0x10000 only; here it is only called
// with U+FFFD.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Returns the value of the four hex digits at i, from 0 to 0xFFFF, or -1 if fewer than four remain
// or one is not hex; for example "00e9" gives 233.
int hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The token is a non-empty run of digits, with a leading '-' for negatives. ERANGE means it fits
// neither int64 (negatives) nor uint64 (others); errno is cleared first because these calls only
// ever set it.
bool beyond_64_bits(const std::string& token) {
  errno = 0;
  if (token[0] == '-')
    (void)std::strtoll(token.c_str(), nullptr, 10);
  else
    (void)std::strtoull(token.c_str(), nullptr, 10);
  return errno == ERANGE;
}

// What the telemetry writer's own JSON reader accepts beyond strict JSON, turned into strict
// JSON: NaN and ±Infinity, numbers beyond a double's range (all unusable, so null), integers
// beyond 64 bits (as a double), and escaped lone surrogates (as U+FFFD).
std::string relax(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  std::size_t i = 0;
  auto starts = [&](std::string_view w) { return s.substr(i, w.size()) == w; };
  while (i < s.size()) {
    char c = s[i];
    // String contents are copied through untouched, so a word like NaN inside a string is not
    // rewritten; only escapes are inspected.
    if (c == '"') {
      out += c;
      ++i;
      while (i < s.size() && s[i] != '"') {
        if (s[i] == '\\' && i + 1 < s.size()) {
          if (s[i + 1] == 'u') {
            int u = hex4(s, i + 2);
            // A high surrogate directly followed by an escaped low surrogate is kept as the
            // 12-character pair; otherwise it alone becomes U+FFFD and its 6 characters are
            // skipped. hex4 succeeding guarantees i + 6 is within s, so the substr here is in
            // range.
            if (u >= 0xD800 && u <= 0xDBFF) {
              int lo = (s.substr(i + 6, 2) == "\\u") ? hex4(s, i + 8) : -1;
              if (lo >= 0xDC00 && lo <= 0xDFFF) {
                out.append(s.substr(i, 12));
                i += 12;
              } else {
                append_utf8(out, 0xFFFD);
                i += 6;
              }
              continue;
            }
            // A low surrogate with no high surrogate before it.
            if (u >= 0xDC00 && u <= 0xDFFF) {
              append_utf8(out, 0xFFFD);
              i += 6;
              continue;
            }
          }
          // Any other escape, including one too short for hex4, is copied as two characters, so an
          // escaped quote never ends the string.
          out.append(s.substr(i, 2));
          i += 2;
          continue;
        }
        out += s[i++];
      }
      // Copies the closing quote; an unterminated string simply ends the output.
      if (i < s.size()) out += s[i++];
      continue;
    }
    if (starts("NaN")) {
      out += "null";
      i += 3;
      continue;
    }
    if (starts("Infinity")) {
      out += "null";
      i += 8;
      continue;
    }
    // This must come before the number branch, which would otherwise claim the leading '-'.
    if (starts("-Infinity")) {
      out += "null";
      i += 9;
      continue;
    }
    // Scans greedily over digits, '.', 'e', 'E', '+' and '-', so the token need not be a valid
    // number; strtod decides that below.
    if (c == '-' || is_digit(c)) {
      std::size_t j = i + (c == '-');
      bool is_int = true;
      while (j < s.size() && (is_digit(s[j]) || s[j] == '.' || s[j] == 'e' || s[j] == 'E' ||
                              s[j] == '+' || s[j] == '-')) {
        if (!is_digit(s[j])) is_int = false;
        ++j;
      }
      std::string token(s.substr(i, j - i));
      errno = 0;
      char* end = nullptr;
      double d = std::strtod(token.c_str(), &end);
      if (end != token.c_str() + token.size()) {
        out += token;  // not a number: the parser will reject it
      } else if (!std::isfinite(d) || (errno == ERANGE && std::fabs(d) > 1.0)) {
        out += "null";
      } else if (is_int && beyond_64_bits(token)) {
        char tmp[64];
        std::snprintf(tmp, sizeof tmp, "%.17g", d);
        std::string_view t(tmp);
        out += t;
        if (t.find_first_of(".e") == std::string_view::npos) out += ".0";
      } else {
        out += token;
      }
      i = j;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace

// Returns nullopt when the line cannot be parsed even after repair, or when it is not an object.
// The element belongs to parser_, so it stays valid only until the next call.
std::optional<simdjson::dom::element> LineParser::parse(std::string_view line) {
  auto r = parser_.parse(reinterpret_cast<const std::uint8_t*>(line.data()), line.size(), false);
  if (r.error()) {
    // UTF-8 sanitizing runs only for invalid input, and always before relax, which works byte by
    // byte on the text.
    std::string fixed =
        platform::is_valid_utf8(line) ? std::string(line) : platform::utf8_sanitize(line);
    spare_ = simdjson::padded_string(relax(fixed));
    r = parser_.parse(spare_);
    if (r.error()) return std::nullopt;
  }
  // value_unsafe is fine here because the error was checked just above.
  simdjson::dom::element el = r.value_unsafe();
  if (!el.is_object()) return std::nullopt;
  return el;
}

Json to_json(simdjson::dom::element el) {
  using simdjson::dom::element_type;
  // Signed, unsigned and floating numbers each keep their own kind in the result.
  switch (el.type()) {
    case element_type::OBJECT: {
      Json j = Json::object();
      for (auto field : simdjson::dom::object(el))
        j[std::string(field.key)] = to_json(field.value);  // a repeated key: last value wins
      return j;
    }
    case element_type::ARRAY: {
      Json j = Json::array();
      for (auto v : simdjson::dom::array(el)) j.push_back(to_json(v));
      return j;
    }
    case element_type::STRING:
      return Json(std::string(std::string_view(el)));
    case element_type::INT64:
      return Json(std::int64_t(el));
    case element_type::UINT64:
      return Json(std::uint64_t(el));
    case element_type::DOUBLE:
      return Json(double(el));
    case element_type::BOOL:
      return Json(bool(el));
    case element_type::NULL_VALUE:
      return Json(nullptr);
  }
  return Json(nullptr);
}

namespace {

// ---- Field extraction, one rule for both shapes -----------------------------------------------

enum class Kind { null, boolean, number, string, array, object };

// DomView and JsonView expose the same static functions over a value handle V, which is all
// Extractor uses.
struct DomView {
  using V = simdjson::dom::element;
  static Kind kind(V v) {
    using simdjson::dom::element_type;
    switch (v.type()) {
      case element_type::OBJECT:
        return Kind::object;
      case element_type::ARRAY:
        return Kind::array;
      case element_type::STRING:
        return Kind::string;
      case element_type::BOOL:
        return Kind::boolean;
      case element_type::NULL_VALUE:
        return Kind::null;
      default:
        // INT64, UINT64 and DOUBLE all fall here.
        return Kind::number;
    }
  }
  static std::string_view str(V v) { return std::string_view(v); }
  static bool truth(V v) { return bool(v); }
  // Integers are widened to double, so values above 2^53 may lose precision.
  static double num(V v) {
    using simdjson::dom::element_type;
    if (v.type() == element_type::INT64) return static_cast<double>(std::int64_t(v));
    if (v.type() == element_type::UINT64) return static_cast<double>(std::uint64_t(v));
    return double(v);
  }
  // The caller must pass an array or object; anything that is not an array is read as an object.
  static bool empty_container(V v) {
    if (v.type() == simdjson::dom::element_type::ARRAY) return simdjson::dom::array(v).size() == 0;
    return simdjson::dom::object(v).size() == 0;
  }
  static std::string text(V v) { return platform::dump_line(to_json(v)); }
  template <class F>
  static void each(V v, F&& f) {
    for (auto x : simdjson::dom::array(v)) f(x);
  }
  template <class F>
  static void fields(V v, F&& f) {
    for (auto field : simdjson::dom::object(v)) f(field.key, field.value);
  }
};

struct JsonView {
  using V = const Json*;
  static Kind kind(V v) {
    switch (v->type()) {
      case Json::value_t::object:
        return Kind::object;
      case Json::value_t::array:
        return Kind::array;
      case Json::value_t::string:
        return Kind::string;
      case Json::value_t::boolean:
        return Kind::boolean;
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
      case Json::value_t::number_float:
        return Kind::number;
      // Null and any other Json type count as null.
      default:
        return Kind::null;
    }
  }
  static std::string_view str(V v) { return v->get_ref<const std::string&>(); }
  static bool truth(V v) { return v->get<bool>(); }
  static double num(V v) { return v->get<double>(); }
  static bool empty_container(V v) { return v->empty(); }
  static std::string text(V v) { return platform::dump_line(*v); }
  template <class F>
  static void each(V v, F&& f) {
    for (const auto& x : *v) f(&x);
  }
  template <class F>
  static void fields(V v, F&& f) {
    for (auto it = v->begin(); it != v->end(); ++it) f(std::string_view(it.key()), &it.value());
  }
};

// A note with exactly this text marks the event's empty_default.
constexpr std::string_view EMPTY_DEFAULT_NOTE = "empty_recall_environment_default";

template <class View>
struct Extractor {
  using V = typename View::V;

  // A value turned into text: missing and null give NO_SYM, an empty list or map the empty
  // text, a number or boolean its JSON spelling.
  static Sym text_sym(StringPool& pool, V v) {
    switch (View::kind(v)) {
      case Kind::null:
        return NO_SYM;
      case Kind::string:
        return pool.intern(View::str(v));
      case Kind::array:
      case Kind::object:
        // An empty list or map gives "" rather than "[]" or "{}".
        if (View::empty_container(v)) return pool.intern("");
        [[fallthrough]];
      default:
        return pool.intern(View::text(v));
    }
  }

  // Null, false, "", 0 and empty containers count as falsy; here this only decides whether ts is
  // read.
  static bool falsy(V v) {
    switch (View::kind(v)) {
      case Kind::null:
        return true;
      case Kind::boolean:
        return !View::truth(v);
      case Kind::string:
        return View::str(v).empty();
      case Kind::number:
        return View::num(v) == 0.0;
      default:
        return View::empty_container(v);
    }
  }

  // Adds one row to the table; `src` replaces the row's own `_src` unless keep_own_src.
  static void add(EventTable& t, V obj, Sym src, bool keep_own_src) {
    // Each optional keeps the last value seen for its key; keys not listed are ignored.
    std::optional<V> ts, call, device, agent, written, imported, retrieved, previews, hit, note,
        prompt, latency, own_src;
    View::fields(obj, [&](std::string_view key, V value) {
      if (key.empty()) return;
      // Switching on the first character limits each key to at most two string comparisons.
      switch (key[0]) {
        case 't':
          if (key == "ts") ts = value;
          break;
        case 'c':
          if (key == "call") call = value;
          break;
        case 'd':
          if (key == "device_id") device = value;
          break;
        case 'a':
          if (key == "agent_id") agent = value;
          break;
        case 'w':
          if (key == "written") written = value;
          break;
        case 'i':
          if (key == "imported") imported = value;
          break;
        case 'r':
          if (key == "retrieved")
            retrieved = value;
          else if (key == "retrieved_previews")
            previews = value;
          break;
        case 'h':
          if (key == "hit") hit = value;
          break;
        case 'n':
          if (key == "note") note = value;
          break;
        case 'p':
          if (key == "prompt_hash") prompt = value;
          break;
        case 'l':
          if (key == "latency_ms") latency = value;
          break;
        case '_':
          if (key == "_src") own_src = value;
          break;
      }
    });
    StringPool& pool = t.pool;
    // The lists and the question are the lookups likely to miss the cache; start them all now.
    // Their keys are kept, in order, so each text is hashed once.
    static thread_local std::vector<StringPool::Key> keys;
    keys.clear();
    std::size_t next_key = 0;
    // Strings are warmed in the order prompt, written, retrieved, previews, which matches the
    // order warmed_sym consumes them below. warmed_sym only takes the next key when its text
    // points at the same memory. On any mismatch it falls back to text_sym, so the result is the
    // same and only the prefetch is lost.
    auto warm = [&](std::optional<V> v) {
      auto start = [&](V x) {
        keys.push_back(StringPool::key(View::str(x)));
        pool.prefetch(keys.back());
      };
      if (!v) return;
      if (View::kind(*v) == Kind::string) start(*v);
      if (View::kind(*v) != Kind::array) return;
      View::each(*v, [&](V x) {
        if (View::kind(x) == Kind::string) start(x);
      });
    };
    // text_sym for a value warmed above.
    auto warmed_sym = [&](V v) {
      if (View::kind(v) == Kind::string && next_key < keys.size() &&
          keys[next_key].text.data() == View::str(v).data())
        return pool.intern(keys[next_key++]);
      return text_sym(pool, v);
    };
    warm(prompt);
    warm(written);
    warm(retrieved);
    warm(previews);
    Event e;
    // A non-string ts is handed to parse_ts as its JSON spelling; an unparsable one leaves ts_us
    // at its default.
    if (ts && !falsy(*ts)) {
      std::optional<SysTime> when = View::kind(*ts) == Kind::string
                                        ? parse_ts(View::str(*ts))
                                        : parse_ts(std::string_view(View::text(*ts)));
      if (when) e.ts_us = when->time_since_epoch().count();
    }
    // A DOM row never keeps its own _src; a Json row does only when asked.
    e.src = (keep_own_src && own_src) ? text_sym(pool, *own_src) : src;
    if (call) e.call = text_sym(pool, *call);
    if (device) e.device = text_sym(pool, *device);
    if (agent) e.agent = text_sym(pool, *agent);
    if (prompt) e.prompt_hash = warmed_sym(*prompt);
    // hit, note and latency are used only when their kind matches; otherwise the event keeps its
    // defaults.
    if (hit && View::kind(*hit) == Kind::boolean) e.hit = View::truth(*hit);
    if (note && View::kind(*note) == Kind::string)
      e.empty_default = View::str(*note) == EMPTY_DEFAULT_NOTE;
    if (latency && View::kind(*latency) == Kind::number) {
      double ms = View::num(*latency);
      if (std::isfinite(ms)) e.latency_ms = ms, e.has_latency = true;
    }
    // Any positive finite count sets import_positive, even 0.5, while imported changes only from 1
    // up. So 3.7 gives 3, 1e19 gives INT64_MAX, and NaN leaves imported unchanged.
    if (imported && View::kind(*imported) == Kind::number) {
      double n = View::num(*imported);
      // Cut to a whole number; a count beyond 64 bits is held at the largest one.
      if (std::isfinite(n) && n > 0) e.import_positive = true;
      if (n >= 1.0) e.imported = n >= 9.2e18 ? INT64_MAX : static_cast<std::int64_t>(n);
    }
    // begin is set even for a missing list, and count then stays at its default. Each event's
    // entries are the contiguous refs range [begin, begin + count).
    auto add_list = [&](std::optional<V> list, std::uint32_t& begin, std::uint32_t& count) {
      begin = static_cast<std::uint32_t>(t.refs.size());
      if (!list || View::kind(*list) != Kind::array) return;
      View::each(*list, [&](V x) { t.refs.push_back(Ref{warmed_sym(x), NO_SYM}); });
      if (t.refs.size() - begin > UINT32_MAX) throw std::length_error("list too long");
      count = static_cast<std::uint32_t>(t.refs.size() - begin);
    };
    add_list(written, e.written_begin, e.written_count);
    add_list(retrieved, e.retrieved_begin, e.retrieved_count);
    // Previews pair with retrieved entries by position. Extra previews are ignored, and entries
    // with no preview keep NO_SYM.
    if (e.retrieved_count && previews && View::kind(*previews) == Kind::array) {
      std::size_t k = 0;
      View::each(*previews, [&](V x) {
        if (k < e.retrieved_count) t.refs[e.retrieved_begin + k].preview = warmed_sym(x);
        ++k;
      });
    }
    t.events.push_back(e);
  }
};

}  // namespace

// The DOM row always takes the given src.
void add_row(EventTable& t, simdjson::dom::element row, Sym src) {
  Extractor<DomView>::add(t, row, src, false);
}

void add_row(EventTable& t, const Json& row, Sym src, bool keep_own_src) {
  Extractor<JsonView>::add(t, &row, src, keep_own_src);
}

}  // namespace tavro::value
