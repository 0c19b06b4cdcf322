/*
 * Starts each wired MCP server exactly as its host file describes it (command, arguments,
 * environment), writes a scripted JSON-RPC exchange to its stdin, and grades the replies it
 * printed; the Harness snippet is instead run through an embedded Python checker. self_test
 * launches every check on its own thread with std::async and collects the verdicts in launch
 * order, and self_test_cli prints them and turns them into an exit code. Each child runs in a
 * fresh empty temporary folder with this process's TAVRO_* variables removed, so only the host's
 * own configuration decides the outcome.
 */
#include "installer_gui/self_test.hpp"

#include <stdlib.h>

#include <future>
#include <map>
#include <optional>

#include "installer_gui/identity.hpp"
#include "installer_gui/packages.hpp"
#include "installer_gui/service_client.hpp"
#include "installer_gui/wiring.hpp"
#include "platform/json.hpp"
#include "platform/os.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"
#include "tavro_keyfile/keyfile.hpp"

// The POSIX process environment, walked by host_env to find which TAVRO_* names must be removed
// for the child.
extern char** environ;

namespace tavro::installer {

using platform::Json;

namespace {

// The tools a tools/list reply must name. Any name left after erasing the reported ones counts as
// missing, and the message lists them in this order.
const std::vector<std::string> MEMORY_TOOLS = {"memory_write", "memory_recall", "memory_import",
                                               "memory_health"};

// A fresh empty folder: the server must not depend on (or import from) where it was started.
struct NeutralDir {
  // Stays empty when mkdtemp fails, and the destructor then removes nothing.
  fs::path path;
  NeutralDir() {
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable buffer;
    // std::string::data() gives one.
    std::string tmpl = (fs::temp_directory_path() / "tavro-selftest-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path = tmpl;
  }
  ~NeutralDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing, and it removes whatever the
    // server wrote into the folder.
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// The host's environment: ours without any TAVRO_* variable, then the entry's own.
std::vector<std::pair<std::string, std::optional<std::string>>> host_env(const EnvMap& entry) {
  // Each TAVRO_* name of this process gets a pair with no value, which the comment above defines
  // as removal. The host entry's pairs are appended after them, so a TAVRO_API_KEY set in the host
  // file is the one the child sees.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  for (char** e = environ; e && *e; ++e) {
    std::string var = *e;
    // With no '=', eq is npos and substr keeps the whole string as the name.
    auto eq = var.find('=');
    std::string name = var.substr(0, eq);
    // rfind with position 0 is a starts-with test.
    if (name.rfind("TAVRO_", 0) == 0) env.emplace_back(name, std::nullopt);
  }
  for (const auto& [k, v] : entry) env.emplace_back(k, v);
  return env;
}

// Proxy variables in effect for a child, with any user:password taken out of the URL.
std::string proxies_in_effect() {
  std::string out;
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY",
                           "all_proxy", "NO_PROXY", "no_proxy"}) {
    std::string v = platform::env_or_empty(name);
    if (v.empty()) continue;
    auto scheme = v.find("://");
    auto at = v.find('@', scheme == std::string::npos ? 0 : scheme + 3);
    if (at != std::string::npos)
      v = v.substr(0, scheme == std::string::npos ? 0 : scheme + 3) + "…@" + v.substr(at + 1);
    // Names and values are joined with a full-width comma so the list reads as one clause of the
    // message.
    out += (out.empty() ? "" : "，") + std::string(name) + "=" + v;
  }
  return out.empty() ? "未设置代理变量" : out;
}

std::string last_line(const std::string& text) {
  // Capped at 160 characters; utf8_truncate does not cut a multi-byte character in half.
  return platform::utf8_truncate(_last_line(text), 160);
}

// The server writes one JSON-RPC message per stdout line. Unparsable or non-object lines (log
// noise) are skipped, messages without an integer id are ignored, and a repeated id keeps the
// later reply.
std::map<long long, Json> responses_by_id(const std::string& out) {
  std::map<long long, Json> by_id;
  for (const std::string& line : _split_lines(out)) {
    auto parsed = platform::parse_json(platform::trim(line));
    if (!parsed.ok() || !parsed.value->is_object()) continue;
    if (auto id = platform::get_int(*parsed.value, "id")) by_id[*id] = *parsed.value;
  }
  return by_id;
}

struct Verdict {
  bool ok = false;
  std::string text;
};

// Every failure text has the form "what —— fix", which the ❌ line shows unchanged.
Verdict fail(const std::string& what, const std::string& fix) { return {false, what + " —— " + fix}; }

std::string reinstall_command(const std::string& python) {
  // Uses the interpreter path taken from the host file, so the user can paste the command as it
  // stands.
  return "重新安装运行包：" + python + " -m pip install --force-reinstall tavro-mcp tavro（或重新运行本安装器）";
}

// What the health answer says, measured against the key written in the same file.
Verdict judge_health(const Json& report, const std::string& written_key, const std::string& base) {
  // The fingerprint is computed here from the key in the host file and compared with the one the
  // server reports. Checks run in order (key loaded, same fingerprint, service answers, key
  // accepted), and the first failure decides the verdict.
  const std::string want_fp = keyfile::key_fingerprint(written_key);
  // Comparing the optional with true makes a missing or non-boolean field a failure as well.
  if (platform::get_bool(report, "key_loaded") != true)
    return fail("服务启动了，但没有读到团队 Key", "重新运行本安装器写好配置");
  std::string got_fp = platform::get_string(report, "key_fingerprint").value_or("");
  if (got_fp != want_fp)
    return fail("服务读到的 Key（指纹 " + got_fp + "）与配置里写的（指纹 " + want_fp + "）不同",
                "检查是否有别的 TAVRO_API_KEY 覆盖了配置，然后重新运行本安装器");
  // member_or_null gives null when "service" is absent, so the "answers" test below fails instead
  // of throwing.
  const Json& service = platform::member_or_null(report, "service");
  if (platform::get_bool(service, "answers") != true)
    return fail("连不上记忆服务 " + base + "（" + proxies_in_effect() + "）",
                "检查网络、防火墙和上面的代理设置后重试");
  // Only an explicit false counts as rejection; a missing or null key_accepted falls through to
  // success.
  if (platform::member_or_null(report, "key_accepted") == Json(false))
    return fail("记忆服务拒绝了这把 Key（指纹 " + want_fp + "，HTTP 401）",
                "Key 可能已被作废：向组织管理员要一把新的 Key，再运行本安装器 --key 新 Key");
  return {true, "服务能启动，工具齐全，Key（指纹 " + want_fp + "）已被 " + base + " 接受"};
}

Verdict check_mcp_entry(const ServerEntry& entry) {
  // Trimmed, and empty when the host file sets no key; it is used for the fingerprint comparison
  // and to scrub stderr.
  const std::string key = platform::trim(entry.env.count("TAVRO_API_KEY")
                                             ? entry.env.at("TAVRO_API_KEY")
                                             : std::string());
  // Only used in messages; it falls back to the built-in default when the host file sets none.
  const std::string base = entry.env.count("TAVRO_BASE_URL") ? entry.env.at("TAVRO_BASE_URL")
                                                             : DEFAULT_BASE_URL;
  NeutralDir cwd;
  platform::ProcessSpec spec;
  spec.argv.push_back(entry.command);
  spec.argv.insert(spec.argv.end(), entry.args.begin(), entry.args.end());
  spec.cwd = cwd.path;
  spec.env = host_env(entry.env);
  // After this many seconds the child is ended, which the timed-out messages below report.
  spec.timeout = SELF_TEST_TIMEOUT;
  // Requests carry ids 1 to 3, and responses_by_id later matches each reply by that id. The
  // initialized notification in between has no id, so no reply to it is expected.
  Json init = {{"jsonrpc", "2.0"},
               {"id", 1},
               {"method", "initialize"},
               {"params",
                {{"protocolVersion", "2025-03-26"},
                 {"capabilities", Json::object()},
                 {"clientInfo", {{"name", "tavro-self-test"}, {"version", RUNTIME_VERSION}}}}}};
  Json initialized = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
  Json list = {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}};
  Json health = {{"jsonrpc", "2.0"},
                 {"id", 3},
                 {"method", "tools/call"},
                 {"params", {{"name", "memory_health"}, {"arguments", Json::object()}}}};
  // All four messages go in as newline-separated lines written at once, the way a host speaks over
  // stdio.
  spec.input = platform::dump_line(init) + "\n" + platform::dump_line(initialized) + "\n" +
               platform::dump_line(list) + "\n" + platform::dump_line(health) + "\n";
  platform::ProcessResult r = platform::run_process(spec);

