/*
 * Runs the installer from process start to exit code. main_entry fills any closed standard
 * descriptors, saves argv, starts a thread that turns Ctrl+C into a reported failure, and calls
 * tavro_main. tavro_main parses the arguments with a hand-written parser that accepts unambiguous
 * prefixes, then _main dispatches to key revocation, share undo, run_cli or the window frontend.
 * Any exception except a parser exit, and any interrupt, ends in _fatal. _fatal writes a redacted
 * record to the failure log, prints the failure line and, on a double-click start, shows an alert
 * through Frontends. Frame objects on a thread-local stack name the failing call path for that
 * record.
 */
#include "installer_gui/entry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <thread>

#include "installer_gui/errors.hpp"
#include "installer_gui/identity.hpp"
#include "installer_gui/install.hpp"
#include "installer_gui/self_test.hpp"
#include "installer_gui/sharing.hpp"
#include "installer_gui/value_card.hpp"
#include "platform/console.hpp"
#include "platform/hash.hpp"
#include "platform/os.hpp"
#include "platform/paths.hpp"
#include "platform/payload.hpp"
#include "platform/process.hpp"
#include "platform/text_file.hpp"
#include "platform/time.hpp"
#include "platform/utf8.hpp"
#include "tavro_keyfile/keyfile.hpp"

namespace tavro::installer {

// ---------------------------------------------------------------------------------------------
// Console, time stamps, build fingerprint

namespace {
// Ensures platform::prepare_console runs at most once per process, however many paths call _say.
bool _STDOUT_PREPARED = false;

// Where in the program a failure happened: the record's trace names these frames.
thread_local std::vector<std::string> t_frames;
// A copy of t_frames taken by the innermost Frame destroyed during exception unwinding. While it
// is empty, no failure path has been captured yet.
thread_local std::vector<std::string> t_failure_frames;
struct Frame {
  // Records how many exceptions were in flight when the frame was entered. The destructor compares
  // against this count to tell unwinding from a normal return.
  explicit Frame(std::string name) : unwinding_(std::uncaught_exceptions()) {
    t_frames.push_back(std::move(name));
  }
  ~Frame() {
    // The innermost frame left by an exception keeps the path for the failure record.
    if (std::uncaught_exceptions() > unwinding_ && t_failure_frames.empty())
      t_failure_frames = t_frames;
    // Popped in every case, so the stack keeps mirroring the live frames.
    t_frames.pop_back();
  }
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

 private:
  int unwinding_;
};
}  // namespace

// Names the exception type for the failure record. The checks run in this order, and any exception
// not matched, other std exceptions included, is named "RuntimeError".
std::string error_type_name(const std::exception& e) {
  if (dynamic_cast<const InstallError*>(&e)) return "InstallError";
  if (dynamic_cast<const ValueError*>(&e)) return "ValueError";
  if (dynamic_cast<const NotYetAvailableError*>(&e)) return "NotYetAvailable";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
  if (dynamic_cast<const std::filesystem::filesystem_error*>(&e)) return "OSError";
  return "RuntimeError";
}

// The flag is set before preparing, so a throwing prepare_console is not retried on later calls.
void _prepare_stdout() {
  if (_STDOUT_PREPARED) return;
  _STDOUT_PREPARED = true;
  platform::prepare_console();
}

// Write errors are swallowed, so printing a failure can never raise a new one.
void _say(const std::string& line) {
  _prepare_stdout();
  try {
    platform::console_write_line(stdout, line);
  } catch (...) {
  }
}

platform::LogFn console_log() {
  return [](const std::string& line) { _say(line); };
}

std::string _now() { return platform::local_stamp(); }

// Returns the first 8 hex characters of the file's SHA-256. An empty path or a digest that cannot
// be computed both give "unknown".
std::string fingerprint_of_file(const std::filesystem::path& path) {
  if (path.empty()) return "unknown";
  auto digest = platform::sha256_file(path);
  return digest ? digest->substr(0, 8) : "unknown";
}

std::string self_fingerprint() { return fingerprint_of_file(platform::executable_path()); }

std::string version_line() {
  return "安装器版本 " + self_fingerprint() + "（= 本文件的 sha256 前 8 位）";
}

// ---------------------------------------------------------------------------------------------
// Redaction

namespace {
const std::string REDACTED_TOKEN = "<REDACTED:long-token>";
const std::string REDACTED_ALL = "<REDACTED:全段>";
// A run needs at least 20 token characters to be replaced. For example, a 21-character key is
// redacted and a 19-character word is kept.
constexpr std::size_t LONG_TOKEN_MIN = 20;

// '=' and '/' count as token characters, so "--key=abc…" forms one run and is replaced whole once
// it reaches 20 characters.
bool token_char(unsigned char c) {
  return std::isalnum(c) || c == '_' || c == '-' || c == '+' || c == '/' || c == '=';
}

// Our own option names are no secrets: a message that tells the user to add
// "--i-understand-irreversible" must still say so after redaction.
bool own_option_name(std::string_view run);

// Calls on_run(start, length) for each maximal run of the long-token pattern, left to right.
template <typename F>
void for_each_long_run(const std::string& text, F on_run) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!token_char(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && token_char(static_cast<unsigned char>(text[j]))) ++j;
    // A long run that is one of our option names is kept. For example,
    // "--i-understand-irreversible" is 27 characters but survives redaction.
    if (j - i >= LONG_TOKEN_MIN && !own_option_name(std::string_view(text).substr(i, j - i)))
      on_run(i, j - i);
    i = j;
  }
}
}  // namespace

