// config.toml files as users and hosts leave them: what we write must read back the same in
// Python's tomllib and in the CodeX host's own reader (`codex mcp get`), with every other value
// unchanged; a file the line rules cannot change safely is refused and left byte for byte.
#include "installer_gui/errors.hpp"
#include "platform/utf8.hpp"
#include "tests/unit/wiring/wiring_support.hpp"

namespace tavro::test {
namespace {

using installer::AgentEnv;
using installer::InstallError;

const fs::path CODEX = source_dir() / "tests/clients/node_modules/.bin/codex";

// Empty when the CodeX CLI runs here, else why it does not.
std::string codex_unavailable() {
  if (!fs::exists(CODEX)) return "CodeX CLI not installed (npm install in tests/clients)";
  platform::ProcessSpec spec;
  spec.argv = {CODEX.string(), "--version"};
  spec.cwd = fs::temp_directory_path();
  spec.timeout = std::chrono::seconds(60);
  auto r = platform::run_process(spec);
  return r.ok() ? "" : "CodeX CLI does not start: " + r.err + r.error_message;
}

// The Tavro server as the host itself reads it from HOME/.codex/config.toml.
Json codex_entry(const fs::path& home) {
  platform::ProcessSpec spec;
  spec.argv = {CODEX.string(), "mcp", "get", "tavro", "--json"};
  spec.cwd = home;
  spec.env = {{"HOME", home.string()}, {"CODEX_HOME", (home / ".codex").string()}};
  spec.timeout = std::chrono::seconds(60);
  auto r = platform::run_process(spec);
  EXPECT_TRUE(r.ok()) << r.out << r.err;
  auto parsed = platform::parse_json(r.out);
  if (!parsed.ok()) return Json();
  const Json& t = platform::member_or_null(*parsed.value, "transport");
  return Json{{"command", platform::member_or_null(t, "command")},
              {"args", platform::member_or_null(t, "args")},
              {"env", platform::member_or_null(t, "env")}};
}

// tomllib's reading of `config`: our entry, and whether the rest equals `before` ("-": none).
Json tomllib_compare(const fs::path& config, const std::string& before) {
  auto r = python({helper("toml_compare.py").string(), config.string(), before});
  EXPECT_TRUE(r.ok()) << r.err;
  auto parsed = platform::parse_json(r.out);
  EXPECT_TRUE(parsed.ok()) << r.out;
  return parsed.ok() ? *parsed.value : Json::object();
}

struct HostCase {
  const char* name;
  std::string before;             // empty: no file
  const char* action;             // "replaced" / "appended", or nullptr when the write is refused
  const char* error = "";         // part of the refusal
  const char* remove_error = "";  // removal of the refused file: part of its refusal, "" untouched
  std::string python = PYTHON;
};

TEST_F(WiringTest, HostsReadWhatWeWriteOrTheFileIsRefused) {
  const char* const unparsable = "已存在但不是合法 TOML（第 1 行第 13 列：";
  const char* const form = "] 配置项写成了安装器不按行改写的形式";
  const HostCase cases[] = {
      {"unterminated string", "model = \"gpt\n", nullptr, unparsable, unparsable},
      {"our entry as an inline table", "[mcp_servers]\ntavro = { command = \"python\" }\n", nullptr,
       form, form},
      {"our entry as dotted keys", "mcp_servers.tavro.command = \"python\"\n", nullptr, form, form},
      {"our header inside another table's multi-line string",
       "[notes]\ntext = \"\"\"\n[mcp_servers.tavro]\ncommand = \"x\"\n\"\"\"\n", nullptr, form, ""},
      {"our table under a quoted name", "[mcp_servers.\"tavro\"]\ncommand = \"old\"\n", nullptr,
       form, form},
      {"an array of tables inside ours",
       "[mcp_servers.tavro]\ncommand = \"old\"\n\n[[mcp_servers.tavro.extra]]\nx = 1\n", nullptr,
       form, form},
      {"byte-order mark and our table", "\xEF\xBB\xBF[mcp_servers.tavro]\ncommand = \"old\"\n",
       "replaced"},
      {"other servers before and after ours",
       "[mcp_servers.a]\ncommand = \"a\"\nargs = [\"--x\"]\n\n[mcp_servers.tavro]\n"
       "command = \"old\"\n\n[mcp_servers.tavro.env]\nTAVRO_API_KEY = \"old\"\n\n"
       "[mcp_servers.b]\ncommand = \"b\"\n\n[mcp_servers.b.env]\nX = \"1\"\n",
       "replaced"},
      {"comments and blank lines",
       "# mine\nmodel = \"o3\"  # fast\n\n\n# servers\n[mcp_servers.docs]\n"
       "command = \"docs\" # why\n\n# end\n",
       "appended"},
      {"CR LF",
       "model = \"o3\"\r\n\r\n[mcp_servers.tavro]\r\ncommand = \"old\"\r\n\r\n[tui]\r\n"
       "notifications = true\r\n",
       "replaced"},
      {"our env table alone", "[mcp_servers.tavro.env]\nTAVRO_API_KEY = \"old\"\n", "replaced"},
      {"Windows path with backslashes", "[notes]\npath = 'C:\\tools'\n", "appended", "", "",
       R"(C:\Users\张三\AppData\Local\Programs\Python\Python312\python.exe)"},
      {"keys with quotes",
       "\"quoted key\" = 1\n[projects.\"/home/me/my \\\"proj\\\"\"]\ntrust_level = \"trusted\"\n",
       "appended"},
      {"values a naive comparison gets wrong",
       "[notes]\nx = nan\ny = -inf\nwhen = 1979-05-27T07:32:00Z\n\n[mcp_servers.tavro]\n"
       "command = \"old\"\n",
       "replaced"},
      {"no file", "", "appended"},
  };
  const std::string no_codex = codex_unavailable();
  // Values that need escaping, so the hosts' readers must undo them.
  AgentEnv env = fixture_env("codex");
  env[0].second = R"(sk-"q"\x)";

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home("tavro-hosts");
    const fs::path path = home / ".codex/config.toml";
    const fs::path bak = home / ".codex/config.toml.tavro.bak";
    const fs::path before_copy = home / "before.toml";
    if (!c.before.empty()) {
      write_file(path, c.before);
      // tomllib refuses a byte-order mark; the copy it compares against holds the same content.
      write_file(before_copy, std::string(platform::strip_bom(c.before)));
    }
    const std::string before_arg = c.before.empty() ? "-" : before_copy.string();

    if (!c.action) {
      try {
        installer::upsert_toml_server(path, c.python, env);
        ADD_FAILURE() << "write was not refused";
      } catch (const InstallError& e) {
        const std::string what = e.what();
        EXPECT_EQ(what.rfind(path.string() + " ", 0), 0u) << what;
        EXPECT_NE(what.find(c.error), std::string::npos) << what;
        EXPECT_EQ(what.find("sk-"), std::string::npos) << what;
      }
      EXPECT_EQ(read_file(path), c.before);
      EXPECT_FALSE(exists_at_all(bak));

      if (*c.remove_error) {
        EXPECT_THROW(
            {
              try {
                installer::remove_toml_server(path);
              } catch (const InstallError& e) {
                EXPECT_NE(std::string(e.what()).find(c.remove_error), std::string::npos)
                    << e.what();
                throw;
              }
            },
            InstallError);
      } else {
        EXPECT_NO_THROW(installer::remove_toml_server(path));
      }
      EXPECT_EQ(read_file(path), c.before);
      continue;
    }

    auto r = installer::upsert_toml_server(path, c.python, env);
    EXPECT_EQ(r.action, c.action);
    const Json want = expected_entry(c.python, env);
    const Json seen = tomllib_compare(path, before_arg);
    EXPECT_EQ(seen["entry"], want);
    EXPECT_EQ(seen["rest_equal"], true);
    if (no_codex.empty()) {
      // The host keeps its environment in a hash map: compared without member order.
      EXPECT_EQ(nlohmann::json::parse(codex_entry(home.path).dump()),
                nlohmann::json::parse(want.dump()));
    }
    EXPECT_EQ(installer::_read_toml_env(path), installer::EnvMap(env.begin(), env.end()));
    if (!c.before.empty()) {
      EXPECT_EQ(read_file(bak), c.before);
    } else {
      EXPECT_FALSE(exists_at_all(bak));
    }

    // Uninstall: our entry goes, everything else reads as before.
    installer::remove_toml_server(path);
    const Json left = tomllib_compare(path, before_arg);
    EXPECT_EQ(left["entry"], nullptr);
    EXPECT_EQ(left["rest_equal"], true);
    EXPECT_TRUE(installer::_read_toml_env(path).empty());
  }
  if (!no_codex.empty()) GTEST_SKIP() << no_codex << "; checked with tomllib only";
}

}  // namespace
}  // namespace tavro::test