  // The command could not be started at all, for example a path that no longer exists.
  if (r.status == platform::ProcessStatus::start_failed)
    return fail("解释器不存在或无法启动：" + entry.command + "（" + r.error_kind + "）",
                "重新运行本安装器（会重新选好 Python 并写入配置）");
  auto by_id = responses_by_id(r.out);
  // The key is scrubbed from the stderr tail before it can reach any message.
  const std::string err_tail = scrub_text(last_line(r.err), {key});
  // With no reply to id 1 the handshake never finished. The cause is narrowed in order: time-out,
  // then a Python import error ("No module named" is ModuleNotFoundError's text), else an early
  // exit with its code.
  if (!by_id.count(1)) {
    if (r.status == platform::ProcessStatus::timed_out)
      return fail("服务进程 " + std::to_string(SELF_TEST_TIMEOUT.count()) +
                      " 秒内没有完成 MCP 握手（已结束该进程）",
                  "重新运行本安装器；仍不行请把这一行发给管理员");
    if (r.err.find("No module named") != std::string::npos)
      return fail("运行包导入不了（" + err_tail + "）", reinstall_command(entry.command));
    return fail("服务进程启动后就退出了（退出码 " + std::to_string(r.exit_code) +
                    (err_tail.empty() ? "" : "：" + err_tail) + "）",
                reinstall_command(entry.command));
  }
  std::vector<std::string> missing = MEMORY_TOOLS;
  // by_id[2] inserts a null when there was no reply, so tools is not an array and every expected
  // tool stays missing.
  const Json& tools = platform::member_or_null(platform::member_or_null(by_id[2], "result"), "tools");
  if (tools.is_array())
    for (const Json& tool : tools)
      std::erase(missing, platform::get_string(tool, "name").value_or(""));
  if (!missing.empty()) {
    std::string names;
    for (const auto& m : missing) names += (names.empty() ? "" : "、") + m;
    return fail("握手成功，但缺少工具：" + names, reinstall_command(entry.command));
  }
  // The health report arrives as JSON text inside result.content[0].text and is parsed a second
  // time below.
  const Json& result = platform::member_or_null(by_id[3], "result");
  const Json& content = platform::member_or_null(result, "content");
  std::string text;
  if (content.is_array() && !content.empty())
    text = platform::get_string(content[0], "text").value_or("");
  auto report = platform::parse_json(text);
  // An empty or non-object text fails here, and so does a reply flagged isError even if its text
  // parses.
  if (!report.ok() || !report.value->is_object() ||
      platform::get_bool(result, "isError") == true)
    return fail(r.status == platform::ProcessStatus::timed_out
                    ? "memory_health 在 " + std::to_string(SELF_TEST_TIMEOUT.count()) +
                          " 秒内没有回答"
                    : "memory_health 没有给出可读的回答",
                reinstall_command(entry.command));
  return judge_health(*report.value, key, base);
}

