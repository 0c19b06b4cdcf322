/*
 * Writes, removes and reads the tavro MCP server entry in a host's JSON or TOML configuration, and
 * builds the texts shown after wiring plus a Python snippet holding the key. The two upsert
 * functions share one order: check the values are UTF-8, read and strictly parse any existing file
 * (refusing with InstallError when it will not parse), compose the new content, make the one-time
 * backup, write through write_config, then read the file back and compare. JSON is edited as a
 * parsed document. TOML is edited line by line around our table's span, and the composed text is
 * re-parsed and must equal the old tree apart from our entry before anything is written. The read
 * side (peek_*, json_env, toml_env) turns unreadable input into an empty result and feeds
 * wired_subjects and read_*_server; _after_config_write is the one shared mutable state, run
 * between each write and its read-back.
 */
#include "installer_gui/wiring.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "installer_gui/errors.hpp"
#include "installer_gui/packages.hpp"
#include "installer_gui/service_client.hpp"
#include "platform/hash.hpp"
#include "platform/random.hpp"
#include "platform/text_file.hpp"
#include "platform/utf8.hpp"

namespace tavro::installer {

using platform::Json;

namespace {

// An empty prefix always matches, and a string shorter than the prefix compares unequal instead of
// throwing.
bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// Errors such as a permission failure on a parent directory are swallowed and count as "does not
// exist", so callers carry on as for a new file.
bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Creation errors are ignored here; a parent that cannot be made surfaces later as a failure of
// the atomic write.
void make_parents(const fs::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
}

// The entry has command set to the interpreter path, args set to "-m" and the module, and env
// holding every pair of env; a repeated name keeps its last value.
Json entry_json(const fs::path& python, const AgentEnv& env) {
  Json e = Json::object();
  for (const auto& [k, v] : env) e[k] = v;
  Json entry = Json::object();
  entry["command"] = python.string();
  entry["args"] = Json::array({"-m", MCP_MODULE});
  entry["env"] = std::move(e);
  return entry;
}

// An entry as shown in a message: the key and the instance header only as fingerprints, and no
// other copy of them anywhere in the text.
std::string redacted(const Json& entry, const AgentEnv& env) {
  // Works on a copy, because the caller still compares the real entry after the message is built.
  Json shown = entry;
  if (shown.is_object() && shown.contains("env") && shown["env"].is_object()) {
    for (const char* name : {"TAVRO_API_KEY", "TAVRO_INSTANCE"}) {
      auto it = shown["env"].find(name);
      if (it != shown["env"].end() && it->is_string())
        *it = platform::fingerprint8(it->get<std::string>());
    }
  }
  // The text pass catches the two values wherever else they appear in the dump. Empty values are
  // skipped, since an empty string would be found at every position.
  std::string text = platform::dump_line(shown);
  for (const auto& [k, v] : env) {
    if ((k != "TAVRO_API_KEY" && k != "TAVRO_INSTANCE") || v.empty()) continue;
    for (auto pos = text.find(v); pos != std::string::npos; pos = text.find(v, pos))
      text.replace(pos, v.size(), platform::fingerprint8(v));
  }
  return text;
}

// Every configuration write goes through here, so the test hook runs after each successful write
// and before the caller's read-back; a failed write throws before the hook.
void write_config(const fs::path& path, const std::string& data) {
  // A configuration created here holds the key: owner-only from the first byte. An existing
  // file keeps its own mode.
  auto w = platform::write_file_atomic(path, data, platform::secret_file());
  if (!w.ok) throw InstallError(path.string() + " 写入失败（" + w.error + "）；原文件未改动。");
  // Empty by default; a test sets it to change the file so the read-back checks see a concurrent
  // edit.
  if (_after_config_write) _after_config_write(path);
}

// The hosts read their files as UTF-8; an interpreter path or value that is not would leave a
// file they cannot load, so nothing is written at all.
void require_utf8(const fs::path& path, const fs::path& python, const AgentEnv& env) {
  // The interpreter path and every name and value are checked, and the && stops testing after the
  // first failure. Callers run this before any file is read or any directory is created.
  bool good = platform::is_valid_utf8(python.string());
  for (const auto& [k, v] : env)
    good = good && platform::is_valid_utf8(k) && platform::is_valid_utf8(v);
  if (!good)
    throw InstallError(path.string() +
                       "：解释器路径或配置值不是合法 UTF-8 文本；已中止写入（不覆盖）。");
}

// Any read failure throws rather than falling back to empty text, which the writers would treat as
// a fresh document and overwrite.
std::string read_user_file(const fs::path& path) {
  auto r = platform::read_text_strict(path);
  if (!r.ok())
    throw InstallError(path.string() + " 读取失败（" + r.message +
                       "）；为避免覆盖你的既有配置，已中止写入。");
  return r.text;
}

// What a refusal says after its reason: the writers keep the file from being overwritten, the
// removal keeps the entry where it is.
const std::string WRITE_REFUSED =
    "；为避免覆盖你的既有配置，已中止写入。请手工修复或删除该文件后重试。";
const std::string REMOVE_REFUSED = "；文件保持原样，其中的 tavro 配置项未移出。请手工修复后重试。";

// A user's JSON configuration for a rewrite: empty text is an empty object; anything that does
// not parse strictly is refused with `refused` after the reason.
platform::UserJson load_user_json(const fs::path& path, const std::string& refused) {
  platform::UserJson doc;
  doc.value = Json::object();
  std::string text = read_user_file(path);
  // Whitespace-only text such as "  \n" becomes an empty object without a parse attempt.
  if (platform::trim(text).empty()) return doc;
  auto parsed = platform::parse_user_json(text);
  if (!parsed.ok()) {
    // A syntax error and any other refusal get different wording; both end with the caller's
    // refusal suffix.
    const bool syntax = parsed.kind == platform::UserJsonError::syntax;
    throw InstallError(path.string() + (syntax ? " 已存在但不是合法 JSON（" : " 无法安全改写（") +
                       parsed.error + "）" + refused);
  }
  return std::move(*parsed.doc);
}

// A missing name and a whitespace-only value both come back as "", which wired_subjects treats as
// absent.
std::string env_value(const EnvMap& env, const std::string& name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : platform::trim(it->second);
}

// ---- config.toml through a real parser ----
//
// The block and the span stay line-based, so a plain file changes only inside our table. The
// parser guards them: the file must parse before, and the text we composed must parse to the
// same tree apart from our entry.

std::vector<std::string> table_path(const std::string& table) {
  // Splits at every dot with no TOML key quoting, e.g. "mcp_servers.tavro" gives {"mcp_servers",
  // "tavro"}.
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = table.find('.', start);
    // When dot is npos, dot - start is huge and substr takes the rest of the string, which is the
    // last part.
    parts.push_back(table.substr(start, dot - start));
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

struct TomlParse {
  std::optional<toml::table> tree;
  std::string error;  // "第 L 行第 C 列：description"
};

// Parse errors are caught and become a message with line and column; callers test tree to see
// whether the text parsed. Empty text parses to an empty table.
TomlParse parse_toml(std::string_view text) {
  TomlParse r;
  try {
    r.tree = toml::parse(text);
  } catch (const toml::parse_error& e) {
    r.error = "第 " + std::to_string(e.source().begin.line) + " 行第 " +
              std::to_string(e.source().begin.column) + " 列：" + std::string(e.description());
  }
  return r;
}

// A missing file arrives here as empty text and yields an empty tree, so the writers treat it like
// an empty file.
toml::table parse_user_toml(const fs::path& path, const std::string& text,
                            const std::string& refused) {
  auto parsed = parse_toml(text);
  if (!parsed.tree)
    throw InstallError(path.string() + " 已存在但不是合法 TOML（" + parsed.error + "）" + refused);
  return std::move(*parsed.tree);
}

// Any non-table on the way or a missing part gives nullptr. The last node may be a value rather
// than a table, so callers still check as_table.
const toml::node* toml_find(const toml::table& tree, const std::string& table) {
  const toml::node* at = &tree;
  for (const auto& part : table_path(table)) {
    const toml::table* t = at->as_table();
    if (!t) return nullptr;
    at = t->get(part);
    if (!at) return nullptr;
  }
  return at;
}

// The tree without our entry, and without the parent tables it leaves empty: appending our
// table to a file without [mcp_servers] creates that parent, and removing it drops it again.
toml::table without_entry(toml::table tree, const std::string& table) {
  // Example: when mcp_servers holds only tavro, erasing tavro leaves mcp_servers empty and the
  // loop erases it from the root; when another server is present, the loop stops at once.
  const auto parts = table_path(table);
  std::vector<toml::table*> chain{&tree};
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    toml::table* next = chain.back()->get_as<toml::table>(parts[i]);
    // A missing or non-table intermediate means there is no entry to drop, so the tree comes back
    // unchanged.
    if (!next) return tree;
    chain.push_back(next);
  }
  chain.back()->erase(parts.back());
  // Walks outward from the innermost parent and stops at the first table that still holds
  // something; the root at index 0 is never erased.
  for (std::size_t i = chain.size() - 1; i > 0 && chain[i]->empty(); --i)
    chain[i - 1]->erase(parts[i - 1]);
  return tree;
}

// The parsed form of what _toml_block writes, used to prove that the line-built text parses to
// exactly this table.
toml::table toml_entry(const fs::path& python, const AgentEnv& env) {
  toml::table vars;
  for (const auto& [k, v] : env) vars.insert_or_assign(k, v);
  return toml::table{{"command", python.string()},
                     {"args", toml::array{"-m", MCP_MODULE}},
                     {"env", std::move(vars)}};
}

// The flag only changes the verb in the message; both forms ask the user to remove the entry by
// hand.
InstallError unsafe_form(const std::string& where, const std::string& table, bool removing) {
  const std::string form = "（内联表、点号键，或多行字符串里有同名表头）";
  const std::string stopped = removing ? "已中止移除" : "已中止写入";
  return InstallError(where + " 中的 [" + table + "] 配置项写成了安装器不按行改写的形式" + form +
                      "；为避免改坏你的配置，" + stopped +
                      "，文件未改动。请手工删除该配置项后重试。");
}

// Joins with LF and ends in exactly one newline, because trailing newlines are stripped first:
// {"a", ""} gives "a\n", and an empty vector gives "\n".
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out + '\n';
}

}  // namespace

