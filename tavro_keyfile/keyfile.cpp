/*
 * Finds the team key and the invite code, stores the key and the install state, and checks two key
 * files against each other. Both lookups run through first_layer in one order: a given value, then
 * an environment variable, then one-line files read by read_one_line. The files sit beside the
 * executable and in the Tavro home unless the caller passes other directories. Most public
 * functions wrap their work in a catch-all and return an empty result instead of throwing.
 * Messages built here show keys only as fingerprints.
 */
#include "tavro_keyfile/keyfile.hpp"

#include <regex>

#include "platform/hash.hpp"
#include "platform/os.hpp"
#include "platform/paths.hpp"
#include "platform/text_file.hpp"
#include "platform/utf8.hpp"

namespace tavro::keyfile {
namespace {

constexpr fs::perms OWNER_RW = fs::perms::owner_read | fs::perms::owner_write;

fs::path near_or_default(const std::optional<fs::path>& near) {
  return near ? *near : script_dir();
}
fs::path home_or_default(const std::optional<fs::path>& home) {
  return home ? *home : default_home();
}

// Keeps an absent key apart from a real one: an empty value gives "" rather than the fingerprint
// of empty input.
std::string fingerprint_or_empty(std::string_view value) {
  return value.empty() ? std::string() : platform::fingerprint8(value);
}

// Given value, then an environment variable, then files: the first non-empty value wins.
Lookup first_layer(const std::optional<std::string>& given, const std::string& env_name,
                   const std::vector<fs::path>& files) {
  if (given) {
    // The given value and the environment value are trimmed here, while file values come back
    // already trimmed from read_one_line. A value that is only white space falls through to the
    // next layer.
    std::string v = platform::trim(*given);
    if (!v.empty()) return {v, "argv"};
  }
  std::string env = platform::trim(platform::env_or_empty(env_name));
  if (!env.empty()) return {env, "env:" + env_name};
  for (const auto& f : files) {
    std::string v = read_one_line(f);
    // Files are tried in list order, and the label names the file that won, e.g.
    // file:<home>/tavro_team.key.
    if (!v.empty()) return {v, "file:" + f.string()};
  }
  return {};
}

}  // namespace

fs::path script_dir() {
  try {
    fs::path exe = platform::executable_path();
    if (!exe.empty()) return exe.parent_path();
  } catch (...) {
  }
  return platform::current_dir();
}

fs::path default_home() {
  try {
    std::string env = platform::env_or_empty("TAVRO_HOME");
    // TAVRO_HOME is used as given, not trimmed. If reading the home directory throws, the result
    // is the relative path .tavro, resolved against the working directory.
    if (!env.empty()) return env;
    return platform::home_dir() / ".tavro";
  } catch (...) {
    return ".tavro";
  }
}

std::string read_one_line(const fs::path& path) {
  try {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return {};
    platform::TextRead r = platform::read_text_strict(path);
    if (!r.ok()) return {};
    std::string text = platform::normalize_newlines(platform::strip_bom(r.text));
    std::size_t pos = 0;
    // The <= lets the text after the last LF, or text with no LF at all, be read as a line; empty
    // text yields one empty line and then an empty result. Example: "# note\n\n  k1 \n" gives k1.
    while (pos <= text.size()) {
      std::size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) nl = text.size();
      std::string line = platform::trim(std::string_view(text).substr(pos, nl - pos));
      if (!line.empty() && line[0] != '#') return line;
      pos = nl + 1;
    }
  } catch (...) {
  }
  return {};
}

std::vector<fs::path> candidate_paths(const std::optional<fs::path>& near,
                                      const std::optional<fs::path>& home) {
  try {
    return {near_or_default(near) / KEY_FILENAME, home_or_default(home) / KEY_FILENAME};
  } catch (...) {
    return {};
  }
}

Lookup load_team_key(const std::optional<std::string>& given, const std::optional<fs::path>& near,
                     const std::optional<fs::path>& home) {
  try {
    return first_layer(given, "TAVRO_API_KEY", candidate_paths(near, home));
  } catch (...) {
    return {};
  }
}