// True when the text holds no run that would be redacted.
bool _redact_ok(const std::string& text) {
  bool found = false;
  for_each_long_run(text, [&](std::size_t, std::size_t) { found = true; });
  return !found;
}

// Copies the text between runs and puts REDACTED_TOKEN in place of each run. As a last check, if
// any long run still remains, the whole text becomes REDACTED_ALL.
std::string _redact(const std::string& text) {
  std::string out;
  std::size_t last = 0;
  for_each_long_run(text, [&](std::size_t start, std::size_t len) {
    out.append(text, last, start - last);
    out += REDACTED_TOKEN;
    last = start + len;
  });
  out.append(text, last, std::string::npos);
  return _redact_ok(out) ? out : REDACTED_ALL;
}

// ---------------------------------------------------------------------------------------------
// Option parser. Hand-written because no packaged C++ parser offers the unambiguous-prefix rule.

namespace {

// flag takes no value, value takes any string, and choice must be one of JOIN_SCOPES.
enum class Kind { flag, value, choice };

struct OptionDef {
  const char* name;  // without leading dashes
  Kind kind;
  const char* metavar;  // nullptr: the name upper-cased
  const char* help;
};

// The table's order is the order of the usage line and the help, and of the candidates listed in
// an ambiguity error.
const std::vector<OptionDef>& option_table() {
  static const std::vector<OptionDef> table = {
      {"cli", Kind::flag, nullptr, "无人值守模式（不弹窗）"},
      {"home", Kind::value, nullptr, "目标用户目录（测试用；默认取真实主目录）"},
      {"agents", Kind::value, nullptr, "逗号分隔：workbuddy,codex,harness"},
      {"key", Kind::value, nullptr, "团队 Key（默认按三层查找读取：argv → env → Key 文件）"},
      {"invite", Kind::value, nullptr,
       "内置邀请码（默认读 exe 同目录的 tavro_invite.txt）。**一次性券**：只在本机首次登记实例"
       "时消费，重装不重复消费。"},
      {"subject", Kind::value, nullptr,
       "主体名（谁在调用，如 workbuddy-pc）—— 服务端据此反查成员表；须与该 org 已登记的主体名"
       "**逐字一致**。默认取环境变量 TAVRO_SUBJECT；都不给 ⇒ 不写该键（接入侧不发主体头，行为"
       "与老版一致）"},
      {"device-name", Kind::value, nullptr,
       "设备名（后台台账显示的人可读名字，如：办公室-台式机）。默认取环境变量 "
       "TAVRO_DISPLAY_NAME，再默认取本机主机名。"},
      {"owner-note", Kind::value, nullptr,
       "审批说明（033 装机审批制）：给管理员看的「谁在用 / 用途」，如「财务部张三的笔记本」。"
       "审批制开启时管理员据此判断批不批。"},
      {"python", Kind::value, nullptr, "指定要装包的 Python"},
      {"wheels", Kind::value, nullptr, "离线 wheel 目录"},
      {"no-packages", Kind::flag, nullptr, "只写配置，不装包（测试用）"},
      {"no-card", Kind::flag, nullptr, "不生成首屏价值卡"},
      {"list", Kind::flag, nullptr, "只列检测结果"},
      {"uninstall", Kind::flag, nullptr, "卸载接线（可回退）"},
      {"remove-packages", Kind::flag, nullptr, "卸载时连包一起卸"},
      {"check-status", Kind::flag, nullptr,
       "只读：检查本机各 Agent 的接入/审批状态（M1-10，不装不改）"},
      {"self-test", Kind::flag, nullptr,
       "只读：按各 Agent 写好的配置真实启动一次记忆服务，检查握手、工具和 Key 是否被服务接受"
       "（不装不改）"},
      {"remember-key", Kind::flag, nullptr, "把 Key 记住到本机（装第二台时不用再贴）"},
      {"join-scope", Kind::choice, nullptr,
       "接入方式：join（加入，默认）/ join_with_history（加入并上交，默认不选）/ local_only（仅"
       "本机，不连云端）"},
      {"no-import-history", Kind::flag, nullptr,
       "不导入本机 Agent 历史记忆（默认导入到本机记忆库）"},
      {"skip-autoupdate", Kind::flag, nullptr,
       "不注册每日自动更新计划任务（构建自检/特殊场景用；正常安装默认注册 tavro-autoupdate）"},
      {"i-understand-irreversible", Kind::flag, nullptr,
       "「加入并上交」的显式确认：批量导入共享池，撤回后新成员看不到但已看过的人无法收回。CLI "
       "无人值守必须带此旗标（防静默批量）"},
      {"undo-share", Kind::value, "SOURCE_ID",
       "撤回一次上交批次（按 source_id 调服务端回滚，tombstone 防复活）"},
      {"revoke-key", Kind::value, "REF",
       "作废旧 Key：ref 用 key_id（8 位 hex，取自账号中心 Key 列表）或明文前缀（撞号时服务端会"
       "回吐候选 key_id）"},
      {"org-id", Kind::value, "ORG_ID", "--revoke-key 配套：目标组织 ID"},
      {"session", Kind::value, "TOKEN",
       "--revoke-key 配套：账号会话凭据（也可设 TAVRO_SESSION）；该端点不接受 API Key"},
  };
  return table;
}

// Accepts the name with or without two leading dashes. Only whole names count, not prefixes.
bool own_option_name(std::string_view run) {
  if (run.substr(0, 2) == "--") run.remove_prefix(2);
  for (const auto& o : option_table())
    if (run == o.name) return true;
  return false;
}

// Options whose value is a secret: the failure record never shows it.
const std::vector<std::string> SECRET_OPTIONS = {"key", "invite", "session"};

const char* PROG = "tavro-installer";
const char* DESCRIPTION = "Tavro 一键安装器（多 Agent）";

std::string choices_text(const char* sep) {
  std::string s;
  for (std::size_t i = 0; i < JOIN_SCOPES.size(); ++i) s += (i ? sep : "") + JOIN_SCOPES[i];
  return s;
}

// Builds the placeholder shown after an option. For example, "device-name" becomes "DEVICE_NAME",
// and a choice option shows its allowed values in braces.
std::string metavar_of(const OptionDef& o) {
  if (o.kind == Kind::choice) return "{" + choices_text(",") + "}";
  if (o.metavar) return o.metavar;
  std::string m = o.name;
  for (char& c : m) c = c == '-' ? '_' : static_cast<char>(std::toupper(c));
  return m;
}

std::string usage_text() {
  std::string u = std::string("用法：") + PROG + " [-h]";
  for (const auto& o : option_table()) {
    u += std::string(" [--") + o.name;
    if (o.kind != Kind::flag) u += " " + metavar_of(o);
    u += "]";
  }
  return u + "\n";
}

// The help column starts at character 24, counted in UTF-8 characters. "
// --i-understand-irreversible" is 29 characters long, so its help text moves to the next line,
// indented 24 spaces.
std::string help_text() {
  std::string h = usage_text() + "\n" + DESCRIPTION + "\n\n选项：\n";
  auto row = [&](const std::string& left, const std::string& help) {
    std::string l = "  " + left;
    if (platform::utf8_length(l) >= 24)
      h += l + "\n" + std::string(24, ' ') + help + "\n";
    else
      h += platform::utf8_ljust(l, 24) + help + "\n";
  };
  row("-h, --help", "显示本帮助并退出");
  for (const auto& o : option_table()) {
    std::string left = std::string("--") + o.name;
    if (o.kind != Kind::flag) left += " " + metavar_of(o);
    row(left, o.help);
  }
  return h;
}

// The parser's own exits: help (0, standard output) and usage errors (2, standard error).
struct ParserExit {
  int code;
  std::string text;
};

// Never returns: it throws, and tavro_main catches the ParserExit, prints the text to standard
// error and returns 2.
[[noreturn]] void usage_error(const std::string& message) {
  throw ParserExit{2, usage_text() + PROG + ": 错误：" + message + "\n"};
}

// An argument that is an option, not a value (argparse's rule: "-x" but not "-5").
bool looks_like_option(const std::string& a) {
  // A lone "-" and strings such as "-5" or "-.5" are values, not options.
  if (a.size() < 2 || a[0] != '-') return false;
  return !(std::isdigit(static_cast<unsigned char>(a[1])) || a[1] == '.');
}

// Flags ignore the value. Repeating an option overwrites the earlier value, so the last one wins.
void assign(Args& a, const OptionDef& o, const std::string& value) {
  const std::string n = o.name;
  auto set = [&](std::optional<std::string>& field) { field = value; };
  if (n == "cli")
    a.cli = true;
  else if (n == "home")
    set(a.home);
  else if (n == "agents")
    set(a.agents);
  else if (n == "key")
    set(a.key);
  else if (n == "invite")
    set(a.invite);
  else if (n == "subject")
    set(a.subject);
  else if (n == "device-name")
    set(a.device_name);
  else if (n == "owner-note")
    set(a.owner_note);
  else if (n == "python")
    set(a.python);
  else if (n == "wheels")
    set(a.wheels);
  else if (n == "no-packages")
    a.no_packages = true;
  else if (n == "no-card")
    a.no_card = true;
  else if (n == "list")
    a.list = true;
  else if (n == "uninstall")
    a.uninstall = true;
  else if (n == "remove-packages")
    a.remove_packages = true;
  else if (n == "check-status")
    a.check_status = true;
  else if (n == "self-test")
    a.self_test = true;
  else if (n == "remember-key")
    a.remember_key = true;
  else if (n == "join-scope")
    a.join_scope = value;
  else if (n == "no-import-history")
    a.no_import_history = true;
  else if (n == "skip-autoupdate")
    a.skip_autoupdate = true;
  else if (n == "i-understand-irreversible")
    a.i_understand_irreversible = true;
  else if (n == "undo-share")
    set(a.undo_share);
  else if (n == "revoke-key")
    set(a.revoke_key);
  else if (n == "org-id")
    set(a.org_id);
  else if (n == "session")
    set(a.session);
}

}  // namespace