// Left empty unless a test assigns it.
std::function<void(const fs::path&)> _after_config_write;

AgentEnv agent_env(const std::string& agent_id, const std::string& key,
                   const std::string& device_id, const std::string& subject,
                   const std::string& instance) {
  // With the default service and no subject or instance, e.g. agent_env("codex", k, d), the result
  // is exactly these three pairs.
  AgentEnv env = {
      {"TAVRO_API_KEY", key}, {"TAVRO_DEVICE_ID", device_id}, {"TAVRO_AGENT_ID", agent_id}};
  if (!subject.empty()) env.emplace_back("TAVRO_SUBJECT", subject);
  if (!instance.empty()) env.emplace_back("TAVRO_INSTANCE", instance);
  // The runtime packages default to the built-in service; a machine enrolled elsewhere must
  // take its agents with it.
  if (!base_url_is_default()) env.emplace_back("TAVRO_BASE_URL", base_url());
  return env;
}

Json WireResult::to_json() const {
  Json j = Json::object();
  j["path"] = path;
  // A missing backup is written as null, so the key is always present.
  j["backup"] = backup ? Json(*backup) : Json(nullptr);
  j["ok"] = ok;
  // Left out when empty, which is always the case for JSON writes.
  if (!action.empty()) j["action"] = action;
  j["verified"] = verified;
  return j;
}

