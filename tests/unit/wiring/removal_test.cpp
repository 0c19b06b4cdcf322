// Taking our entry back out of the hosts' files: only the entry goes, files we cannot change
// safely stay byte for byte, and nothing is ever backed up.
#include "installer_gui/errors.hpp"
#include "tests/unit/wiring/wiring_support.hpp"

namespace tavro::test {
namespace {

using installer::InstallError;
using installer::remove_json_server;
using installer::remove_toml_server;

// before is the file's content ahead of the removal; after is what it must hold afterwards; error
// is only checked when after is nullopt.
struct RemovalCase {
  const char* name;
  std::optional<std::string> before;  // nullopt: no file
  std::optional<std::string> after;   // nullopt: the file is refused and stays as it was
  const char* error = "";             // part of the refusal
};

// Runs one case: either the removal succeeds with the expected content, or it is refused and the
// file stays as it was; either way no backup and no other file may be left beside it.
void run_removal(const RemovalCase& c, const fs::path& path, void (*remove)(const fs::path&)) {
  SCOPED_TRACE(c.name);
  // Without before, no file is written and even its parent directory may not exist.
  if (c.before) write_file(path, *c.before);
  if (c.after) {
    EXPECT_NO_THROW(remove(path));
    // With no file beforehand, the removal must not create one.
    if (c.before)
      EXPECT_EQ(read_file(path), *c.after);
    else
      EXPECT_FALSE(exists_at_all(path));
  } else {
    try {
      remove(path);
      ADD_FAILURE() << "removal was not refused";
    } catch (const InstallError& e) {
      const std::string what = e.what();
      // The refusal message must start with the file's path followed by a space.
      EXPECT_EQ(what.rfind(path.string() + " ", 0), 0u) << what;
      EXPECT_NE(what.find(c.error), std::string::npos) << what;
    }
    // A refused file stays byte for byte as it was.
    EXPECT_EQ(read_file(path), *c.before);
  }
  EXPECT_FALSE(exists_at_all(path.string() + ".tavro.bak"));
  // Nothing else is left beside the file (no temporary copy).
  std::size_t entries = 0;
  // The parent is missing in the no-file case, which counts as 0; otherwise 1 means only the file
  // itself, so a leftover temporary copy or backup makes the count 2.
  if (fs::exists(path.parent_path()))
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(path.parent_path())) ++entries;
  EXPECT_EQ(entries, c.before ? 1u : 0u);
}

// two_servers is the layout a rewrite is expected to produce: two-space indent, members in their
// original order and a trailing newline.
TEST_F(WiringTest, JsonRemovalCases) {
  const std::string two_servers =
      "{\n  \"mcpServers\": {\n    \"github\": {\n      \"command\": \"gh\"\n    },\n"
      "    \"notes\": {\n      \"command\": \"notes\"\n    }\n  },\n  \"theme\": \"暗\"\n}\n";
  // A file that parses is rewritten in that layout even when it holds no entry of ours; big
  // integers, 1.50 and 1e5 keep their written form; without an mcpServers object the file is left
  // untouched, and invalid JSON, a top-level array or a duplicated key are refused.
  const RemovalCase cases[] = {
      {"no file", std::nullopt, ""},
      {"empty", "", ""},
      {"white space", " \n\t", " \n\t"},
      {"others kept in order",
       R"({"mcpServers": {"github": {"command": "gh"}, "tavro": {"command": "py", "env": {"K": "v"}},
           "notes": {"command": "notes"}}, "theme": "暗"})",
       two_servers},
      {"no entry: rewritten in the layout", R"({"mcpServers":{"github":{"command":"gh"},
           "notes":{"command":"notes"}},"theme":"暗"})",
       two_servers},
      {"only our entry", R"({"mcpServers": {"tavro": {}}})", "{\n  \"mcpServers\": {}\n}\n"},
      {"numbers as written",
       R"({"mcpServers": {"tavro": {}}, "n": [12345678901234567890123, 1.50, 1e5]})",
       "{\n  \"mcpServers\": {},\n  \"n\": [\n    12345678901234567890123,\n    1.50,\n    1e5\n  "
       "]\n}\n"},
      {"no mcpServers: untouched", R"({"other": {"tavro": {}}})", R"({"other": {"tavro": {}}})"},
      {"mcpServers not an object: untouched", R"({"mcpServers": ["tavro"]})",
       R"({"mcpServers": ["tavro"]})"},
      {"invalid", R"({"mcpServers": {"tavro": {}},})", std::nullopt,
       " 已存在但不是合法 JSON（[json.exception.parse_error.101] parse error at line 1, column 30"},
      {"top-level array", R"([{"mcpServers": {}}])", std::nullopt, " 顶层不是 JSON object；"},
      {"duplicate key", R"({"mcpServers": {"tavro": {}}, "mcpServers": {"a": {}}})", std::nullopt,
       " 无法安全改写（键 \"mcpServers\" 重复出现（位于顶层））；文件保持原样"},
  };
  // A fresh home per case keeps the directory count limited to this case's file.
  for (const auto& c : cases) {
    TempDir home("tavro-remove-json");
    run_removal(c, home / ".workbuddy/mcp.json", remove_json_server);
  }
}