// Two passes, as the standard parser does: every argument is first classified (an ambiguous
// prefix is an error at once), then options are consumed left to right. Help ends parsing as
// soon as it is met; unknown options and stray values are collected and reported at the end,
// so "--bogus --help" still shows the help. After a lone "--" nothing is an option.
Args parse_args(const std::vector<std::string>& argv) {
  struct Item {
    bool option = false;
    const OptionDef* def = nullptr;  // nullptr for help or an unknown option
    bool help = false;
    std::optional<std::string> inline_value;
  };
  std::vector<Item> items(argv.size());
  bool options_ended = false;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    Item& it = items[i];
    // Arguments after "--" stay unclassified. Like the "--" itself, they reach the extras and are
    // reported as unrecognised unless a value option consumes them.
    if (options_ended) continue;
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    // Plain arguments are left unclassified here. The second pass decides whether a preceding
    // value option takes them.
    if (!looks_like_option(arg)) continue;
    it.option = true;
    if (arg == "-h") {
      it.help = true;
      continue;
    }
    // A short option other than -h is marked as an option with no definition, so it ends up as
    // unrecognised.
    if (arg.rfind("--", 0) != 0) continue;  // an unknown short option
    std::string body = arg.substr(2);
    // "--agents=codex" splits into the body "agents" and the inline value "codex". "--agents="
    // gives an empty inline value, which still counts as a value.
    if (auto eq = body.find('='); eq != std::string::npos) {
      it.inline_value = body.substr(eq + 1);
      body = body.substr(0, eq);
    }
    // Help takes part in prefix matching like every other option.
    std::vector<const OptionDef*> hits;
    bool help_hit = false;
    bool exact = false;
    if (body == "help") {
      help_hit = exact = true;
    } else {
      for (const auto& o : option_table()) {
        if (body == o.name) {
          hits = {&o};
          exact = true;
          break;
        }
        // For example, "--re" collects remember-key, remove-packages and revoke-key, which is
        // ambiguous.
        if (!body.empty() && std::string_view(o.name).substr(0, body.size()) == body)
          hits.push_back(&o);
      }
      // "--h" also prefixes "help". Together with "home" that makes two matches, so the error
      // lists "--help, --home".
      if (!exact && !body.empty() && std::string_view("help").substr(0, body.size()) == body)
        help_hit = true;
    }
    // Help counts as a candidate unless an option name matched exactly.
    std::size_t matches = hits.size() + (help_hit && !(exact && !hits.empty()) ? 1 : 0);
    // Reached only when the body is exactly "help".
    if (exact && help_hit) {
      it.help = true;
    } else if (matches > 1) {
      std::string list;
      if (help_hit) list = "--help";
      for (const auto* o : hits) list += (list.empty() ? "--" : ", --") + std::string(o->name);
      usage_error("选项 --" + body + " 有歧义，可能是：" + list);
    } else if (help_hit) {
      it.help = true;
    } else if (hits.size() == 1) {
      // A unique prefix selects its option, for example "--ho" selects home. With no hit, def
      // stays null and the argument is later reported as unrecognised.
      it.def = hits[0];
    }
  }

  Args a;
  std::vector<std::string> extras;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const Item& it = items[i];
    if (!it.option) {
      extras.push_back(argv[i]);
      continue;
    }
    // Help takes effect where it stands, left to right. An error from an earlier option, such as a
    // missing value, is raised first.
    if (it.help) {
      if (it.inline_value) usage_error("参数 -h/--help：不接受值（" + *it.inline_value + "）");
      throw ParserExit{0, help_text()};
    }
    if (!it.def) {
      extras.push_back(argv[i]);
      continue;
    }
    const OptionDef& o = *it.def;
    const std::string display = std::string("--") + o.name;
    if (o.kind == Kind::flag) {
      if (it.inline_value) usage_error("参数 " + display + "：不接受值（" + *it.inline_value + "）");
      assign(a, o, "");
      continue;
    }
    std::string value;
    if (it.inline_value) {
      value = *it.inline_value;
    } else if (i + 1 < argv.size() && !items[i + 1].option && argv[i + 1] != "--") {
      value = argv[++i];
    } else {
      usage_error("参数 " + display + "：需要一个值");
    }
    if (o.kind == Kind::choice &&
        std::find(JOIN_SCOPES.begin(), JOIN_SCOPES.end(), value) == JOIN_SCOPES.end()) {
      std::string quoted;
      for (const auto& c : JOIN_SCOPES) quoted += (quoted.empty() ? "'" : ", '") + c + "'";
      usage_error("参数 " + display + "：无效的选择：'" + value + "'（可选：" + quoted + "）");
    }
    assign(a, o, value);
  }
  // All unrecognised arguments are reported together in one error.
  if (!extras.empty()) {
    std::string rest;
    for (const auto& e : extras) rest += (rest.empty() ? "" : " ") + e;
    usage_error("无法识别的参数：" + rest);
  }
  return a;
}