std::optional<fs::path> _backup_once(const fs::path& path) {
  std::error_code ec;
  fs::path bak = path;
  bak += BACKUP_SUFFIX;
  // The order matters. With no source there is nothing to keep. An existing backup means the first
  // pre-install state is already kept and is never refreshed; it is tested with symlink_status so
  // that even a dangling link counts.
  if (!file_exists(path)) return std::nullopt;
  if (fs::exists(fs::symlink_status(bak, ec))) return std::nullopt;

  auto fail = [&](const std::string& why) -> InstallError {
    return InstallError("无法备份 " + path.string() + "（" + why +
                        "）；为避免丢失你的既有配置，已中止写入。");
  };
  struct stat st {};
  // stat supplies the permission bits and the access and modification times that the backup takes
  // over.
  if (::stat(path.c_str(), &st) != 0) throw fail(std::strerror(errno));
  auto original = platform::read_bytes(path);
  if (!original.ok()) throw fail(original.message);

  // Written complete under a temporary name, then linked into place: the backup is never
  // half-written, and link() refuses to replace one that appeared meanwhile.
  fs::path tmp =
      bak.parent_path() / ("." + bak.filename().string() + ".tmp-" + platform::token_hex(6));
  // The temporary file sits in the backup's own directory so that link and rename stay on one file
  // system, and the random suffix keeps parallel runs apart. It is created with the original's
  // permission bits (mask 07777), so the copy is no more readable than the file.
  platform::WriteOptions opts;
  opts.create_mode = static_cast<fs::perms>(st.st_mode & 07777);
  opts.follow_symlinks = false;
  auto w = platform::write_file_atomic(tmp, original.text, opts);
  if (!w.ok) throw fail(w.error);
  // The backup carries the original's access and modification times, not the time of copying.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, tmp.c_str(), times, 0);

  std::optional<fs::path> made;
  // On success the backup shares the temporary's content, and the unlink below removes only the
  // temporary name. EEXIST means another process made the backup first; this call then made
  // nothing and returns nullopt.
  if (::link(tmp.c_str(), bak.c_str()) == 0) {
    made = bak;
  } else if (errno != EEXIST) {
    // File systems without hard links: a plain rename, after one more look.
    if (!fs::exists(fs::symlink_status(bak, ec))) {
      // After a rename the temporary name is gone, which is why this path returns early and skips
      // the unlink.
      if (::rename(tmp.c_str(), bak.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        throw fail(std::strerror(err));
      }
      return bak;
    }
  }
  ::unlink(tmp.c_str());
  // Only a successful link sets made. After EEXIST, or when a backup appeared before the rename,
  // the result is nullopt.
  return made;
}

WireResult upsert_json_server(const fs::path& path, const fs::path& python, const AgentEnv& env) {
  const std::string where = path.string();
  // The UTF-8 check and parent creation come before any reading; a missing file starts as an empty
  // object.
  require_utf8(path, python, env);
  make_parents(path);
  platform::UserJson doc;
  doc.value = Json::object();
  if (file_exists(path)) doc = load_user_json(path, WRITE_REFUSED);
  // An array or scalar top level is refused, because mcpServers could only be added by replacing
  // the user's document.
  if (!doc.value.is_object())
    throw InstallError(where + " 顶层不是 JSON object；已中止写入（不覆盖）。");
  // Checked before the backup: a file we refuse to change is not copied either, so the backup
  // keeps holding the state before our first real change.
  if (doc.value.contains("mcpServers") && !doc.value["mcpServers"].is_object())
    throw InstallError(
        where + " 中的 mcpServers 不是 JSON object；已中止写入（不覆盖）。请手工修复后重试。");

  WireResult result;
  result.path = where;
  // Placed after the structural checks and before the write; a file that did not exist yet gets no
  // backup.
  if (auto bak = _backup_once(path)) result.backup = bak->string();

  const Json entry = entry_json(python, env);
  // A missing mcpServers is created; an existing one keeps its other servers, and only the tavro
  // member is replaced.
  if (!doc.value.contains("mcpServers")) doc.value["mcpServers"] = Json::object();
  doc.value["mcpServers"][MCP_SERVER_NAME] = entry;
  write_config(path, platform::dump_user_json(doc));

  // got stays null when the file cannot be read or parsed, so those cases fail the comparison
  // below just as a changed entry does.
  Json got = nullptr;
  auto back = platform::read_bytes(path);
  if (back.ok()) {
    auto parsed = platform::parse_user_json(back.text);
    if (parsed.ok())
      got = platform::member_or_null(platform::member_or_null(parsed.doc->value, "mcpServers"),
                                     MCP_SERVER_NAME);
  }
  // Compares parsed values, not text, and shows both sides through redacted so that no key appears
  // in the error.
  if (got != entry)
    throw InstallError(where + " 写入后读回不符：期望 " + redacted(entry, env) + "，实得 " +
                       redacted(got, env) + "；配置可能被并发修改，安装未确认成功。");
  return result;
}

void remove_json_server(const fs::path& path) {
  // A missing file is a successful removal with nothing written.
  if (!file_exists(path)) return;
  const std::string where = path.string();
  platform::UserJson doc = load_user_json(path, REMOVE_REFUSED);
  if (!doc.value.is_object()) throw InstallError(where + " 顶层不是 JSON object" + REMOVE_REFUSED);
  auto servers = doc.value.find("mcpServers");
  if (servers == doc.value.end() || !servers->is_object()) return;
  servers->erase(MCP_SERVER_NAME);
  // Rewritten even without our entry: the file then reads the same in the writer's layout.
  write_config(path, platform::dump_user_json(doc));

  auto back = platform::read_bytes(path);
  auto parsed = back.ok() ? platform::parse_user_json(back.text) : platform::UserJsonParse{};
  // member_or_null turns a missing mcpServers or a missing entry into null, so success needs a
  // parsed document with no tavro member.
  if (!parsed.ok() ||
      !platform::member_or_null(platform::member_or_null(parsed.doc->value, "mcpServers"),
                                MCP_SERVER_NAME)
           .is_null())
    throw InstallError(
        where +
        " 写入后读回不符：tavro 配置项仍在或文件已不可读；配置可能被并发修改，卸载未确认成功。");
}

std::string _toml_str(const std::string& value) {
  std::string out = "\"";
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
      // A raw line feed or other control character would end the string or the line and let
      // a value inject its own table.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

std::string _toml_block(const std::string& table, const fs::path& python, const AgentEnv& env) {
  std::string b = "[" + table + "]\n";
  b += "command = " + _toml_str(python.string()) + "\n";
  // The args go through _toml_str as well, so the parsed line equals the array in toml_entry.
  b += "args = [" + _toml_str("-m") + ", " + _toml_str(MCP_MODULE) + "]\n";
  // This blank line separates the two tables and survives _split_lines as an empty element of the
  // block.
  b += "\n";
  b += "[" + table + ".env]\n";
  // Names are written bare and in env order, with each value quoted; the parse check in
  // upsert_toml_server compares the result with toml_entry.
  for (const auto& [k, v] : env) b += k + " = " + _toml_str(v) + "\n";
  return b;
}

// Example: "a\n\nb\n" gives {"a", "", "b"}, and "" gives {}. Only one final empty piece is
// dropped, so "a\n\n" gives {"a", ""}.
std::vector<std::string> _split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::optional<std::pair<std::size_t, std::size_t>> _toml_span(const std::vector<std::string>& lines,
                                                              const std::string& table) {
  // The sub-table prefix keeps its dot, so "[mcp_servers.tavrox]" is not ours.
  const std::string head = "[" + table + "]";
  const std::string sub = "[" + table + ".";
  auto ours = [&](const std::string& t) { return t == head || starts_with(t, sub); };
  std::size_t i = 0;
  while (i < lines.size() && !ours(platform::trim(lines[i]))) ++i;
  if (i == lines.size()) return std::nullopt;
  std::size_t j = i + 1;
  for (; j < lines.size(); ++j) {
    std::string t = platform::trim(lines[j]);
    // Any other line starting with "[" ends the span, array-of-tables headers included; blank
    // lines, comments and keys before it belong to the span. Example: ["[a]", "x=1",
    // "[mcp_servers.tavro]", "command=…", "", "[mcp_servers.tavro.env]", "K=\"v\"", "[b]"] gives
    // (2, 7).
    if (starts_with(t, "[") && !ours(t)) break;
  }
  return std::make_pair(i, j);
}

WireResult upsert_toml_server(const fs::path& path, const fs::path& python, const AgentEnv& env,
                              const std::string& table) {
  const std::string where = path.string();
  require_utf8(path, python, env);
  make_parents(path);
  std::string text;
  // A missing file leaves text empty, and empty text parses to an empty table.
  if (file_exists(path)) text = read_user_file(path);
  const toml::table before = parse_user_toml(path, text, WRITE_REFUSED);

  WireResult result;
  result.path = where;
  // Files are written without a byte-order mark; the parser accepts one, the line rules must
  // not see it.
  std::vector<std::string> lines = _split_lines(std::string(platform::strip_bom(text)));
  const std::vector<std::string> block = _split_lines(_toml_block(table, python, env));
  // The whole span is replaced by the block, including any comments and blank lines up to the next
  // foreign header.
  if (auto span = _toml_span(lines, table)) {
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(span->first),
                lines.begin() + static_cast<std::ptrdiff_t>(span->second));
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(span->first), block.begin(),
                 block.end());
    result.action = "replaced";
  } else {
    // One blank line separates the block from earlier content unless the file already ends with
    // one; an empty file gets the block alone.
    if (!lines.empty() && !platform::trim(lines.back()).empty()) lines.emplace_back();
    lines.insert(lines.end(), block.begin(), block.end());
    result.action = "appended";
  }
  const std::string out = join_lines(lines);

  // What the line rules made must be exactly the file before plus our entry.
  auto composed = parse_toml(out);
  const toml::node* entry = composed.tree ? toml_find(*composed.tree, table) : nullptr;
  const toml::table* entry_table = entry ? entry->as_table() : nullptr;
  // Both the entry and the rest of the tree must match. An inline table, dotted keys, or a header
  // line inside a multi-line string makes the parse fail or one side differ, and then nothing is
  // backed up or written.
  if (!entry_table || *entry_table != toml_entry(python, env) ||
      without_entry(*composed.tree, table) != without_entry(before, table))
    throw unsafe_form(where, table, false);

  // The backup is made only after the composed text has passed, so a refused file is never copied.
  if (auto bak = _backup_once(path)) result.backup = bak->string();
  write_config(path, out);

  // Used only in the error message.
  const std::string want_cmd = "command = " + _toml_str(python.string());
  // The read-back checks only that the table exists and that its command equals the interpreter
  // path; args and env are not compared here.
  auto back = parse_toml(platform::read_text_lenient(path).text);
  const toml::node* got = back.tree ? toml_find(*back.tree, table) : nullptr;
  if (!got || !got->is_table())
    throw InstallError(where + " 写入后读回：找不到 [" + table + "] 段；安装未确认成功。");
  if (got->as_table()->get("command") == nullptr ||
      got->as_table()->get("command")->value<std::string>() != python.string())
    throw InstallError(where + " 写入后读回不符：[" + table + "] 段缺 command 行（" + want_cmd +
                       "）。");
  return result;
}