// The Harness snippet is the user's own code's business; it is run with the target interpreter.
// Where that interpreter has no httpx (the snippet's one dependency), a small stand-in on the
// standard library takes its place, so the check still exercises the snippet's own key and
// address.
const char* HARNESS_CHECK = R"PY(
import hashlib, json, runpy, sys, types
try:
    import httpx  # noqa: F401
except ImportError:
    import urllib.error, urllib.request
    class _Resp:
        def __init__(self, status, body):
            self.status_code, self._body = status, body
        def json(self):
            return json.loads(self._body or b"{}")
    class _Client:
        def __init__(self, base_url="", timeout=30):
            self.base, self.timeout = base_url.rstrip("/"), timeout
        def _send(self, method, path, headers=None, json_body=None):
            data = None if json_body is None else json.dumps(json_body).encode()
            req = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers=dict(headers or {}, **{"Content-Type": "application/json"}))
            try:
                with urllib.request.urlopen(req, timeout=self.timeout) as r:
                    return _Resp(r.status, r.read())
            except urllib.error.HTTPError as e:
                return _Resp(e.code, e.read())
        def get(self, path, headers=None):
            return self._send("GET", path, headers)
        def post(self, path, headers=None, json=None):
            return self._send("POST", path, headers, json)
    sys.modules["httpx"] = types.SimpleNamespace(Client=_Client)