TEST_F(WiringTest, TomlRemovalCases) {
  // The block is built by the same function the writer uses, so the cases see exactly what an
  // install leaves.
  const std::string block =
      installer::_toml_block("mcp_servers.tavro", PYTHON, fixture_env("codex"));
  // Removal also takes the blank lines before our tables and the comments and blank lines inside
  // their span, keeps CR LF endings and drops a byte-order mark; a header inside a multi-line
  // string is not taken for a table, but when a real table of ours follows such a string the file
  // is refused.
  const RemovalCase cases[] = {
      {"no file", std::nullopt, ""},
      {"no table: untouched", "model = 'o3'\n\n\n[mcp_servers.other]\ncommand = \"x\"",
       "model = 'o3'\n\n\n[mcp_servers.other]\ncommand = \"x\""},
      {"both tables, the blank line before them, a table after",
       "model = \"o3\"\n\n" + block + "\n[projects.\"/home/me\"]\ntrust_level = \"trusted\"\n",
       "model = \"o3\"\n[projects.\"/home/me\"]\ntrust_level = \"trusted\"\n"},
      {"env table alone, comments of the span go too",
       "a = 1\n[mcp_servers.tavro.env]\nTAVRO_API_KEY = \"k\"\n# ours\n\n", "a = 1\n"},
      {"only our block", block, "\n"},
      {"other servers around ours",
       "[mcp_servers.a]\ncommand = \"a\"\n\n" + block + "\n[mcp_servers.b]\ncommand = \"b\"\n",
       "[mcp_servers.a]\ncommand = \"a\"\n[mcp_servers.b]\ncommand = \"b\"\n"},
      {"CR LF", "a = 1\r\n\r\n[mcp_servers.tavro]\r\ncommand = \"x\"\r\n[b]\r\nc = 2\r\n",
       "a = 1\r\n[b]\r\nc = 2\r\n"},
      {"byte-order mark", "\xEF\xBB\xBF[mcp_servers.tavro]\ncommand = \"x\"\n\n[b]\nc = 2\n",
       "[b]\nc = 2\n"},
      {"does not parse", "model = \"gpt\n" + block, std::nullopt,
       " 已存在但不是合法 TOML（第 1 行第 13 列：Error while parsing string"},
      {"inline table", "[mcp_servers]\ntavro = { command = \"python\" }\n", std::nullopt,
       "] 配置项写成了安装器不按行改写的形式"},
      {"dotted keys", "mcp_servers.tavro.command = \"python\"\n", std::nullopt,
       "；为避免改坏你的配置，已中止移除，文件未改动。"},
      {"header inside a multi-line string, no entry: untouched",
       "[notes]\ntext = \"\"\"\n[mcp_servers.tavro]\ncommand = \"x\"\n\"\"\"\n",
       "[notes]\ntext = \"\"\"\n[mcp_servers.tavro]\ncommand = \"x\"\n\"\"\"\n"},
      {"header inside a multi-line string before our table",
       "[notes]\ntext = \"\"\"\n[mcp_servers.tavro]\n\"\"\"\n\n[mcp_servers.tavro]\ncommand = "
       "\"x\"\n",
       std::nullopt, "不按行改写"},
  };
  for (const auto& c : cases) {
    TempDir home("tavro-remove-toml");
    run_removal(c, home / ".codex/config.toml", remove_toml_server);
  }
}

// Uninstalling twice: the second run finds nothing to take out and changes no byte.
TEST_F(WiringTest, SecondRemovalChangesNothing) {
  // Installs into files that already hold other content, then removes twice; the second removal
  // must change no byte.
  const fs::path json = home_ / "mcp.json", toml = home_ / "config.toml";
  write_file(json, R"({"mcpServers": {"a": {"command": "a"}}})");
  write_file(toml, "model = \"o3\"\n");
  installer::upsert_json_server(json, PYTHON, fixture_env("workbuddy"));
  installer::upsert_toml_server(toml, PYTHON, fixture_env("codex"));
  remove_json_server(json);
  remove_toml_server(toml);
  const std::string json_once = read_file(json), toml_once = read_file(toml);
  // The one-line original comes back in the two-space layout, so the first removal's output is not
  // the original text.
  EXPECT_EQ(json_once,
            "{\n  \"mcpServers\": {\n    \"a\": {\n      \"command\": \"a\"\n    }\n  }\n}\n");
  EXPECT_EQ(toml_once, "model = \"o3\"\n");
  remove_json_server(json);
  remove_toml_server(toml);
  EXPECT_EQ(read_file(json), json_once);
  EXPECT_EQ(read_file(toml), toml_once);
  // With our entry gone, reading back our environment gives an empty result in both formats.
  EXPECT_TRUE(installer::_read_json_env(json).empty());
  EXPECT_TRUE(installer::_read_toml_env(toml).empty());
}

}  // namespace
}  // namespace tavro::test