void remove_toml_server(const fs::path& path) {
  // A missing file needs no removal and raises no error.
  if (!file_exists(path)) return;
  const std::string where = path.string();
  const std::string text = read_user_file(path);
  const toml::table before = parse_user_toml(path, text, REMOVE_REFUSED);

  // Nothing of ours in the file: a header-like line in a string is no reason to touch it.
  if (!toml_find(before, TOML_TABLE)) return;
  std::vector<std::string> lines = _split_lines(std::string(platform::strip_bom(text)));
  auto span = _toml_span(lines, TOML_TABLE);
  // Our entry in a form the line rules cannot take out.
  if (!span) throw unsafe_form(where, TOML_TABLE, true);
  std::size_t first = span->first;
  // Takes one blank line before the table as well, the one an appended block was given.
  if (first > 0 && platform::trim(lines[first - 1]).empty()) --first;
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(first),
              lines.begin() + static_cast<std::ptrdiff_t>(span->second));
  const std::string out = join_lines(lines);

  // The result must parse and must no longer hold our table, and the rest must match. Pruning on
  // both sides cancels a parent mcp_servers that was left empty or removed.
  auto after = parse_toml(out);
  if (!after.tree || toml_find(*after.tree, TOML_TABLE) ||
      without_entry(*after.tree, TOML_TABLE) != without_entry(before, TOML_TABLE))
    throw unsafe_form(where, TOML_TABLE, true);
  // Removal makes no backup.
  write_config(path, out);

  auto back = parse_toml(platform::read_text_lenient(path).text);
  if (!back.tree || toml_find(*back.tree, TOML_TABLE))
    throw InstallError(where + " 写入后读回不符：[" + TOML_TABLE +
                       "] 段仍在或文件已不可读；配置可能被并发修改，卸载未确认成功。");
}