std::string parser_help_text() { return help_text(); }

// The argument line of the failure record: secret option values hidden whole, then every
// argument through the long-token net.
std::string redacted_argv_line(const std::vector<std::string>& argv) {
  // A prefix is treated as secret because the parser accepts unambiguous prefixes: "--ke SECRET"
  // hides SECRET.
  auto is_secret_option = [](const std::string& name) {
    if (name.size() < 1) return false;
    for (const auto& s : SECRET_OPTIONS)
      if (s.rfind(name, 0) == 0) return true;  // the name, or any prefix that may stand for it
    return false;
  };
  std::string line;
  bool hide_next = false;
  for (const auto& arg : argv) {
    std::string shown;
    if (hide_next) {
      shown = REDACTED_TOKEN;
      hide_next = false;
    } else if (arg.rfind("--", 0) == 0 && arg.size() > 2) {
      std::string body = arg.substr(2);
      auto eq = body.find('=');
      std::string name = body.substr(0, eq);
      if (is_secret_option(name)) {
        if (eq == std::string::npos)
          hide_next = true, shown = _redact(arg);
        else
          shown = _redact("--" + name) + "=" + REDACTED_TOKEN;
      } else {
        shown = _redact(arg);
      }
    } else {
      // Short options and plain values pass only through the long-token net.
      shown = _redact(arg);
    }
    line += (line.empty() ? "" : " ") + shown;
  }
  return line;
}

