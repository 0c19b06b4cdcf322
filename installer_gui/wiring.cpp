#include "installer_gui/wiring.hpp"

#include <fcntl.h>
#include <sys/stat.h>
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

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The parser quotes the token it stopped at ("last read: '...'"), which may be a piece of a key
// in the user's file; only the position and the kind of error are kept.
std::string parse_error_text(const std::string& error) {
  auto cut = error.find("; last read:");
  return cut == std::string::npos ? error : error.substr(0, cut);
}

bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

void make_parents(const fs::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
}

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
  Json shown = entry;
  if (shown.is_object() && shown.contains("env") && shown["env"].is_object()) {
    for (const char* name : {"TAVRO_API_KEY", "TAVRO_INSTANCE"}) {
      auto it = shown["env"].find(name);
      if (it != shown["env"].end() && it->is_string())
        *it = platform::fingerprint8(it->get<std::string>());
    }
  }
  std::string text = platform::dump_line(shown);
  for (const auto& [k, v] : env) {
    if ((k != "TAVRO_API_KEY" && k != "TAVRO_INSTANCE") || v.empty()) continue;
    for (auto pos = text.find(v); pos != std::string::npos; pos = text.find(v, pos))
      text.replace(pos, v.size(), platform::fingerprint8(v));
  }
  return text;
}

void write_config(const fs::path& path, const std::string& data) {
  // A configuration created here holds the key: owner-only from the first byte. An existing
  // file keeps its own mode.
  auto w = platform::write_file_atomic(path, data, platform::secret_file());
  if (!w.ok) throw InstallError(path.string() + " 写入失败（" + w.error + "）；原文件未改动。");
  if (_after_config_write) _after_config_write(path);
}

// The hosts read their files as UTF-8; an interpreter path or value that is not would leave a
// file they cannot load, so nothing is written at all.
void require_utf8(const fs::path& path, const fs::path& python, const AgentEnv& env) {
  bool good = platform::is_valid_utf8(python.string());
  for (const auto& [k, v] : env)
    good = good && platform::is_valid_utf8(k) && platform::is_valid_utf8(v);
  if (!good)
    throw InstallError(path.string() +
                       "：解释器路径或配置值不是合法 UTF-8 文本；已中止写入（不覆盖）。");
}

std::string read_user_file(const fs::path& path) {
  auto r = platform::read_text_strict(path);
  if (!r.ok())
    throw InstallError(path.string() + " 读取失败（" + r.message +
                       "）；为避免覆盖你的既有配置，已中止写入。");
  return r.text;
}

std::string strip_chars(const std::string& s, char c) {
  std::size_t b = 0, e = s.size();
  while (b < e && s[b] == c) ++b;
  while (e > b && s[e - 1] == c) --e;
  return s.substr(b, e - b);
}

std::string env_value(const EnvMap& env, const std::string& name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : platform::trim(it->second);
}

}  // namespace

std::function<void(const fs::path&)> _after_config_write;

AgentEnv agent_env(const std::string& agent_id, const std::string& key,
                   const std::string& device_id, const std::string& subject,
                   const std::string& instance) {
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
  j["backup"] = backup ? Json(*backup) : Json(nullptr);
  j["ok"] = ok;
  if (!action.empty()) j["action"] = action;
  j["verified"] = verified;
  return j;
}