std::string code_from_filename(const fs::path& path) {
  try {
    std::string name = path.string();
    // A Windows start path may arrive with either separator.
    std::size_t cut = name.find_last_of(platform::is_windows() ? "/\\" : "/");
    if (cut != std::string::npos) name = name.substr(cut + 1);
    name = platform::to_lower_ascii(name);
    // The regex is compiled once per process. The name is already lower-cased, so the capture is
    // lower case too. Example: on Windows, dl\Install_Tavro_ABCDEFGHJKMN.exe gives abcdefghjkmn.
    static const std::regex re(CLAIM_FILENAME_RE, std::regex::icase);
    std::smatch m;
    if (std::regex_match(name, m, re)) return m[1].str();
  } catch (...) {
  }
  return {};
}

std::string key_fingerprint(std::string_view key) { return fingerprint_or_empty(key); }
std::string invite_fingerprint(std::string_view code) { return fingerprint_or_empty(code); }

std::vector<fs::path> invite_candidate_paths(const std::optional<fs::path>& near) {
  try {
    return {near_or_default(near) / INVITE_FILENAME};
  } catch (...) {
    return {};
  }
}

Lookup load_invite(const std::optional<std::string>& given, const std::optional<fs::path>& near) {
  try {
    return first_layer(given, "TAVRO_INVITE", invite_candidate_paths(near));
  } catch (...) {
    return {};
  }
}

std::string howto() {
  return "请用以下任一方式提供团队 Key：\n"
         "  ① 设环境变量  set TAVRO_API_KEY=<key>\n"
         "  ② 把 key 写进一行纯文本文件  <安装器同目录>\\tavro_team.key\n"
         "  ③ 写进本机  %USERPROFILE%\\.tavro\\tavro_team.key（装过一次后可复用）\n"
         "  ④ 命令行显式传  --key <key>\n"
         "（仓库里**不存** Key；这一步是刻意的。）";
}

fs::path install_state_path(const std::optional<fs::path>& home) {
  try {
    return home_or_default(home) / INSTALL_STATE_FILENAME;
  } catch (...) {
    return {};
  }
}

platform::Json read_install_state(const std::optional<fs::path>& home) {
  const fs::path path = install_state_path(home);
  // An empty path, from install_state_path failing, reads as an empty object without touching the
  // disk.
  return path.empty() ? platform::Json::object() : platform::read_json_object(path);
}

std::optional<fs::path> write_install_state(const platform::Json& payload,
                                            const std::optional<fs::path>& home) {
  try {
    // Anything but an object would read back as "no record"; not writing it keeps the old one.
    if (!payload.is_object() || payload.empty()) return std::nullopt;
    fs::path path = install_state_path(home);
    if (path.empty()) return std::nullopt;
    if (platform::write_file_atomic(path, platform::dump_pretty(payload)).ok) return path;
  } catch (...) {
  }
  return std::nullopt;
}

platform::Json KeyConflict::to_json() const {
  platform::Json j = platform::Json::object();
  j["kind"] = kind;
  j["near_fp"] = near_fp;
  j["home_fp"] = home_fp;
  j["backup_path"] = backup_path;
  j["message"] = message;
  return j;
}