// ---------------------------------------------------------------------------------------------
// Failure reporting

std::filesystem::path _failure_log_path() { return default_tavro_home() / "install_failure.log"; }

namespace {
// Whether standard output was missing when the process started, before the empty slots were
// filled with the null device.
bool g_stdout_missing_at_start = false;
}  // namespace

// A start with no arguments beyond the program name and no usable standard output is treated as a
// double-click, and only such starts get an alert.
bool _is_double_click(const std::vector<std::string>& argv_list) {
  return argv_list.size() <= 1 &&
         (g_stdout_missing_at_start || !platform::stream_available(stdout));
}

void _alert_gui(const Frontends& ui, const std::string& failure_line,
                const std::optional<std::filesystem::path>& log_path) {
  try {
    std::string text = failure_line + (log_path ? "\n\n详情已写入：\n" + log_path->string()
                                                : std::string("\n\n（日志写入失败）"));
    // Test seam for runs of the built program: record the alert instead of showing it.
    std::string capture = platform::env_or_empty("TAVRO_TEST_ALERT_FILE");
    // When TAVRO_TEST_ALERT_FILE is set, the alert text is appended there and nothing is shown.
    if (!capture.empty()) {
      platform::append_file(capture, "Tavro 安装器执行失败\n" + text + "\n");
      return;
    }
    // A frontend without an alert function shows nothing.
    if (!ui.alert) return;
    ui.alert("Tavro 安装器执行失败", text);
  } catch (...) {
  }
}