namespace {
// A configuration read only to look at it: nullopt when it is missing, empty or does not parse.
std::optional<platform::UserJson> peek_json(const fs::path& path) {
  // Uses the strict reader like the writers, while peek_toml uses the lenient one.
  auto r = platform::read_text_strict(path);
  if (!r.ok() || platform::trim(r.text).empty()) return std::nullopt;
  auto parsed = platform::parse_user_json(r.text);
  if (!parsed.ok()) return std::nullopt;
  return std::move(*parsed.doc);
}

std::optional<toml::table> peek_toml(const fs::path& path) {
  auto r = platform::read_text_lenient(path);
  if (!r.ok()) return std::nullopt;
  return parse_toml(r.text).tree;
}

// Walks mcpServers, then server, then env; a missing, null or non-object level gives an empty map.
EnvMap json_env(const platform::UserJson& doc, const std::string& server) {
  EnvMap out;
  const std::vector<std::string> names = {"mcpServers", server, "env"};
  const Json* level = &doc.value;
  for (const std::string& name : names) {
    if (!level->is_object()) return out;
    auto it = level->find(name);
    if (it == level->end() || it->is_null()) return out;
    level = &*it;
  }
  if (!level->is_object()) return out;
  for (const auto& [k, v] : level->items()) {
    // Only strings and whole numbers are kept; booleans, arrays, objects and fractions are
    // dropped. Unsigned is tested first, so a non-negative value prints through unsigned long
    // long.
    if (v.is_string()) {
      out[k] = v.get<std::string>();
    } else if (v.is_number_unsigned()) {
      out[k] = std::to_string(v.get<unsigned long long>());
    } else if (v.is_number_integer()) {
      out[k] = std::to_string(v.get<long long>());
    } else if (v.is_number_float()) {
      // A whole number beyond 64 bits is still a whole number: its digits as written.
      std::vector<std::string> at = names;
      at.push_back(k);
      const std::string* text = platform::kept_number_text(doc, at, v);
      if (text && !text->empty() && text->find_first_not_of("-0123456789") == std::string::npos)
        out[k] = *text;
    }
  }
  return out;
}

EnvMap toml_env(const toml::table& tree, const std::string& table) {
  EnvMap out;
  const toml::node* entry = toml_find(tree, table);
  const toml::table* env =
      entry && entry->is_table() ? entry->as_table()->get_as<toml::table>("env") : nullptr;
  if (!env) return out;
  // Only exact strings and 64-bit integers are taken; floats, booleans, dates and arrays are
  // skipped.
  for (const auto& [k, v] : *env) {
    if (auto text = v.value_exact<std::string>())
      out[std::string(k.str())] = *text;
    else if (auto number = v.value_exact<int64_t>())
      out[std::string(k.str())] = std::to_string(*number);
  }
  return out;
}
}  // namespace