ns = runpy.run_path(sys.argv[1])
out = {"key_fp": hashlib.sha256(ns["KEY"].encode()).hexdigest()[:8], "base": ns["BASE"]}
try:
    out["health"] = ns["C"].get("/health").status_code
    out["key_http"] = ns["C"].post("/v1/recall", headers=ns["H"], json={
        "prompt": "tavro self-test", "limit": 1, "environment": "dev", "cross_env": True}).status_code
except Exception as e:
    out["error"] = type(e).__name__
print(json.dumps(out))
)PY";

Verdict check_harness(const Targets& t, const fs::path& python) {
  NeutralDir cwd;
  platform::ProcessSpec spec;
  // The snippet's path becomes sys.argv[1] of the checker, which runs the snippet with runpy and
  // reads its KEY, BASE, C and H globals before printing one JSON line.
  spec.argv = {python.string(), "-c", HARNESS_CHECK, t.harness_snippet().string()};
  spec.cwd = cwd.path;
  // No entry variables are added, so TAVRO_* of this process are removed and only the snippet's
  // own key and address are exercised.
  spec.env = host_env({});
  // PYTHONUTF8=1 puts the interpreter in UTF-8 mode, so non-ASCII text in the snippet and its
  // output decodes the same on every platform.
  spec.env.emplace_back("PYTHONUTF8", "1");
  spec.timeout = SELF_TEST_TIMEOUT;
  platform::ProcessResult r = platform::run_process(spec);
  if (r.status == platform::ProcessStatus::start_failed)
    return fail("解释器不存在或无法启动：" + python.string(), "重新运行本安装器");
  if (r.status == platform::ProcessStatus::timed_out)
    return fail("接入代码 " + std::to_string(SELF_TEST_TIMEOUT.count()) + " 秒内没有跑完",
                "检查网络后重试");
  // Only the last stdout line is read, so anything the snippet prints before the report is
  // ignored.
  auto parsed = platform::parse_json(_last_line(r.out));
  if (!r.ok() || !parsed.ok() || !parsed.value->is_object())
    return fail("接入代码运行出错（" + last_line(r.err) + "）", "重新运行本安装器生成接入代码");
  const Json& rep = *parsed.value;
  std::string fp = platform::get_string(rep, "key_fp").value_or("");
  std::string base = platform::get_string(rep, "base").value_or("");
  // "error" means the GET or POST raised, for example when there is no connection; health must be
  // exactly 200, and a missing value reads as 0.
  if (rep.contains("error") || platform::get_int(rep, "health").value_or(0) != 200)
    return fail("连不上记忆服务 " + base + "（" + proxies_in_effect() + "）",
                "检查网络、防火墙和上面的代理设置后重试");
  // Only 401 counts as a rejected key; any other recall status passes.
  if (platform::get_int(rep, "key_http").value_or(0) == 401)
    return fail("记忆服务拒绝了接入代码里的 Key（指纹 " + fp + "，HTTP 401）",
                "向组织管理员要一把新的 Key，再运行本安装器重新生成接入代码");
  return {true, "接入代码能跑通，Key（指纹 " + fp + "）已被 " + base + " 接受"};
}

}  // namespace