namespace {
struct Failure {
  std::string type;
  std::string message;
  std::vector<std::string> frames;
};

// Lists the frames outermost first, then the type and message.
std::string trace_text(const Failure& f) {
  std::string t = "调用位置（由外到内）：\n";
  for (const auto& fr : f.frames) t += "  " + fr + "\n";
  return t + f.type + ": " + f.message + "\n";
}
}  // namespace

// Every step is guarded, so a failure while reporting never escapes, and the result is always 1.
// The failure line is redacted once and reused for the record, the console and the alert.
int _fatal(const Failure& failure, const std::vector<std::string>& argv_list, const Frontends& ui) {
  std::string failure_line = _redact(failure.type + ": " + failure.message);
  std::optional<std::filesystem::path> log_path;
  try {
    // The record holds a separator with a local time stamp, the redacted argument line, the
    // failure line and the redacted trace.
    std::string record = "\n--- " + _now() + " ---\n" + "argv: " + redacted_argv_line(argv_list) +
                         "\n" + failure_line + "\n" + _redact(trace_text(failure)) + "\n";
    std::filesystem::path path = _failure_log_path();
    platform::WriteOptions opts;
    opts.follow_symlinks = false;
    // log_path is set only when the append reports success. Otherwise the console and the alert
    // say the log could not be written.
    if (platform::append_file(path, record, opts).ok) log_path = path;
  } catch (...) {
  }
  _say("\n❌ 安装器执行失败：" + failure_line);
  if (log_path)
    _say("   详情已写入：" + log_path->string());
  else
    _say("   （日志写入失败，请检查目录权限）");
  try {
    // The alert goes only to double-click starts; a console start already sees the printed lines.
    if (_is_double_click(argv_list)) _alert_gui(ui, failure_line, log_path);
  } catch (...) {
  }
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Dispatch and the command-line frame

namespace {
// Every piece between commas, as written.
std::vector<std::string> split_commas(const std::string& text) {
  // For example, "a,,b" gives three pieces with an empty middle one, and "" gives one empty piece.
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(',', start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}
}  // namespace

// An absent or empty value means all three agents. Pieces are trimmed and empty ones dropped, so "
// codex, ,harness" gives codex and harness.
std::vector<std::string> split_agents(const std::optional<std::string>& agents) {
  std::vector<std::string> out;
  for (const auto& piece : split_commas(agents && !agents->empty() ? *agents
                                                                   : "workbuddy,codex,harness")) {
    std::string item = platform::trim(piece);
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

namespace {
// `--agents` of the uninstall: split at ",", nothing trimmed, nothing dropped.
std::vector<std::string> split_agents_raw(const std::optional<std::string>& agents) {
  // For example, "codex, harness" gives "codex" and " harness", with the leading space kept.
  if (!agents || agents->empty()) return {};
  return split_commas(*agents);
}

// Logs the whole result as pretty JSON, then the subject and device name lines, with a placeholder
// wherever a value is missing or empty.
void print_install_summary(const platform::Json& result, const platform::LogFn& log) {
  auto text = [&](const char* name) { return platform::get_string(result, name).value_or(""); };
  log(platform::dump_pretty(result, false));
  log("");
  log("==== 使用人（P0-1）====");
  std::string subject = text("subject"), source = text("subject_source");
  log("  主体 = " + (subject.empty() ? std::string("（未声明 —— 审批制对本机不生效）") : subject));
  log("  来源 = " + (source.empty() ? std::string("（无：既没指定、也没能自动识别）") : source));
  std::string name = text("display_name"), name_source = text("display_name_source");
  log("  设备名 = " + (name.empty() ? std::string("（未申报 —— 后台只显示设备指纹）") : name) +
      "（来源：" + (name_source.empty() ? std::string("无") : name_source) + "）");
}
}  // namespace

// The order of the checks decides which command wins when several are given: remember-key, then
// check-status, self-test, list, uninstall, and finally install.
int run_cli(const Args& args) {
  Frame frame("run_cli");
  Targets targets = make_targets(args.home);
  // A sandboxed run unpacks its embedded data inside the sandbox too.
  if (args.home && !args.home->empty()) platform::set_cache_home(targets.home);
  platform::LogFn log = console_log();
  log(version_line());

  if (args.remember_key) {
    // The lock is held until remember_key_cli returns.
    RunLock lock(targets);
    return keyfile::remember_key_cli(args.key, targets.tavro_home(), log);
  }
  if (args.check_status) return check_status_cli(targets, args.key, log);
  if (args.self_test) return self_test_cli(targets, log);
  if (args.list) {
    for (const auto& line : list_lines(detect_agents(targets))) log(line);
    return 0;
  }
  if (args.uninstall) {
    UninstallOptions u;
    u.agents = split_agents_raw(args.agents);
    u.remove_packages = args.remove_packages;
    // An uninstall always asks to remove the autoupdate task as well.
    u.remove_autoupdate = true;
    u.log = log;
    uninstall(targets, u);
    return 0;
  }

  InstallOptions o;
  o.py = args.python;
  o.key = args.key;
  // --wheels wins. Otherwise a delivered file uses its bundled wheels, and without either
  // wheel_dir stays unset.
  if (args.wheels && !args.wheels->empty())
    o.wheel_dir = platform::expand_user(*args.wheels);
  else if (platform::payload_info())  // a delivered file installs from the wheels it carries
    o.wheel_dir = platform::resource_dir() / "wheels";
  o.with_packages = !args.no_packages;
  o.subject = args.subject;
  o.display_name = args.device_name;
  o.owner_note = args.owner_note;
  o.invite_code = args.invite;
  o.join_scope = args.join_scope;
  o.import_history = !args.no_import_history;
  o.i_understand_irreversible = args.i_understand_irreversible;
  o.enable_autoupdate = !args.skip_autoupdate;
  o.detect = true;
  o.log = log;
  platform::Json result = install(targets, split_agents(args.agents), o);
  print_install_summary(result, log);
  // check_status is passed as a callback for print_value_card to call with the targets.
  if (!args.no_card)
    print_value_card(targets, result, log, [](const Targets& t) { return check_status(t); });
  return 0;
}

int _main(const std::vector<std::string>& arguments, const Frontends& ui) {
  Frame frame("_main");
  // A delivered file cut short fails here, whatever the command, before it acts on anything.
  platform::check_own_payload();
  Args args = parse_args(arguments);
  // This is checked before anything acts, and it exits with 2, the same code as a usage error.
  if (args.remember_key && args.check_status) {
    _say("错误：--remember-key 会写本机 Key 文件，--check-status 承诺只读，二者不能同时使用。");
    return 2;
  }
  // Revocation and undo run before the command-line and window split, so they need no --cli. An
  // empty value falls through to the later checks.
  if (args.revoke_key && !args.revoke_key->empty()) {
    std::string session = args.session ? *args.session : platform::env_or_empty("TAVRO_SESSION");
    platform::Json r = revoke_org_key(args.org_id.value_or(""), *args.revoke_key, session);
    _say(format_revoke_result(r, *args.revoke_key));
    // Exits 0 only when the result's "ok" is exactly true.
    return platform::get_bool(r, "ok") == true ? 0 : 1;
  }
  if (args.undo_share && !args.undo_share->empty()) {
    Frame undo("undo_share");
    std::string key = keyfile::load_team_key(args.key).first;
    undo_shared_source(*args.undo_share, key, console_log());
    return 0;
  }
  // Any of these options selects the command line; with none of them the window runs.
  if (args.cli || (args.home && !args.home->empty()) || args.list || args.uninstall ||
      args.remember_key || args.check_status || args.self_test)
    return run_cli(args);
  Frame window("window");
  // A build without a window throws here, so the start ends in _fatal with exit code 1.
  if (!ui.run_window) throw InstallError("此版本未包含图形界面，请使用 --cli 等命令行选项运行。");
  ui.run_window(args);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Start

namespace {
// Written by the signal handler and read by the watcher thread.
int g_interrupt_pipe[2] = {-1, -1};
const Frontends* g_ui = nullptr;
// main_entry sets g_ui and g_argv_list before starting the watcher, so an interrupt report has
// both.
std::vector<std::string> g_argv_list;

// Only writes one byte, since write is async-signal-safe and the report itself is not.
void on_interrupt(int) {
  char c = 1;
  if (g_interrupt_pipe[1] >= 0) (void)!::write(g_interrupt_pipe[1], &c, 1);
}

// Ctrl+C is a failure like any other: reported and recorded, exit code 1, never a silent death.
// The handler only wakes this thread; the report runs here, outside the signal context.
void watch_interrupts() {
  // If the pipe cannot be created, no handler is installed and SIGINT keeps its default action.
  if (::pipe(g_interrupt_pipe) != 0) return;
  ::fcntl(g_interrupt_pipe[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(g_interrupt_pipe[1], F_SETFD, FD_CLOEXEC);
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  std::thread([] {
    char c;
    // Blocks until the handler writes; a read interrupted by a signal is retried.
    while (::read(g_interrupt_pipe[0], &c, 1) < 0 && errno == EINTR) {
    }
    // Running children are stopped before the report. _exit then ends the process without running
    // destructors while the main thread may still be working.
    platform::kill_running_children();
    Failure f{"KeyboardInterrupt", "用户中断了安装（Ctrl+C）", {"main", "interrupt"}};
    int code = _fatal(f, g_argv_list, g_ui ? *g_ui : Frontends{});
    std::fflush(nullptr);
    ::_exit(code);
  }).detach();
}
}  // namespace

int tavro_main(const std::optional<std::vector<std::string>>& args, const Frontends& ui) {
  _prepare_stdout();
  // The record's argument line: the explicit list as given, else the process's own vector.
  std::vector<std::string> argv_list = args ? *args : g_argv_list;
  std::vector<std::string> arguments =
      args ? *args
           : std::vector<std::string>(argv_list.empty() ? argv_list.begin() : argv_list.begin() + 1,
                                      argv_list.end());
  // Cleared so that a path captured in an earlier call on this thread is not attached to this one.
  t_failure_frames.clear();
  try {
    Frame frame("main");
    return _main(arguments, ui);
  } catch (const ParserExit& e) {
    // Help goes to standard output with code 0, and usage errors to standard error with code 2.
    std::FILE* stream = e.code == 0 ? stdout : stderr;
    std::string text = e.text;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    platform::console_write_line(stream, text);
    return e.code;
  } catch (const std::exception& e) {
    // t_failure_frames holds the innermost path captured while the exception unwound.
    return _fatal(Failure{error_type_name(e), e.what(), t_failure_frames}, argv_list, ui);
  } catch (...) {
    return _fatal(Failure{"UnknownError", "", t_failure_frames}, argv_list, ui);
  }
}

namespace {
// A windowed start may have no standard streams at all. Left empty, the next descriptors we
// open (the interrupt pipe, a log file, a child's pipes) would take those numbers and receive
// console output. Fill each empty slot with the null device, once the console state is known.
void fill_closed_standard_streams() {
  // Recorded before the slots are filled, because afterwards standard output would look available.
  g_stdout_missing_at_start = !platform::stream_available(stdout);
  for (int fd = 0; fd <= 2; ++fd) {
    // Only descriptors that are actually closed, reported as EBADF, are filled.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open returns the lowest free descriptor, which is fd itself once the lower slots are filled,
    // so dup2 is rarely needed.
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) return;
    if (null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
}
}  // namespace

// The order matters. The standard slots are filled before any other descriptor is opened, and argv
// and g_ui are saved before the watcher starts, so an early Ctrl+C can still report.
int main_entry(int argc, char** argv, const Frontends& ui) {
  fill_closed_standard_streams();
  g_argv_list.assign(argv, argv + argc);
  // The claim code is read from the name the user started, not from the resolved file.
  set_program_path(argc > 0 && argv[0] ? argv[0] : "");
  g_ui = &ui;
  watch_interrupts();
  return tavro_main(std::nullopt, ui);
}

}  // namespace tavro::installer