EnvMap _read_json_env(const fs::path& path, const std::string& server) {
  auto doc = peek_json(path);
  return doc ? json_env(*doc, server) : EnvMap{};
}

EnvMap _read_toml_env(const fs::path& path, const std::string& table) {
  auto tree = peek_toml(path);
  return tree ? toml_env(*tree, table) : EnvMap{};
}

std::vector<WiredSubject> wired_subjects(const Targets& t) {
  std::vector<WiredSubject> out;
  const std::pair<std::string, EnvMap> sources[] = {
      {"workbuddy", _read_json_env(t.workbuddy_mcp())},
      {"codex", _read_toml_env(t.codex_config())},
  };
  for (const auto& [source, env] : sources) {
    WiredSubject s;
    s.key = env_value(env, "TAVRO_API_KEY");
    // A missing or whitespace-only key skips that source entirely.
    if (s.key.empty()) continue;
    s.agent = env_value(env, "TAVRO_AGENT_ID");
    // Without TAVRO_AGENT_ID the host name stands in, e.g. "codex".
    if (s.agent.empty()) s.agent = source;
    s.configured_as = source;
    s.subject = env_value(env, "TAVRO_SUBJECT");
    out.push_back(std::move(s));
  }
  return out;
}

const std::array<std::string, 3> WB_ACTIVATION_STEPS = {
    "① **重启 WorkBuddy**（不重启，自定义连接器里根本没有 tavro 可信任）",
    "② 连接器管理 → 右上角【自定义连接器】→ tavro → 点【信任】",
    "③ **新开一个会话**（旧会话工具集启动时锁定，信任后也不会补发）",
};