std::optional<fs::path> _backup_once(const fs::path& path) {
  std::error_code ec;
  fs::path bak = path;
  bak += BACKUP_SUFFIX;
  if (!file_exists(path)) return std::nullopt;
  if (fs::exists(fs::symlink_status(bak, ec))) return std::nullopt;

  auto fail = [&](const std::string& why) -> InstallError {
    return InstallError("无法备份 " + path.string() + "（" + why +
                        "）；为避免丢失你的既有配置，已中止写入。");
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw fail(std::strerror(errno));
  auto original = platform::read_bytes(path);
  if (!original.ok()) throw fail(original.message);

  // Written complete under a temporary name, then linked into place: the backup is never
  // half-written, and link() refuses to replace one that appeared meanwhile.
  fs::path tmp =
      bak.parent_path() / ("." + bak.filename().string() + ".tmp-" + platform::token_hex(6));
  platform::WriteOptions opts;
  opts.create_mode = static_cast<fs::perms>(st.st_mode & 07777);
  opts.follow_symlinks = false;
  auto w = platform::write_file_atomic(tmp, original.text, opts);
  if (!w.ok) throw fail(w.error);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, tmp.c_str(), times, 0);

  std::optional<fs::path> made;
  if (::link(tmp.c_str(), bak.c_str()) == 0) {
    made = bak;
  } else if (errno != EEXIST) {
    // File systems without hard links: a plain rename, after one more look.
    if (!fs::exists(fs::symlink_status(bak, ec))) {
      if (::rename(tmp.c_str(), bak.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        throw fail(std::strerror(err));
      }
      return bak;
    }
  }
  ::unlink(tmp.c_str());
  return made;
}

WireResult upsert_json_server(const fs::path& path, const fs::path& python, const AgentEnv& env) {
  const std::string where = path.string();
  require_utf8(path, python, env);
  make_parents(path);
  Json doc = Json::object();
  if (file_exists(path)) {
    std::string text = read_user_file(path);
    if (!platform::trim(text).empty()) {
      auto parsed = platform::parse_json(text);
      if (!parsed.ok())
        throw InstallError(
            where + " 已存在但不是合法 JSON（" + parse_error_text(parsed.error) +
            "）；为避免覆盖你的既有配置，已中止写入。请手工修复或删除该文件后重试。");
      doc = std::move(*parsed.value);
    }
  }
  if (!doc.is_object()) throw InstallError(where + " 顶层不是 JSON object；已中止写入（不覆盖）。");
  // Checked before the backup: a file we refuse to change is not copied either, so the backup
  // keeps holding the state before our first real change.
  if (doc.contains("mcpServers") && !doc["mcpServers"].is_object())
    throw InstallError(
        where + " 中的 mcpServers 不是 JSON object；已中止写入（不覆盖）。请手工修复后重试。");

  WireResult result;
  result.path = where;
  if (auto bak = _backup_once(path)) result.backup = bak->string();

  const Json entry = entry_json(python, env);
  if (!doc.contains("mcpServers")) doc["mcpServers"] = Json::object();
  doc["mcpServers"][MCP_SERVER_NAME] = entry;
  write_config(path, platform::dump_pretty(doc));

  Json got = nullptr;
  auto back = platform::read_bytes(path);
  if (back.ok()) {
    auto parsed = platform::parse_json(back.text);
    if (parsed.ok() && parsed.value->is_object()) {
      auto servers = parsed.value->find("mcpServers");
      if (servers != parsed.value->end() && servers->is_object()) {
        auto it = servers->find(MCP_SERVER_NAME);
        if (it != servers->end()) got = *it;
      }
    }
  }
  if (got != entry)
    throw InstallError(where + " 写入后读回不符：期望 " + redacted(entry, env) + "，实得 " +
                       redacted(got, env) + "；配置可能被并发修改，安装未确认成功。");
  return result;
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
  b += "args = [" + _toml_str("-m") + ", " + _toml_str(MCP_MODULE) + "]\n";
  b += "\n";
  b += "[" + table + ".env]\n";
  for (const auto& [k, v] : env) b += k + " = " + _toml_str(v) + "\n";
  return b;
}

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
  const std::string head = "[" + table + "]";
  const std::string sub = "[" + table + ".";
  auto ours = [&](const std::string& t) { return t == head || starts_with(t, sub); };
  std::size_t i = 0;
  while (i < lines.size() && !ours(platform::trim(lines[i]))) ++i;
  if (i == lines.size()) return std::nullopt;
  std::size_t j = i + 1;
  for (; j < lines.size(); ++j) {
    std::string t = platform::trim(lines[j]);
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
  if (file_exists(path)) text = read_user_file(path);

  WireResult result;
  result.path = where;
  if (auto bak = _backup_once(path)) result.backup = bak->string();

  std::vector<std::string> lines = _split_lines(text);
  const std::vector<std::string> block = _split_lines(_toml_block(table, python, env));
  if (auto span = _toml_span(lines, table)) {
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(span->first),
                lines.begin() + static_cast<std::ptrdiff_t>(span->second));
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(span->first), block.begin(),
                 block.end());
    result.action = "replaced";
  } else {
    if (!lines.empty() && !platform::trim(lines.back()).empty()) lines.emplace_back();
    lines.insert(lines.end(), block.begin(), block.end());
    result.action = "appended";
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  out += '\n';
  write_config(path, out);

  const std::string want_cmd = "command = " + _toml_str(python.string());
  auto back = _split_lines(platform::read_text_lenient(path).text);
  auto span = _toml_span(back, table);
  if (!span) throw InstallError(where + " 写入后读回：找不到 [" + table + "] 段；安装未确认成功。");
  bool has_cmd = false;
  for (std::size_t i = span->first; i < span->second && !has_cmd; ++i)
    has_cmd = platform::trim(back[i]) == want_cmd;
  if (!has_cmd)
    throw InstallError(where + " 写入后读回不符：[" + table + "] 段缺 command 行（" + want_cmd +
                       "）。");
  return result;
}