KeyConflict detect_key_conflict(const std::optional<fs::path>& near,
                                const std::optional<fs::path>& home, bool backup,
                                const std::optional<platform::SysTime>& now) {
  KeyConflict c;
  try {
    fs::path home_dir = home_or_default(home);
    fs::path near_file = near_or_default(near) / KEY_FILENAME;
    fs::path home_file = home_dir / KEY_FILENAME;
    std::string near_key = read_one_line(near_file);
    std::string home_key = read_one_line(home_file);
    c.near_fp = key_fingerprint(near_key);
    c.home_fp = key_fingerprint(home_key);

    // Keys are compared by their 8-digit fingerprints. When both are empty, when both hold the
    // same key, or when a key exists only beside the installer, kind and message stay empty.
    if (!near_key.empty() && !home_key.empty() && c.near_fp != c.home_fp) {
      c.kind = "conflict";
      if (backup) {
        // The stamp is local time in the form %Y%m%d-%H%M%S, taken from now when one is given, so
        // tests get a fixed backup name.
        std::string stamp = platform::format_local(now ? *now : platform::now(), "%Y%m%d-%H%M%S");
        fs::path bak = home_dir / (KEY_BACKUP_PREFIX + stamp);
        // The backup copies the home file's raw bytes, BOM and comment lines included, and is
        // written with the secret-file options; the home file itself is never changed here.
        platform::TextRead original = platform::read_bytes(home_file);
        if (original.ok() &&
            platform::write_file_atomic(bak, original.text, platform::secret_file()).ok)
          c.backup_path = bak.string();
      }
      std::string where = c.backup_path.empty() ? "（备份失败，原文件未动）" : c.backup_path;
      c.message = "⚠️ 检测到本机已有一把**旧 Key**（指纹 " + c.home_fp +
                  "），与新包随附的 Key（指纹 " + c.near_fp +
                  "）不同。\n"
                  "   本次使用**新包那把**；旧 Key 已备份为：\n"
                  "   " +
                  where +
                  "\n"
                  "   （旧文件保留未删 —— 若新 Key 401，可把它改回来排查。）";
    } else if (near_key.empty() && !home_key.empty()) {
      // Only a home key exists, so it will be used. The message warns that a rotated key would
      // keep failing and says how to replace it.
      c.kind = "stale_only";
      c.message =
          "⚠️ 新包**没有**随附 Key，本次将使用本机已有的 Key（指纹 " +
          c.home_fp +
          "）。\n"
          "   若它是被轮换过的旧 Key，Agent 会一直 401 invalid api key ——\n"
          "   处置：到账号中心重新出包，或删掉 " +
          home_file.string() + " 后重装。";
    }
  } catch (...) {
    // A failure part-way keeps what was found; the backup path stays empty when it failed.
  }
  return c;
}

std::optional<fs::path> remember_key(const std::string& key, const fs::path& home) {
  try {
    std::string value = platform::trim(key);
    if (value.empty()) return std::nullopt;
    fs::path path = home / KEY_FILENAME;
    std::error_code ec;
    // An existing file keeps its mode through the rewrite, so narrow it before the key lands.
    fs::path target = platform::resolve_links(path);
    // Errors from exists and permissions go to ec and are ignored, so a file system without modes
    // still gets the write.
    if (fs::exists(target, ec)) fs::permissions(target, OWNER_RW, ec);
    platform::WriteResult w =
        platform::write_file_atomic(path, value + "\n", platform::secret_file());
    if (!w.ok) return std::nullopt;
    fs::permissions(w.target, OWNER_RW, ec);  // best effort, as on file systems without modes
    return path;
  } catch (...) {
    return std::nullopt;
  }
}

int remember_key_cli(const std::optional<std::string>& given_key, const fs::path& tavro_home,
                     const platform::LogFn& log) {
  // near is nullopt, so the file beside the executable is searched as well as
  // <tavro_home>/tavro_team.key. A key read from that home file is written back to the same place.
  auto [key, source] = load_team_key(given_key, std::nullopt, tavro_home);
  if (key.empty()) {
    platform::log_line(log, "没有拿到 Key，无法记住。\n" + howto());
    return 1;
  }
  std::optional<fs::path> path = remember_key(key, tavro_home);
  if (!path) {
    platform::log_line(log, "写入失败（不影响使用，下次粘贴即可）。");
    return 1;
  }
  platform::log_line(log, "✅ 已记住 Key（指纹 " + key_fingerprint(key) + "，来源 " + source +
                              "）→ " + path->string());
  platform::log_line(log, "   下次装其它 Agent / 新机器时，不填 Key 也能自动读到。");
  // The exit code is 0 only when a key was found and stored; each failure logs a reason and
  // returns 1.
  return 0;
}

}  // namespace tavro::keyfile