std::string wb_activation_text(const std::string& sep) {
  std::string out;
  // The separator goes only between steps, never before the first or after the last.
  for (std::size_t i = 0; i < WB_ACTIVATION_STEPS.size(); ++i) {
    if (i) out += sep;
    out += WB_ACTIVATION_STEPS[i];
  }
  return out;
}

std::string wiring_success_msg(const std::string& agent_id, const WireResult& result) {
  // An empty path is shown as "?".
  const std::string path = result.path.empty() ? "?" : result.path;
  if (agent_id == "workbuddy")
    return "✅ WorkBuddy：已注册连接器 → " + path + "\n   🔴 还差三步（不做＝白装）：" +
           wb_activation_text();
  if (agent_id == "codex")
    return "✅ CodeX：已写入配置 → " + path + "（" + result.action +
           "）\n   ℹ️ 下次**新开会话**生效（config.toml "
           "在会话启动时读取）。";
  // Any other agent id throws instead of returning a generic text.
  throw ValueError("wiring_success_msg：未知 Agent " + agent_id);
}

const std::string HARNESS_SNIPPET_TMPL = R"PY(# -*- coding: utf-8 -*-
"""Tavro 接入片段（由 Tavro 安装器生成）—— 粘进你的 DeepSeek Harness 初始化处。

WorkBuddy、CodeX 这类 MCP 客户端只要一条配置就能接上 Tavro；DeepSeek Harness 是你自己的
代码，安装器改不了它，只能把填好 Key 的代码交给你。

实测踩过的两个坑：
1. recall 返回的 retrieved 是字符串列表（list[str]），不是 dict，别按字典取字段。
2. 服务端的 environment 默认是 "global"：带着 environment（比如 "dev"）写入的记忆，
   只有 recall 时写明同一个 environment、或者设 cross_env=True 才找得到；
   否则永远找不到，而且不报任何错。
"""
import uuid

import httpx  # 需要你的项目自带 httpx

KEY = {key}
DEVICE_ID = {device}
BASE = {base}

H = {"x-api-key": KEY}
C = httpx.Client(base_url=BASE, timeout=120)


def remember(text, mtype="note", tier="fact", environment="dev"):
    """单条写入一条记忆。"""
    return C.post("/v1/ingest", headers=H, json={
        "text": text,
        "mtype": mtype,
        "tier": tier,
        "environment": environment,
        "metadata": {"device_id": DEVICE_ID, "agent": "harness"},
    }).json()


def remember_batch(items, source_path="", layers=("identity", "skill")):
    """批量写入（推荐）：带 layers 和来源，回执更完整，同一批重跑是幂等的。"""
    return C.post("/v1/ingest/batch", headers=H, json={
        "source_id": "harness-" + uuid.uuid4().hex[:8],
        "source_path": source_path,
        "layers": list(layers),
        "items": items,
    }).json()