EnvMap _read_json_env(const fs::path& path, const std::string& server) {
  EnvMap out;
  auto r = platform::read_text_strict(path);
  if (!r.ok() || platform::trim(r.text).empty()) return out;
  auto parsed = platform::parse_json(r.text);
  if (!parsed.ok()) return out;
  const Json* level = &*parsed.value;
  for (const std::string& name : {std::string("mcpServers"), server, std::string("env")}) {
    if (!level->is_object()) return out;
    auto it = level->find(name);
    if (it == level->end() || it->is_null()) return out;
    level = &*it;
  }
  if (!level->is_object()) return out;
  for (const auto& [k, v] : level->items()) {
    if (v.is_string())
      out[k] = v.get<std::string>();
    else if (v.is_number_unsigned())
      out[k] = std::to_string(v.get<unsigned long long>());
    else if (v.is_number_integer())
      out[k] = std::to_string(v.get<long long>());
  }
  return out;
}

EnvMap _read_toml_env(const fs::path& path, const std::string& table) {
  EnvMap out;
  auto r = platform::read_text_lenient(path);
  if (!r.ok()) return out;
  auto lines = _split_lines(r.text);
  auto span = _toml_span(lines, table);
  if (!span) return out;
  bool in_env = false;
  for (std::size_t i = span->first; i < span->second; ++i) {
    std::string t = platform::trim(lines[i]);
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
      in_env = ends_with(platform::trim(t.substr(1, t.size() - 2)), ".env");
      continue;
    }
    if (!in_env || starts_with(t, "#")) continue;
    auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string value = strip_chars(strip_chars(platform::trim(t.substr(eq + 1)), '"'), '\'');
    out[platform::trim(t.substr(0, eq))] = value;
  }
  return out;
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
    if (s.key.empty()) continue;
    s.agent = env_value(env, "TAVRO_AGENT_ID");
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
  for (std::size_t i = 0; i < WB_ACTIVATION_STEPS.size(); ++i) {
    if (i) out += sep;
    out += WB_ACTIVATION_STEPS[i];
  }
  return out;
}

std::string wiring_success_msg(const std::string& agent_id, const WireResult& result) {
  const std::string path = result.path.empty() ? "?" : result.path;
  if (agent_id == "workbuddy")
    return "✅ WorkBuddy：已注册连接器 → " + path + "\n   🔴 还差三步（不做＝白装）：" +
           wb_activation_text();
  if (agent_id == "codex")
    return "✅ CodeX：已写入配置 → " + path + "（" + result.action +
           "）\n   ℹ️ 下次**新开会话**生效（config.toml "
           "在会话启动时读取）。";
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
  std::string out;
  const std::string& t = HARNESS_SNIPPET_TMPL;
  std::size_t i = 0;
  while (i < t.size()) {
    bool hit = false;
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
  fs::create_directories(path.parent_path(), ec);
  // Our own file holding the key: an older copy left readable by others is narrowed first,
  // since the atomic write keeps an existing file's mode.
  if (fs::exists(path, ec))
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                    ec);
  auto w = platform::write_file_atomic(path, harness_snippet_text(key, device_id),
                                       platform::secret_file());
  if (!w.ok)
    throw InstallError("写入 Harness 接入片段失败：" + path.string() + "（" + w.error + "）");
  return path;
}

}  // namespace tavro::installer
