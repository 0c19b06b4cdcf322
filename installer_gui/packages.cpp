/*
 * Finds the Python that agents will run, installs the packages into it, and sets up the update
 * tasks. find_target_python tries WorkBuddy's managed environment, then the commands python3,
 * python and py. When the interpreter found is externally managed, it falls back to a private
 * venv. install_packages tries bundled wheels, then the index, then checks the import. Every child
 * Python goes through run_python, which runs in the tavro home and forces UTF-8 output.
 * setup_autoupdate registers two Windows scheduled tasks, and _run_core_sync reads its child's
 * last stdout line as JSON.
 */
#include "installer_gui/packages.hpp"

#include <fmt/format.h>

#include "installer_gui/errors.hpp"
#include "installer_gui/install.hpp"
#include "platform/os.hpp"
#include "platform/paths.hpp"
#include "platform/text_file.hpp"
#include "platform/utf8.hpp"

namespace tavro::installer {

using platform::Json;
using platform::log_line;
using platform::LogFn;
using platform::ProcessResult;
using platform::ProcessStatus;

namespace {

// Resolves a bare command name to the real interpreter file, which is then checked to exist.
const char* PRINT_EXECUTABLE = "import sys; print(sys.executable)";
// Finds the stdlib directory, where an EXTERNALLY-MANAGED marker file is looked for.
const char* PRINT_STDLIB = "import sysconfig; print(sysconfig.get_paths()['stdlib'])";
// Both modules must import for the installed packages to count as usable.
const char* IMPORT_CHECK = "import tavro_mcp, tavro";

// Lines as Python's splitlines() gives them: no final empty piece, CR LF folded.
std::vector<std::string> _lines(const std::string& text) {
  // For example, "a\r\nb\n" gives {"a", "b"}, "a\n\nb" keeps the empty middle piece, and "" gives
  // an empty vector.
  std::vector<std::string> out;
  std::string norm = platform::normalize_newlines(text);
  std::size_t start = 0;
  while (start < norm.size()) {
    std::size_t end = norm.find('\n', start);
    if (end == std::string::npos) end = norm.size();
    out.push_back(norm.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

void point_children_at(const fs::path& home) {
  // USERPROFILE is also set on Windows, so that children on that platform see the same home.
  platform::set_child_env("HOME", home.string());
  if (platform::is_windows()) platform::set_child_env("USERPROFILE", home.string());
}

std::string _last_line(const std::string& text) {
  // The whole text is trimmed first, so trailing blank lines do not make the result empty.
  // "noise\n/usr/bin/python3\n\n" gives "/usr/bin/python3".
  auto lines = _lines(platform::trim(text));
  return lines.empty() ? std::string() : platform::trim(lines.back());
}

namespace {

// Keeps the last n code points rather than bytes, so the cut never splits a multibyte character.
// "你好ab" with n=3 gives "好ab".
std::string _tail_chars(const std::string& text, std::size_t n) {
  std::size_t len = platform::utf8_length(text);
  if (len <= n) return text;
  // Skip the first len - n code points.
  std::size_t skip = len - n, i = 0;
  while (i < text.size() && skip > 0) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    --skip;
  }
  return text.substr(i);
}

bool _file_exists(const fs::path& p) {
  std::error_code ec;
  // A directory does not count as a file, and any filesystem error counts as absent.
  return fs::exists(p, ec) && !fs::is_directory(p, ec);
}

bool _has_wheels(const std::optional<fs::path>& dir) {
  if (!dir) return false;
  std::error_code ec;
  if (!fs::is_directory(*dir, ec)) return false;
  // An iteration error ends the scan and counts as no wheels unless one was already seen.
  for (auto it = fs::directory_iterator(*dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // size() > 4 keeps a file named just ".whl" from counting as a wheel.
    if (name.size() > 4 && name.ends_with(".whl") && it->is_regular_file(ec)) return true;
  }
  return false;
}

void _log_output(const ProcessResult& r, const LogFn& log) {
  // All stdout lines are logged before any stderr line, so their original interleaving is not
  // preserved.
  for (const auto& line : _lines(r.out)) log_line(log, line);
  for (const auto& line : _lines(r.err)) log_line(log, line);
  if (r.status == ProcessStatus::start_failed) log_line(log, r.error_kind + ": " + r.error_message);
}

std::vector<std::string> _pip_install(std::vector<std::string> extra) {
  // --no-input: pip never waits for an answer no one can give (standard input is closed too).
  std::vector<std::string> args = {"-m", "pip", "install", "--no-input", "-U"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), REQUIREMENTS.begin(), REQUIREMENTS.end());
  return args;
}

// A value of the core sync's answer as the log shows it; missing values are "?".
std::string _shown(const Json* obj, const char* key) {
  // A missing object, a non-object, or an absent key all show as "?"; non-string values are dumped
  // as JSON.
  if (!obj || !obj->is_object()) return "?";
  auto it = obj->find(key);
  if (it == obj->end()) return "?";
  if (it->is_string()) return it->get<std::string>();
  return platform::dump_line(*it);
}

// Start failure or time-out of a process whose failure the caller must not swallow.
void _throw_if_not_run(const ProcessResult& r, const std::string& what) {
  // Only start failures and time-outs throw; a non-zero exit code is left for the caller to judge.
  if (r.status == ProcessStatus::exited) return;
  throw InstallError(fmt::format("无法运行 {}（{}）", what, r.error_kind));
}

}  // namespace

fs::path _venv_python(const fs::path& root) {
  if (platform::is_windows()) return root / "Scripts" / "python.exe";
  return root / "bin" / "python3";
}

namespace {
// Only Targets with a tavro override count as a sandbox; null or no override means the user's real
// home.
bool is_sandbox(const Targets* t) { return t && t->tavro_override; }
}  // namespace

fs::path workbuddy_managed_python(const Targets* sandbox) {
  fs::path home = is_sandbox(sandbox) ? sandbox->home : platform::home_dir();
  return _venv_python(home / ".workbuddy" / "binaries" / "python" / "envs" / "default");
}

fs::path private_venv_root(const Targets* sandbox) {
  return (is_sandbox(sandbox) ? sandbox->tavro_home() : default_tavro_home()) / "venv";
}

ProcessResult run_python(
    const fs::path& python, const std::vector<std::string>& args,
    std::optional<std::chrono::milliseconds> timeout, const std::optional<fs::path>& tavro_home,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& env) {
  fs::path home = tavro_home ? *tavro_home : default_tavro_home();
  std::error_code ec;
  // The tavro home is created if needed as the working directory; if it still is not a directory,
  // the temp directory is used instead.
  fs::create_directories(home, ec);
  if (!fs::is_directory(home, ec)) home = fs::temp_directory_path(ec);
  platform::ProcessSpec spec;
  spec.argv.push_back(python.string());
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = home;
  // A Windows interpreter writes to a pipe in the ANSI code page: a path such as
  // C:\Users\张三 would come back mangled. UTF-8 mode makes its output UTF-8 everywhere.
  spec.env.emplace_back("PYTHONUTF8", "1");
  // Caller entries go after PYTHONUTF8.
  spec.env.insert(spec.env.end(), env.begin(), env.end());
  spec.timeout = timeout;
  return platform::run_process(spec);
}

bool externally_managed(const fs::path& python) {
  ProcessResult r = run_python(python, {"-c", PRINT_STDLIB}, STDLIB_PROBE_TIMEOUT);
  // Any probe failure, or empty output, counts as not externally managed.
  if (!r.ok()) return false;
  std::string dir = _last_line(r.out);
  if (dir.empty()) return false;
  std::error_code ec;
  return fs::exists(fs::path(dir) / "EXTERNALLY-MANAGED", ec);
}

TargetPython find_target_python(const Targets* sandbox) {
  fs::path managed = workbuddy_managed_python(sandbox);
  // The managed WorkBuddy interpreter is taken as soon as its file exists, without running it.
  if (_file_exists(managed)) return {managed, LABEL_WORKBUDDY};

  const std::vector<std::string> candidates =
      platform::is_windows() ? std::vector<std::string>{"python", "py"}
                             : std::vector<std::string>{"python3", "python", "py"};
  for (const auto& cmd : candidates) {
    ProcessResult probe = run_python(cmd, {"-c", PRINT_EXECUTABLE}, PROBE_TIMEOUT);
    if (!probe.ok()) continue;
    std::string found_text = _last_line(probe.out);
    if (found_text.empty()) continue;
    fs::path found = found_text;
    if (!_file_exists(found)) continue;
    // Windows skips the externally-managed check altogether.
    if (platform::is_windows() || !externally_managed(found))
      return {found, LABEL_SYSTEM_PREFIX + cmd};

    // Externally managed: the private environment decides, whatever later candidates hold.
    fs::path root = private_venv_root(sandbox);
    fs::path priv = _venv_python(root);
    if (_file_exists(priv)) return {priv, LABEL_VENV_EXISTING};
    ProcessResult made = run_python(found, {"-m", "venv", root.string()}, VENV_TIMEOUT);
    if (made.ok() && _file_exists(priv)) return {priv, LABEL_VENV_NEW};
    // A failed venv creation ends the search with no interpreter and a label naming the venv root;
    // no later candidate is tried.
    return {std::nullopt, LABEL_VENV_FAILED_PREFIX + root.string()};
  }
  // No candidate ran or resolved to an existing file, so there is no interpreter and an empty
  // label.
  return {std::nullopt, ""};
}

void install_packages(const fs::path& python, const std::optional<fs::path>& wheel_dir,
                      const LogFn& log, const std::optional<fs::path>& tavro_home) {
  bool installed = false;
  // Bundled wheels are tried with the index disabled; a failure, or an absent or empty folder,
  // falls through to the index.
  if (_has_wheels(wheel_dir)) {
    log_line(log, "[离线] 使用内置安装包：" + wheel_dir->string());
    ProcessResult r =
        run_python(python, _pip_install({"--no-index", "--find-links", wheel_dir->string()}),
                   std::nullopt, tavro_home);
    _log_output(r, log);
    installed = r.ok();
  }
  if (!installed) {
    log_line(log, "[网络] 离线包不可用，改走 PyPI…");
    ProcessResult r = run_python(python, _pip_install({}), std::nullopt, tavro_home);
    _log_output(r, log);
    installed = r.ok();
  }
  if (!installed) throw InstallError(INSTALL_FAILED_MESSAGE);

  // Guards against pip exiting successfully while the modules still cannot be imported by this
  // interpreter.
  ProcessResult check = run_python(python, {"-c", IMPORT_CHECK}, IMPORT_CHECK_TIMEOUT, tavro_home);
  if (check.ok()) return;
  std::string why;
  // The message gives the exit code plus the last stderr line, or the error kind when the check
  // did not run to an exit.
  if (check.status == ProcessStatus::exited) {
    why = fmt::format("退出码 {}", check.exit_code);
    std::string last = _last_line(check.err);
    if (!last.empty()) why += "，" + last;
  } else {
    why = check.error_kind;
  }
  throw InstallError("tavro 包已安装但无法导入（" + why + "）");
}

std::optional<fs::path> _updater_source() {
  fs::path p = platform::resource_dir() / UPDATER_NAME;
  if (_file_exists(p)) return p;
  return std::nullopt;
}

Json setup_autoupdate(const Targets& targets, const fs::path& python, const LogFn& log) {
  Json rec = Json::object();
  rec["task"] = AUTOUPDATE_TASK;
  // Off Windows nothing is registered. A missing updater source is recorded, not thrown. Copy
  // failures, and schtasks failing to start, throw; a non-zero schtasks exit is only recorded.
  if (!platform::is_windows()) {
    rec["status"] = "skipped:non-windows";
    log_line(log,
             "  ℹ️ 自动更新：非 Windows 暂不注册计划任务（mac 走 "
             "launchd，待办）");
    return rec;
  }
  auto source = _updater_source();
  if (!source) {
    rec["status"] = "error:updater-missing";
    log_line(log,
             "  ⚠️ 自动更新：找不到 tavro_update.py（打包 datas 缺失？）—— "
             "本次安装仍有效，升级需手动");
    return rec;
  }

  fs::path home = targets.tavro_home();
  // The script is copied into the tavro home, so the task does not depend on the installer's
  // resource directory.
  fs::path script = home / UPDATER_NAME;
  auto content = platform::read_bytes(*source);
  if (!content.ok()) throw InstallError("复制 tavro_update.py 失败：" + content.message);
  auto written = platform::write_file_atomic(script, content.text);
  if (!written.ok) throw InstallError("复制 tavro_update.py 失败：" + written.error);

  // Both paths are quoted so paths with spaces survive in the task command.
  const std::string command = "\"" + python.string() + "\" \"" + script.string() + "\"";
  platform::ProcessSpec daily;
  // /F replaces any existing task with the same name, so running the installer again re-registers
  // rather than failing.
  daily.argv = {"schtasks", "/Create", "/TN", AUTOUPDATE_TASK,  "/TR", command,
                "/SC",      "DAILY",   "/ST", AUTOUPDATE_STIME, "/F"};
  daily.cwd = home;
  daily.timeout = SCHTASKS_TIMEOUT;
  ProcessResult r = platform::run_process(daily);
  _throw_if_not_run(r, "计划任务工具 schtasks");

  if (r.exit_code != 0) {
    rec["status"] = "error:schtasks";
    // Keeps the last 300 code points of stderr, or of stdout when stderr is empty.
    rec["error"] = _tail_chars(r.err.empty() ? r.out : r.err, 300);
    log_line(log,
             "  ⚠️ 自动更新：计划任务注册失败 —— 版本升级需手动跑：" +
                 script.string());
    return rec;
  }

  rec["status"] = "registered";
  rec["script"] = script.string();
  rec["schedule"] = "每日 " + AUTOUPDATE_STIME;
  log_line(log, "  ✅ 自动更新：已注册计划任务 " + AUTOUPDATE_TASK + "（每日 " + AUTOUPDATE_STIME +
                    " 检查升级）");
  log_line(log, "     从此版本自动升级，**无需再重装**；新版本在宿主下次拉起 MCP 时生效。");

  // Copied from the daily spec so it inherits the working directory and timeout. It is registered
  // only after the daily task succeeded, and its own failure never changes status.
  platform::ProcessSpec actions = daily;
  actions.argv = {"schtasks", "/Create",
                  "/TN",      ACTIONS_TASK,
                  "/TR",      command + " --actions-only",
                  "/SC",      "MINUTE",
                  "/MO",      std::to_string(ACTIONS_EVERY_MIN),
                  "/F"};
  ProcessResult a = platform::run_process(actions);
  _throw_if_not_run(a, "计划任务工具 schtasks");
  Json task = Json::object();
  task["task"] = ACTIONS_TASK;
  task["ok"] = a.exit_code == 0;
  task["every_min"] = ACTIONS_EVERY_MIN;
  rec["actions_task"] = task;
  if (a.exit_code == 0) {
    log_line(log, fmt::format("  ✅ 后台指令通道：已注册 {}（每 {} 分钟拉一次）", ACTIONS_TASK,
                              ACTIONS_EVERY_MIN));
    log_line(log, fmt::format("     ⇒ 管理后台点「⚡ 立即同步」，这台机器最迟 {} "
                              "分钟内执行，不用再到机器上操作。",
                              ACTIONS_EVERY_MIN));
  }
  return rec;
}

Json _run_core_sync(const fs::path& python, const LogFn& log,
                    const std::optional<fs::path>& tavro_home, std::chrono::milliseconds timeout) {
  // Every failure path ends in a record holding "error" and a log line, so core sync never throws
  // into install.
  auto failed = [&](const std::string& type, const std::string& message) {
    log_line(log, "  ⚠️ 核心记忆同步跳过（" + type + "）—— 不影响安装");
    Json rec = Json::object();
    rec["error"] = type + ": " + platform::utf8_truncate(message, 160);
    return rec;
  };
  try {
    fs::path home = tavro_home ? *tavro_home : default_tavro_home();
    ProcessResult r = run_python(python, {"-m", CORE_SYNC_MODULE, "--json"}, timeout, home,
                                 {{"TAVRO_HOME", home.string()}});
    if (r.status != ProcessStatus::exited) return failed(r.error_kind, r.error_message);

    Json rec = Json::object();
    rec["rc"] = r.exit_code;
    // A copy: the record grows below, and its members live in a vector.
    Json result;
    // Only the last stdout line is parsed; earlier output is ignored.
    std::string last = _last_line(r.out);
    if (!last.empty()) {
      auto parsed = platform::parse_json(last);
      if (parsed.ok()) {
        result = *parsed.value;
        rec["result"] = result;
      } else {
        rec["stdout_tail"] = platform::utf8_truncate(last, 200);
      }
    }
    const bool is_object = result.is_object();
    // Only an explicit ok of false counts; a missing ok does not.
    const bool said_not_ok = is_object && platform::get_bool(result, "ok") == false;

    // Success needs exit code 0, a JSON object and no ok:false. Counts missing from the answer
    // show as "?".
    if (r.exit_code == 0 && is_object && !said_not_ok) {
      const Json* inner = result.contains("result") ? &result["result"] : nullptr;
      log_line(log, "  ✅ 核心记忆已同步：" + _shown(&result, "items") + " 条（新增 " +
                        _shown(inner, "inserted") + " / 跳过 " + _shown(inner, "skipped") + "）");
      return rec;
    }

    const std::string stderr_tail = _tail_chars(r.err, 300);
    rec["stderr_tail"] = stderr_tail;
    bool pending = false;
    // Matched case-insensitively across the detail and the stderr tail; for example, a detail of
    // "HTTP 403" marks the sync as pending approval.
    if (is_object && platform::get_string(result, "reason") == std::string("ingest_failed")) {
      std::string detail;
      if (auto d = result.find("detail"); d != result.end())
        detail = d->is_string() ? d->get<std::string>() : platform::dump_line(*d);
      std::string hay = platform::to_lower_ascii(detail + " " + stderr_tail);
      for (const char* needle : {"403", "pending", "approv", "审批"})
        if (hay.find(needle) != std::string::npos) pending = true;
    }
    if (pending) {
      rec["core_sync_pending"] = true;
      log_line(
          log,
          "  ⏸ 核心记忆同步被**设备审批**挡住（当时本机还在待审批）。");
      log_line(log,
               "    ⇒ 批准后补传任选其一：① 再双击一次安装器直接安装（幂等）；② 跑 "
               "~/.tavro/tavro_update.py；③ 等每天 09:30 自动补传。");
    } else {
      log_line(log,
               "  ⚠️ 核心记忆同步未完成（不影响安装；可手动跑 `python -m "
               "tavro.core_sync`）");
    }
    return rec;
  } catch (const std::exception& e) {
    return failed(error_type_name(e), e.what());
  }
}

}  // namespace tavro::installer