// Builds up to three jobs: WorkBuddy, CodeX, and the Harness snippet when its file exists. The
// snippet is run with WorkBuddy's interpreter if it is wired, else CodeX's, else
// find_target_python's. Verdicts are collected in push order, so results always list workbuddy,
// codex, harness in that order.
std::vector<SelfTestResult> self_test(const Targets& t) {
  struct Job {
    std::string agent;
    std::future<Verdict> verdict;
  };
  std::vector<Job> jobs;
  std::optional<std::string> python;
  if (auto wb = read_json_server(t.workbuddy_mcp())) {
    python = wb->command;
    jobs.push_back({"workbuddy", std::async(std::launch::async, check_mcp_entry, *wb)});
  }
  if (auto cx = read_toml_server(t.codex_config())) {
    if (!python) python = cx->command;
    jobs.push_back({"codex", std::async(std::launch::async, check_mcp_entry, *cx)});
  }
  std::error_code ec;
  if (fs::is_regular_file(t.harness_snippet(), ec)) {
    fs::path interpreter;
    if (python) {
      interpreter = *python;
    } else if (auto found = find_target_python(&t).python) {
      interpreter = *found;
    }
    if (interpreter.empty()) {
      // A promise that already holds its value gives a ready future, so the no-interpreter case
      // goes through the same collection loop.
      std::promise<Verdict> none;
      none.set_value(fail("找不到运行接入代码的 Python", "先安装 Python 3.9+，再运行本安装器"));
      jobs.push_back({"harness", none.get_future()});
    } else {
      jobs.push_back(
          {"harness", std::async(std::launch::async, check_harness, std::cref(t), interpreter)});
    }
  }
  std::vector<SelfTestResult> out;
  for (auto& job : jobs) {
    Verdict v;
    try {
      // get() rethrows an exception raised inside the check's thread; it is turned into a failing
      // verdict instead of ending the run.
      v = job.verdict.get();
    } catch (const std::exception& e) {
      v = fail(std::string("自检出错：") + e.what(), "重新运行本安装器");
    }
    out.push_back({job.agent, v.ok, (v.ok ? "✅ " : "❌ ") + agent_display(job.agent) + "：" + v.text});
  }
  return out;
}

int self_test_cli(const Targets& t, const platform::LogFn& log) {
  platform::log_line(log, "==== Tavro 启动自检（按各软件的配置真实启动一次，只读）====");
  std::vector<SelfTestResult> results = self_test(t);
  if (results.empty()) {
    platform::log_line(log, "  这台电脑还没有接入任何 AI 软件 —— 请先安装。");
    // 3 means nothing is wired, which is kept apart from 1 (at least one check failed).
    return 3;
  }
  std::size_t failed = 0;
  for (const auto& r : results) {
    platform::log_line(log, "  " + r.line);
    failed += r.ok ? 0 : 1;
  }
  platform::log_line(log, "");
  platform::log_line(log, failed == 0 ? "  结论：✅ 全部 " + std::to_string(results.size()) +
                                            " 个接入都能正常启动并连上记忆服务"
                                      : "  结论：❌ " + std::to_string(failed) + " / " +
                                            std::to_string(results.size()) +
                                            " 个接入有问题（见上面的修复办法）");
  return failed == 0 ? 0 : 1;
}

}  // namespace tavro::installer
