// The texts logged after wiring, the Harness snippet, and that no key leaks from any of it.
#include "installer_gui/errors.hpp"
#include "platform/hash.hpp"
#include "tests/unit/wiring/wiring_support.hpp"

namespace tavro::test {
namespace {

using installer::InstallError;
using installer::WireResult;

// Pins the logged texts byte for byte, so any change to their wording, emoji, full-width
// punctuation or line breaks fails here and must be copied into the expected strings.
TEST(WiringMessages, ExactTexts) {
  // The argument is the separator placed between the three activation steps; with " | " they share
  // one line, while the WorkBuddy success message below puts each step on its own line indented by
  // three spaces.
  EXPECT_EQ(installer::wb_activation_text(" | "),
            "① **重启 WorkBuddy**（不重启，自定义连接器里根本没有 tavro 可信任） | "
            "② 连接器管理 → 右上角【自定义连接器】→ tavro → 点【信任】 | "
            "③ **新开一个会话**（旧会话工具集启动时锁定，信任后也不会补发）");

  // Only the path is set: the WorkBuddy message shows it after the arrow and prints no action.
  WireResult wb;
  wb.path = "/h/.workbuddy/mcp.json";
  EXPECT_EQ(installer::wiring_success_msg("workbuddy", wb),
            "✅ WorkBuddy：已注册连接器 → /h/.workbuddy/mcp.json\n"
            "   🔴 还差三步（不做＝白装）：① **重启 WorkBuddy**（不重启，自定义连接器里根本没有 "
            "tavro 可信任）\n"
            "   ② 连接器管理 → 右上角【自定义连接器】→ tavro → 点【信任】\n"
            "   ③ **新开一个会话**（旧会话工具集启动时锁定，信任后也不会补发）");

  // Only the action is set: the CodeX message shows "?" where the empty path would go and the
  // action in parentheses after it.
  WireResult cx;
  cx.action = "appended";
  EXPECT_EQ(installer::wiring_success_msg("codex", cx),
            "✅ CodeX：已写入配置 → ?（appended）\n"
            "   ℹ️ 下次**新开会话**生效（config.toml 在会话启动时读取）。");

  // Agent names other than the two handled must throw ValueError, and the message names the
  // rejected agent.
  try {
    installer::wiring_success_msg("harness", wb);
    ADD_FAILURE() << "unknown agent accepted";
  } catch (const installer::ValueError& e) {
    EXPECT_STREQ(e.what(), "wiring_success_msg：未知 Agent harness");
  }
}

// Keys and addresses that a careless rendering would break out of the Python string.
TEST_F(WiringTest, SnippetCompilesAndCarriesTheValuesExactly) {
  // Each case gives the key, device id and base URL that get rendered into the generated Python
  // file.
  struct SnippetCase {
    const char* name;
    std::string key;
    std::string device;
    std::string base;  // "" keeps the built-in default
  };
  // The second and third cases put quotes, backslashes, brace markers, newlines and a triple quote
  // into the values, so unescaped values either stop the file compiling or come back changed; the
  // explicit length 9 in the fourth covers the two CJK characters at three UTF-8 bytes each plus
  // the tab and the two control bytes.
  const SnippetCase cases[] = {
      {"plain", "sk-live-123", "dev-0123456789abcdef", ""},
      {"quotes and backslashes", R"(k"ey\'x\\)", R"(dev-"1")", R"(http://127.0.0.1:9/a"b\c)"},
      {"template markers and newlines", "{base}\n\"\"\"", "{key}", "http://[::1]:8080/{device}"},
      {"non-ascii and controls", std::string("密钥\t\x01\x7f", 9), "dev-中",
       "https://记忆.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The base URL is taken from TAVRO_BASE_URL; unsetting it lets the built-in default apply.
    if (c.base.empty())
      platform::unset_env("TAVRO_BASE_URL");
    else
      platform::set_env("TAVRO_BASE_URL", c.base);
    // The environment change only reaches base_url() after this reload, and the expected BASE
    // below reads that reloaded value.
    installer::reload_base_url();

    // A fresh home per case keeps an earlier case's snippet from being read.
    TempDir home("tavro-snippet");
    // The second member is the Tavro home; a nested path with a space checks that missing
    // directories are created and that a space in the path does no harm.
    installer::Targets t{home.path, home / "deep/tavro home"};
    const fs::path path = installer::write_harness_snippet(t, c.key, c.device);
    EXPECT_EQ(path, home / "deep/tavro home/harness_integration.py");
    // Mode 600 keeps the file, which holds the key, readable by its owner only.
    EXPECT_EQ(mode_of(path), "600");

    // py_compile proves the rendered text is valid Python; the helper then imports it and prints
    // its values as JSON.
    auto compiled = python({"-m", "py_compile", path.string()});
    EXPECT_TRUE(compiled.ok()) << compiled.err;
    auto values = python({helper("snippet_values.py").string(), path.string()});
    ASSERT_TRUE(values.ok()) << values.err;
    auto parsed = platform::parse_json(values.out);
    ASSERT_TRUE(parsed.ok()) << values.out;
    // Equality with the raw inputs shows that every value round-trips through the escaping
    // unchanged.
    EXPECT_EQ(*parsed.value,
              (Json{{"KEY", c.key}, {"DEVICE_ID", c.device}, {"BASE", installer::base_url()}}));
  }
}

// The snippet run for real against a recording stand-in for its HTTP client package: paths,
// headers, bodies in their order, and the defaults.
TEST_F(WiringTest, SnippetFunctionsSendWhatTheServiceExpects) {
  // The text is built without writing a file; rfind with position 0 returns 0 only when the text
  // starts with the given header.
  const std::string text = installer::harness_snippet_text("sk-h", "dev-h");
  EXPECT_EQ(text.rfind("# -*- coding: utf-8 -*-\n\"\"\"Tavro 接入片段（由 Tavro 安装器生成）"
                       "—— 粘进你的 DeepSeek Harness 初始化处。\n",
                       0),
            0u);
  // The snippet and a recording httpx.py share one directory; running the driver there puts that
  // directory first on Python's import path, so the snippet imports the recorder instead of the
  // real package.
  write_file(home_ / "harness_integration.py", text);
  // The recorder logs the constructor's base_url and timeout and each post's path, headers and
  // body into CALLS, and every post answers with the same fixed body.
  write_file(home_ / "httpx.py", R"PY(
import json
CALLS = []
class _Resp:
    def __init__(self, body): self._body = body
    def json(self): return self._body
class Client:
    def __init__(self, base_url, timeout):
        CALLS.append({"client": base_url, "timeout": timeout})
    def post(self, path, headers, json):
        CALLS.append({"path": path, "headers": headers, "body": json})
        return _Resp({"retrieved": ["a"]})
)PY");
  write_file(home_ / "drive.py", R"PY(
import json, httpx, harness_integration as h
h.remember("likes tea")
h.remember("x", mtype="identity", tier="resident", environment="prod")
h.remember_batch([{"text": "t"}])
print(h.recall("tea?"))
print(json.dumps(httpx.CALLS, ensure_ascii=False))
)PY");
  // The driver prints recall's return value on the first line and the recorded calls as JSON on
  // the second.
  auto r = python({"drive.py"}, home_.path);
  ASSERT_TRUE(r.ok()) << r.err;
  // Splitting at the first newline separates the printed return value from the JSON that follows.
  auto nl = r.out.find('\n');
  EXPECT_EQ(r.out.substr(0, nl), "{'retrieved': ['a']}");
  auto calls = platform::parse_json(r.out.substr(nl + 1));
  ASSERT_TRUE(calls.ok()) << r.out;
  Json& c = *calls.value;
  // Five entries: one client construction followed by four posts, from the two remember calls,
  // remember_batch and recall.
  ASSERT_EQ(c.size(), 5u);
  const Json headers = {{"x-api-key", "sk-h"}};
  // This snippet was rendered without a base URL argument, so the client is expected to use
  // DEFAULT_BASE_URL, with a timeout of 120.
  EXPECT_EQ(c[0], (Json{{"client", installer::DEFAULT_BASE_URL}, {"timeout", 120}}));
  // With only the text given, remember fills in mtype "note", tier "fact", environment "dev" and
  // metadata carrying the device id and agent "harness".
  EXPECT_EQ(c[1], (Json{{"path", "/v1/ingest"},
                        {"headers", headers},
                        {"body",
                         {{"text", "likes tea"},
                          {"mtype", "note"},
                          {"tier", "fact"},
                          {"environment", "dev"},
                          {"metadata", {{"device_id", "dev-h"}, {"agent", "harness"}}}}}}));
  // Keyword arguments replace the defaults they name.
  EXPECT_EQ(c[2]["body"]["mtype"], "identity");
  EXPECT_EQ(c[2]["body"]["environment"], "prod");
  const Json& batch = c[3]["body"];
  EXPECT_EQ(c[3]["path"], "/v1/ingest/batch");
  // The batch body has exactly four members: source_id, source_path, layers and items.
  ASSERT_EQ(batch.size(), 4u);
  const std::string source_id = batch["source_id"];
  EXPECT_EQ(source_id.rfind("harness-", 0), 0u);
  // 16 characters: the 8 of "harness-" and 8 more after it.
  EXPECT_EQ(source_id.size(), 16u);
  // Comparing dumped text also fixes the order of the members as the snippet sends them.
  EXPECT_EQ(batch.dump(), Json({{"source_id", source_id},
                                {"source_path", ""},
                                {"layers", {"identity", "skill"}},
                                {"items", {{{"text", "t"}}}}})
                              .dump());
  // recall's defaults: mode "hybrid", limit 5, environment "dev" and cross_env true.
  EXPECT_EQ(c[4].dump(), Json({{"path", "/v1/recall"},
                               {"headers", headers},
                               {"body",
                                {{"prompt", "tea?"},
                                 {"mode", "hybrid"},
                                 {"limit", 5},
                                 {"environment", "dev"},
                                 {"cross_env", true}}}})
                             .dump());
}

// Each write replaces the whole file, even one the user edited, and no backup copy is kept.
TEST_F(WiringTest, SnippetIsRewrittenEachTimeAndKeptPrivate) {
  auto t = targets();
  const fs::path path = installer::write_harness_snippet(t, "sk-one", "dev-1");
  write_file(path, "# edited by the user\n");
  // Widening the mode to 644 checks that the next write sets 600 again instead of keeping the
  // existing mode.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
  installer::write_harness_snippet(t, "sk-two", "dev-2");
  EXPECT_EQ(read_file(path), installer::harness_snippet_text("sk-two", "dev-2"));
  EXPECT_EQ(mode_of(path), "600");
  EXPECT_FALSE(exists_at_all(path.string() + ".tavro.bak"));

  // A Tavro home that cannot be created is reported, with the path and without the key.
  write_file(home_ / "blocker", "");
  // "blocker" is a regular file, so the directory "blocker/tavro" cannot be created beneath it.
  installer::Targets blocked{home_.path, home_ / "blocker/tavro"};
  try {
    installer::write_harness_snippet(blocked, "sk-two", "dev-2");
    ADD_FAILURE() << "write into a file's path succeeded";
  } catch (const InstallError& e) {
    EXPECT_NE(std::string(e.what()).find("harness_integration.py"), std::string::npos);
    // The message names the file but must not contain the key.
    EXPECT_EQ(std::string(e.what()).find("sk-two"), std::string::npos);
  }
}

// A recognisable key and instance secret fed through every path of the module: refusals,
// failed read-backs, results and messages show at most their fingerprints.
TEST_F(WiringTest, NoSecretInAnyMessageOrRecord) {
  // Distinctive markers make any leak easy to find in the collected text; only their fingerprint8
  // values may appear.
  const std::string key = "sk-LEAKCHECK-7f3a9c";
  const std::string secret = "inst-9:LEAKSECRET-55";
  const auto env = installer::agent_env("workbuddy", key, "dev-1", "pc", secret);
  std::string seen;
  // Runs a write that must throw and appends its message to seen, which all later checks search.
  auto expect_refusal = [&](auto&& write) {
    try {
      write();
      ADD_FAILURE() << "write succeeded";
    } catch (const std::exception& e) {
      seen += std::string(e.what()) + "\n";
    }
  };

  // The parser would quote the unfinished string it stopped in, which holds the key.
  const std::string broken[] = {
      "{\"mcpServers\": {\"tavro\": {\"env\": {\"TAVRO_API_KEY\": \"" + key + "\n\"}}}}",
      "{\"mcpServers\": {\"tavro\": {\"env\": {\"TAVRO_API_KEY\": \"" + key + "\",}}}}",
      "{\"k\": " + key + "}",
      "[\"" + key + "\"]",
      "{\"mcpServers\": \"" + key + "\"}",
  };
  // Every malformed JSON file goes through both the upsert and the removal, so both paths'
  // messages are collected.
  for (const auto& text : broken) {
    write_file(home_ / "mcp.json", text);
    expect_refusal([&] { installer::upsert_json_server(home_ / "mcp.json", PYTHON, env); });
    try {  // a file without an "mcpServers" object is simply left alone
      installer::remove_json_server(home_ / "mcp.json");
    } catch (const std::exception& e) {
      seen += std::string(e.what()) + "\n";
    }
  }
  // An invalid UTF-8 byte directly after the key; the write must still be refused and its message
  // must not show the key.
  write_file(home_ / "config.toml", "k = \"" + key + "\xff\"\n");
  expect_refusal([&] { installer::upsert_toml_server(home_ / "config.toml", PYTHON, env); });
  // The TOML parser's messages, for keys in the places where it stops.
  const std::string broken_toml[] = {
      "[mcp_servers.tavro.env]\nTAVRO_API_KEY = \"" + key + "\n",
      "[mcp_servers.tavro.env]\nTAVRO_API_KEY = " + key + "\n",
      "[mcp_servers.tavro.env]\nTAVRO_API_KEY = \"" + key + "\\q\"\n",
      "[mcp_servers.tavro.env]\nTAVRO_API_KEY = \"" + key + "\" x\n",
      "[mcp_servers.tavro.env]\nTAVRO_API_KEY = 7" + key + "\n",
      "[mcp_servers.tavro.env]\nTAVRO_API_KEY = \"" + key + "\"\nTAVRO_API_KEY = \"" + key + "\"\n",
      "[mcp_servers]\ntavro = { env = { TAVRO_API_KEY = \"" + key + "\" } }\n",
  };
  // Each malformed TOML file must be refused by the upsert and by the removal alike.
  for (const auto& text : broken_toml) {
    write_file(home_ / "config.toml", text);
    expect_refusal([&] { installer::upsert_toml_server(home_ / "config.toml", PYTHON, env); });
    expect_refusal([&] { installer::remove_toml_server(home_ / "config.toml"); });
  }

  // Another program rewrites the entry between our write and the read-back; the message shows
  // both entries.
  installer::_after_config_write = [&](const fs::path& p) {
    write_file(p, "{\"mcpServers\": {\"tavro\": {\"env\": {\"TAVRO_API_KEY\": \"" + key +
                      "x\", \"TAVRO_INSTANCE\": \"" + secret + "\"}}}}");
  };
  // Writing into a directory that does not exist yet, so the file is created and then overwritten
  // by the hook.
  expect_refusal([&] { installer::upsert_json_server(home_ / "fresh/mcp.json", PYTHON, env); });
  // Resetting the hook keeps it out of the successful writes below.
  installer::_after_config_write = nullptr;
  EXPECT_NE(seen.find("写入后读回不符：期望 "), std::string::npos) << seen;
  // The mismatch message identifies both entries by fingerprint8 of the key and of the secret, not
  // by the values themselves.
  EXPECT_NE(seen.find(platform::fingerprint8(key)), std::string::npos) << seen;
  EXPECT_NE(seen.find(platform::fingerprint8(secret)), std::string::npos) << seen;

  // Successful writes also count: their results as JSON lines and their success messages are added
  // to seen.
  auto rj = installer::upsert_json_server(home_ / "ok/mcp.json", PYTHON, env);
  auto rt = installer::upsert_toml_server(home_ / "ok/config.toml", PYTHON, env);
  seen += platform::dump_line(rj.to_json()) + platform::dump_line(rt.to_json());
  seen +=
      installer::wiring_success_msg("workbuddy", rj) + installer::wiring_success_msg("codex", rt);

  // Besides the full values, the marker fragments are searched, so a partly printed key or secret
  // is caught too.
  for (const std::string& s : {key, secret, std::string("LEAKCHECK"), std::string("LEAKSECRET")})
    EXPECT_EQ(seen.find(s), std::string::npos) << s << " in:\n" << seen;
}

}  // namespace
}  // namespace tavro::test