def recall(prompt, environment="dev", cross_env=True, limit=5):
    """召回记忆，显式写明 environment（见上面的坑 2）。"""
    return C.post("/v1/recall", headers=H, json={
        "prompt": prompt,
        "mode": "hybrid",
        "limit": limit,
        "environment": environment,
        "cross_env": cross_env,
    }).json()


# 用法示例：
# remember("用户偏好：回答用中文，代码注释用英文", mtype="identity", tier="resident")
# r = recall("用户希望用什么语言回答？")
# for line in r["retrieved"]:  # retrieved 是字符串列表
#     print(line)
)PY";

std::string harness_snippet_text(const std::string& key, const std::string& device_id) {
  // One pass over the template, so a value that itself contains "{base}" stays as it is.
  const std::pair<std::string, std::string> slots[] = {
      {"{key}", platform::dump_line(Json(key))},
      {"{device}", platform::dump_line(Json(device_id))},
      {"{base}", platform::dump_line(Json(base_url()))},
  };
  // Each value is dumped as a quoted JSON string before substitution, so it lands in the Python
  // source as a string literal with quotes and backslashes escaped.
  std::string out;
  const std::string& t = HARNESS_SNIPPET_TMPL;
  std::size_t i = 0;
  while (i < t.size()) {
    bool hit = false;
    // A '{' that opens no slot, such as the dict in H = {"x-api-key": KEY}, falls through and is
    // copied unchanged.
    if (t[i] == '{') {
      for (const auto& [slot, value] : slots) {
        if (t.compare(i, slot.size(), slot) == 0) {
          out += value;
          i += slot.size();
          hit = true;
          break;
        }
      }
    }
    if (!hit) out += t[i++];
  }
  return out;
}

fs::path write_harness_snippet(const Targets& t, const std::string& key,
                               const std::string& device_id) {
  const fs::path path = t.harness_snippet();
  std::error_code ec;
  // Directory errors are ignored here; the write below reports them.
  fs::create_directories(path.parent_path(), ec);
  // Our own file holding the key: an older copy left readable by others is narrowed first,
  // since the atomic write keeps an existing file's mode.
  if (fs::exists(path, ec))
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                    ec);
  // A new file is created owner-only, and the permission change above covers a file that already
  // exists.
  auto w = platform::write_file_atomic(path, harness_snippet_text(key, device_id),
                                       platform::secret_file());
  if (!w.ok)
    throw InstallError("写入 Harness 接入片段失败：" + path.string() + "（" + w.error + "）");
  return path;
}

// ---- our entry as a host starts it ----

std::optional<ServerEntry> read_json_server(const fs::path& path, const std::string& server) {
  // A missing, unreadable or unparsable file gives nullopt.
  auto doc = peek_json(path);
  if (!doc) return std::nullopt;
  const Json& entry =
      platform::member_or_null(platform::member_or_null(doc->value, "mcpServers"), server);
  const Json& command = platform::member_or_null(entry, "command");
  // A command that is missing, not a string, or empty means there is no usable entry.
  if (!command.is_string() || command.get<std::string>().empty()) return std::nullopt;
  ServerEntry out;
  out.command = command.get<std::string>();
  const Json& args = platform::member_or_null(entry, "args");
  // Non-string args are dropped, and the rest keep their order.
  if (args.is_array())
    for (const Json& a : args)
      if (a.is_string()) out.args.push_back(a.get<std::string>());
  // env uses json_env, with its handling of numbers.
  out.env = json_env(*doc, server);
  return out;
}

std::optional<ServerEntry> read_toml_server(const fs::path& path, const std::string& table) {
  auto tree = peek_toml(path);
  if (!tree) return std::nullopt;
  // A missing entry, or one that is a value rather than a table, gives nullopt.
  const toml::node* entry = toml_find(*tree, table);
  const toml::table* t = entry ? entry->as_table() : nullptr;
  if (!t) return std::nullopt;
  auto command = t->get_as<std::string>("command");
  // Only a non-empty string command counts, as in the JSON reader.
  if (!command || command->get().empty()) return std::nullopt;
  ServerEntry out;
  out.command = command->get();
  // Only exact string elements are kept, in order.
  if (auto args = t->get_as<toml::array>("args"))
    for (const auto& a : *args)
      if (auto text = a.value_exact<std::string>()) out.args.push_back(*text);
  // env uses toml_env, so only strings and 64-bit integers come through.
  out.env = toml_env(*tree, table);
  return out;
}

}  // namespace tavro::installer
