// The Tavro entry in the hosts' configuration files: what is written, what survives, backups,
// modes, and what the readers give back.
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>

#include "installer_gui/errors.hpp"
#include "tests/unit/wiring/wiring_support.hpp"

namespace tavro::test {
namespace {

using installer::_backup_once;
using installer::_read_json_env;
using installer::_read_toml_env;
using installer::_toml_span;
using installer::_toml_str;
using installer::AgentEnv;
using installer::EnvMap;
using installer::InstallError;
using installer::upsert_json_server;
using installer::upsert_toml_server;

// Each case names a pair of fixtures; a null error means the write must succeed and match the
// ".after" fixture.
struct FileCase {
  const char* name;    // fixture stem: <name>.before.*, <name>.after.*
  const char* error;   // part of the message when the write must be refused
  const char* action;  // TOML only
};

// Every case uses the same workbuddy entry, so only the starting file varies.
TEST_F(WiringTest, JsonConfigCases) {
  const FileCase cases[] = {
      {"json_missing", nullptr, ""},
      {"json_empty", nullptr, ""},
      {"json_whitespace", nullptr, ""},
      {"json_others", nullptr, ""},
      {"json_old_entry", nullptr, ""},
      {"json_numbers", nullptr, ""},
      {"json_trailing_comma", "已存在但不是合法 JSON（", ""},
      {"json_array", "顶层不是 JSON object；已中止写入（不覆盖）。", ""},
      {"json_servers_not_object", "mcpServers 不是 JSON object", ""},
      {"json_duplicate_servers", "键 \"mcpServers\" 重复出现（位于顶层）", ""},
      {"json_duplicate_nested", "键 \"LANG\" 重复出现（位于 /mcpServers/notes/env）", ""},
  };
  // SCOPED_TRACE labels each failure with its case, and a fresh temporary home per case keeps
  // backups from one case out of the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home("tavro-wiring-json");
    const fs::path path = home / ".workbuddy/mcp.json";
    const fs::path bak = home / ".workbuddy/mcp.json.tavro.bak";
    auto before = fixture(std::string(c.name) + ".before.json");
    // A missing ".before" fixture means the config file does not exist when the write starts.
    if (before) write_file(path, *before);

    // A refused write must name the file, leave its bytes untouched and take no backup, so refusal
    // comes before any copy.
    if (c.error) {
      try {
        upsert_json_server(path, PYTHON, fixture_env("workbuddy"));
        ADD_FAILURE() << "write was not refused";
      } catch (const InstallError& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
      }
      EXPECT_EQ(read_file(path), *before);
      EXPECT_FALSE(exists_at_all(bak));
      continue;
    }

    // Success is measured byte for byte against the ".after" fixture, so formatting and key order
    // of the surrounding content count.
    auto r = upsert_json_server(path, PYTHON, fixture_env("workbuddy"));
    const std::string written = read_file(path);
    EXPECT_EQ(written, *fixture(std::string(c.name) + ".after.json"));
    // backup is the ".tavro.bak" path only when a file existed before; a newly created file has
    // none.
    EXPECT_EQ(r.to_json(), (Json{{"path", path.string()},
                                 {"backup", before ? Json(bak.string()) : Json(nullptr)},
                                 {"ok", true},
                                 {"verified", true}}));
    if (before)
      EXPECT_EQ(read_file(bak), *before);
    else
      EXPECT_FALSE(exists_at_all(bak));
    // The file round-trips through the user-file parser to the same bytes.
    auto parsed = platform::parse_user_json(written);
    // Parsing and dumping again with the user-file functions must reproduce the written bytes
    // exactly.
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(platform::dump_user_json(*parsed.doc), written);
    EXPECT_EQ(parsed.doc->value["mcpServers"]["tavro"],
              expected_entry(PYTHON, fixture_env("workbuddy")));
  }
}

// Nesting far beyond any real configuration, in a member that is not ours: refused like a file
// that does not parse, by the writer and the reader alike, instead of exhausting the stack.
TEST_F(WiringTest, DeeplyNestedJsonIsRefused) {
  // 100,000 open brackets followed by as many closing ones form valid JSON, but only a
  // depth-limited parser can read it without deep recursion.
  const std::size_t depth = 100000;
  const std::string text =
      "{\"mcpServers\": {\"tavro\": {\"env\": {\"TAVRO_API_KEY\": \"k\"}}}, "
      "\"deep\": " +
      std::string(depth, '[') + std::string(depth, ']') + "}";
  const fs::path p = home_ / "mcp.json";
  write_file(p, text);
  try {
    upsert_json_server(p, PYTHON, fixture_env("workbuddy"));
    ADD_FAILURE() << "write was not refused";
  } catch (const InstallError& e) {
    EXPECT_NE(std::string(e.what()).find("嵌套超过"), std::string::npos) << e.what();
  }
  // The file keeps its bytes, no backup is made, and the reader returns an empty map instead of
  // the entry that is present.
  EXPECT_EQ(read_file(p), text);
  EXPECT_FALSE(exists_at_all(p.string() + ".tavro.bak"));
  EXPECT_TRUE(_read_json_env(p).empty());
}

// "appended" is expected when no table of ours existed and "replaced" when one did, including the
// env-only and CRLF files.
TEST_F(WiringTest, TomlConfigCases) {
  const FileCase cases[] = {
      {"toml_missing", nullptr, "appended"},     {"toml_no_newline", nullptr, "appended"},
      {"toml_both_tables", nullptr, "replaced"}, {"toml_env_only", nullptr, "replaced"},
      {"toml_crlf", nullptr, "replaced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home("tavro-wiring-toml");
    const fs::path path = home / ".codex/config.toml";
    const fs::path bak = home / ".codex/config.toml.tavro.bak";
    auto before = fixture(std::string(c.name) + ".before.toml");
    if (before) write_file(path, *before);

    // The Codex fixture environment is written and then compared both as bytes and as parsed
    // values.
    auto r = upsert_toml_server(path, PYTHON, fixture_env("codex"));
    EXPECT_EQ(read_file(path), *fixture(std::string(c.name) + ".after.toml"));
    EXPECT_EQ(r.to_json(), (Json{{"path", path.string()},
                                 {"backup", before ? Json(bak.string()) : Json(nullptr)},
                                 {"ok", true},
                                 {"action", c.action},
                                 {"verified", true}}));
    if (before)
      EXPECT_EQ(read_file(bak), *before);
    else
      EXPECT_FALSE(exists_at_all(bak));
    // The entry read back from the file must equal the structure built from the same interpreter
    // and environment.
    EXPECT_EQ(tomllib_entry(path), expected_entry(PYTHON, fixture_env("codex")));
  }
}

// Interpreter paths and values a real TOML parser must read back exactly, including values that
// would end the string or open a table of their own if written raw.
TEST_F(WiringTest, TomlValuesSurviveARealParser) {
  // Each value goes into both the key and the subject, and the interpreter path varies by case.
  struct ValueCase {
    const char* name;
    std::string python;
    std::string value;
  };
  const ValueCase cases[] = {
      {"windows path", R"(C:\Users\张三\AppData\Local\Programs\Python\Python312\python.exe)",
       "plain"},
      {"quotes", "/usr/bin/python3", R"(he said "hi" and 'bye')"},
      {"backslash before quote", "/usr/bin/python3", R"(ends\" with \\)"},
      {"line break injection", "/usr/bin/python3", "k\"\n[evil]\nx = \"1"},
      {"control characters", "/usr/bin/python3", std::string("a\tb\rc\x01\x1f\x7f", 8)},
      {"nul", "/usr/bin/python3", std::string("a\0b", 3)},
      {"non-ascii", "/home/李雷/.venv/bin/python", "张三-pc ✅"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home("tavro-wiring-values");
    const fs::path path = home / "config.toml";
    // Putting the risky value in two keys checks that both places in the block are escaped.
    AgentEnv env = {{"TAVRO_API_KEY", c.value},
                    {"TAVRO_DEVICE_ID", "dev-1"},
                    {"TAVRO_AGENT_ID", "codex"},
                    {"TAVRO_SUBJECT", c.value}};
    // The result is ignored; only what a reader gets back from the file is compared.
    upsert_toml_server(path, c.python, env);
    EXPECT_EQ(tomllib_entry(path), expected_entry(c.python, env));
  }
}

TEST(TomlQuoting, BackslashesDoubledQuotesEscapedControlsAsUnicode) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {R"(C:\Python312\python.exe)", R"("C:\\Python312\\python.exe")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {"tab\tstays", "\"tab\tstays\""},
      {"new\nline", R"("new\u000Aline")"},
      {std::string("\x00\x1f\x7f", 3), R"("\u0000\u001F\u007F")"},
      {"中文 'single'", "\"中文 'single'\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(_toml_str(in), out) << in;
}

// The span is [first header line, index of the first foreign header), or up to lines.size() when
// none follows.
TEST(TomlSpan, FindsTheFirstRunOfOurTables) {
  using Span = std::optional<std::pair<std::size_t, std::size_t>>;
  struct SpanCase {
    const char* name;
    std::vector<std::string> lines;
    Span span;
  };
  // In "stops at a foreign header" the blank line and the comment before [other] still belong to
  // our span, giving {0, 4}.
  const SpanCase cases[] = {
      {"empty", {}, std::nullopt},
      {"no table", {"a = 1", "[mcp_servers.tavrox]", "[mcp_servers]"}, std::nullopt},
      {"to end of file", {"a = 1", "[mcp_servers.tavro]", "command = \"x\"", ""}, Span{{1, 4}}},
      {"stops at a foreign header",
       {"[mcp_servers.tavro]", "x = 1", "", "# c", "[other]", "y = 2"},
       Span{{0, 4}}},
      {"env sub-table only", {"[mcp_servers.tavro.env]", "K = \"v\"", "[x]"}, Span{{0, 2}}},
      {"indented headers with CR",
       {"  [mcp_servers.tavro]\r", "\t[mcp_servers.tavro.env] ", "[x]\r"},
       Span{{0, 2}}},
      {"first run only", {"[mcp_servers.tavro]", "[x]", "[mcp_servers.tavro.env]"}, Span{{0, 1}}},
      {"similar names are foreign",
       {"[mcp_servers.tavro]", "[mcp_servers.tavro_old]"},
       Span{{0, 1}}},
  };
  // Only headers matching the exact given name or its env sub-table count; tavrox, tavro_old and
  // bare mcp_servers are foreign.
  for (const auto& c : cases) EXPECT_EQ(_toml_span(c.lines, "mcp_servers.tavro"), c.span) << c.name;
}

// A second install replaces our entry in place; the backup keeps the state before the first.
TEST_F(WiringTest, SecondRunKeepsTheFirstBackup) {
  // The first install backs up the original files; the second one writes a different key, device
  // and interpreter over the entry.
  const fs::path json = home_ / "mcp.json";
  const fs::path toml = home_ / "config.toml";
  const std::string json_before = R"({"mcpServers": {"a": {"command": "a"}}})";
  const std::string toml_before = "model = \"o3\"\n";
  write_file(json, json_before);
  write_file(toml, toml_before);
  AgentEnv first = fixture_env("codex");
  AgentEnv second = installer::agent_env("codex", "sk-new", "dev-2");

  upsert_json_server(json, PYTHON, first);
  upsert_toml_server(toml, PYTHON, first);
  auto rj = upsert_json_server(json, "/other/python", second);
  auto rt = upsert_toml_server(toml, "/other/python", second);

  // The second call finds a backup already in place, reports none, and leaves the first one
  // holding the original content.
  EXPECT_FALSE(rj.backup);
  EXPECT_FALSE(rt.backup);
  EXPECT_EQ(rt.action, "replaced");
  EXPECT_EQ(read_file(home_ / "mcp.json.tavro.bak"), json_before);
  EXPECT_EQ(read_file(home_ / "config.toml.tavro.bak"), toml_before);
  EXPECT_EQ(tomllib_entry(toml), expected_entry("/other/python", second));
  // The TOML block keeps its place after the user's line and the blank separator, and is not added
  // a second time.
  EXPECT_EQ(
      read_file(toml),
      "model = \"o3\"\n\n" + installer::_toml_block("mcp_servers.tavro", "/other/python", second));
  // The JSON keeps the user's server "a" first and our entry after it.
  auto parsed = platform::parse_json(read_file(json));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(
      parsed.value->dump(),
      Json({{"mcpServers",
             {{"a", {{"command", "a"}}}, {"tavro", expected_entry("/other/python", second)}}}})
          .dump());

  // The same entry again changes no byte.
  const std::string json_now = read_file(json), toml_now = read_file(toml);
  // Writing an identical entry over itself must produce the same bytes in both formats.
  upsert_json_server(json, "/other/python", second);
  upsert_toml_server(toml, "/other/python", second);
  EXPECT_EQ(read_file(json), json_now);
  EXPECT_EQ(read_file(toml), toml_now);
}

// The file is given mode 640 and a modification time 40 days back, so a backup that copied only
// the content would fail.
TEST_F(WiringTest, BackupKeepsModeAndTimesAndIsNeverReplaced) {
  const fs::path path = home_ / "config.toml";
  write_file(path, "a = 1\n");
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 40);
  fs::last_write_time(path, old_time);

  // _backup_once returns the backup path only when it made one.
  auto made = _backup_once(path);
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, home_ / "config.toml.tavro.bak");
  EXPECT_EQ(read_file(*made), "a = 1\n");
  EXPECT_EQ(mode_of(*made), mode_of(path));
  EXPECT_EQ(fs::last_write_time(*made), old_time);

  write_file(path, "a = 2\n");
  // A second call returns nothing and keeps the first content, and a missing source yields no
  // backup at all.
  EXPECT_FALSE(_backup_once(path));
  EXPECT_EQ(read_file(*made), "a = 1\n");
  EXPECT_FALSE(_backup_once(home_ / "missing.toml"));
  // Nothing but the file and its one backup is left in the directory.
  std::size_t entries = 0;
  // Exactly the file and its backup remain, so no temporary file was left behind.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(home_.path)) ++entries;
  EXPECT_EQ(entries, 2u);
}

// The parent directory "new" does not exist yet; the writers create it along with each file.
TEST_F(WiringTest, NewConfigsAreOwnerOnlyExistingOnesKeepTheirMode) {
  const fs::path new_json = home_ / "new/mcp.json", new_toml = home_ / "new/config.toml";
  upsert_json_server(new_json, PYTHON, fixture_env("workbuddy"));
  upsert_toml_server(new_toml, PYTHON, fixture_env("codex"));
  // New files are created readable and writable by the owner only.
  EXPECT_EQ(mode_of(new_json), "600");
  EXPECT_EQ(mode_of(new_toml), "600");

  const auto shared = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::others_read;
  for (const char* name : {"old/mcp.json", "old/config.toml"}) {
    const fs::path p = home_ / name;
    // An empty existing file with mode 644 is accepted, and its mode must survive the write.
    write_file(p, "");
    fs::permissions(p, shared);
  }
  upsert_json_server(home_ / "old/mcp.json", PYTHON, fixture_env("workbuddy"));
  upsert_toml_server(home_ / "old/config.toml", PYTHON, fixture_env("codex"));
  EXPECT_EQ(mode_of(home_ / "old/mcp.json"), "644");
  EXPECT_EQ(mode_of(home_ / "old/config.toml"), "644");
}

// A dotfile linked into a dotfiles repository: its target is rewritten, the link stays.
TEST_F(WiringTest, LinkedConfigsAreWrittenThroughTheLink) {
  // The real file lives under dotfiles and the host directory holds only a symbolic link to it.
  for (const char* name : {"mcp.json", "config.toml"}) {
    SCOPED_TRACE(name);
    const fs::path real = home_ / "dotfiles" / name;
    const fs::path link = home_ / "host" / name;
    const std::string before = std::string(name) == "mcp.json" ? "{}" : "a = 1\n";
    write_file(real, before);
    fs::create_directories(link.parent_path());
    fs::create_symlink(real, link);

    auto r = std::string(name) == "mcp.json"
                 ? upsert_json_server(link, PYTHON, fixture_env("workbuddy"))
                 : upsert_toml_server(link, PYTHON, fixture_env("codex"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_NE(read_file(real), before);
    // The backup is made next to the link's path, not next to its target.
    EXPECT_EQ(r.backup, (link.string() + ".tavro.bak"));
    EXPECT_EQ(read_file(link.string() + ".tavro.bak"), before);
    // Reading through the link gives back five values in total across the two readers.
    EXPECT_EQ(_read_json_env(link).size() + _read_toml_env(link).size(), 5u);
  }
}

TEST_F(WiringTest, FilesThatAreNotUtf8AreNeverTouched) {
  // "\xff\xfe" is not valid UTF-8, so both writers must refuse the file and leave it untouched,
  // with no backup.
  const std::string bytes = "a = \"\xff\xfe\"\n";
  for (const char* name : {"mcp.json", "config.toml"}) {
    SCOPED_TRACE(name);
    const fs::path p = home_ / name;
    write_file(p, bytes);
    auto write = [&] {
      return std::string(name) == "mcp.json"
                 ? upsert_json_server(p, PYTHON, fixture_env("workbuddy"))
                 : upsert_toml_server(p, PYTHON, fixture_env("codex"));
    };
    EXPECT_THROW(write(), InstallError);
    EXPECT_EQ(read_file(p), bytes);
    EXPECT_FALSE(exists_at_all(p.string() + ".tavro.bak"));
  }
  // Nor is a file written that its host could not read back as UTF-8.
  const std::string bad = "/opt/py\xff/bin/python";
  for (const char* name : {"mcp.json", "config.toml"}) {
    SCOPED_TRACE(name);
    const fs::path p = home_ / "fresh" / name;
    write_file(p, "");
    EXPECT_THROW(std::string(name) == "mcp.json"
                     ? upsert_json_server(p, bad, fixture_env("workbuddy"))
                     : upsert_toml_server(p, PYTHON, {{"TAVRO_API_KEY", "k\xc3"}}),
                 InstallError);
    // Refusal comes before any copy, so even an empty existing file gets no backup.
    EXPECT_EQ(read_file(p), "");
    EXPECT_FALSE(exists_at_all(p.string() + ".tavro.bak"));
  }
}

// Another program changes the file between our write and the read-back: the write is not
// confirmed, and the backup taken before it stays.
TEST_F(WiringTest, ReadBackMismatchFailsTheWrite) {
  // Each case overwrites the file right after the write and expects a failure whose message names
  // the file.
  struct ReadBackCase {
    const char* name;
    const char* file;
    std::string replaced_by;
    const char* error;
  };
  const ReadBackCase cases[] = {
      {"json entry changed", "mcp.json", R"({"mcpServers": {"tavro": {"command": "x"}}})",
       "写入后读回不符：期望 {\"command\":\"/opt/tavro/venv/bin/python\""},
      {"json file gone bad", "mcp.json", "{", "，实得 null；配置可能被并发修改，安装未确认成功。"},
      {"toml table gone", "config.toml", "a = 1\n",
       "写入后读回：找不到 [mcp_servers.tavro] 段；安装未确认成功。"},
      {"toml command changed", "config.toml",
       "[mcp_servers.tavro]\ncommand = \"/usr/bin/python3\"\n",
       "写入后读回不符：[mcp_servers.tavro] 段缺 command 行（command = "
       "\"/opt/tavro/venv/bin/python\"）。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home("tavro-wiring-readback");
    const fs::path p = home / c.file;
    write_file(p, "");
    // The hook runs after the write and before the read-back, playing the part of another program.
    installer::_after_config_write = [&](const fs::path& written) {
      write_file(written, c.replaced_by);
    };
    try {
      std::string(c.file) == "mcp.json" ? upsert_json_server(p, PYTHON, fixture_env("workbuddy"))
                                        : upsert_toml_server(p, PYTHON, fixture_env("codex"));
      ADD_FAILURE() << "read-back passed";
    } catch (const InstallError& e) {
      // Every message starts with the file path followed by a space.
      EXPECT_EQ(std::string(e.what()).rfind(p.string() + " ", 0), 0u) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
    // The hook is global, so it is cleared in every case before the next write or the next test.
    installer::_after_config_write = nullptr;
    // The backup of the empty original was taken before the write and stays after the failure.
    EXPECT_TRUE(exists_at_all(p.string() + ".tavro.bak"));
  }
}

// The write itself fails (here: the file-size limit): the user's file stays, and so does the
// backup taken before.
TEST_F(WiringTest, AFailedWriteLeavesFileAndBackup) {
  const fs::path p = home_ / "config.toml";
  write_file(p, "a = 1\n");
  write_file(home_ / "config.toml.tavro.bak", "first\n");
  // The limit is lowered below the size of the new content so the write itself fails.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // SIGXFSZ would otherwise kill the test process when the write passes the limit; ignoring it
  // turns the overrun into a write error.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 16;
  // 16 bytes is enough for the existing "a = 1\n" but not for the block the upsert writes.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  bool refused = false;
  try {
    upsert_toml_server(p, PYTHON, fixture_env("codex"));
  } catch (const InstallError& e) {
    refused = std::string(e.what()).find("写入失败") != std::string::npos;
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(refused);
  EXPECT_EQ(read_file(p), "a = 1\n");
  // A backup that already existed is neither replaced nor removed by the failed write.
  EXPECT_EQ(read_file(home_ / "config.toml.tavro.bak"), "first\n");
  std::size_t entries = 0;  // no temporary file left behind
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(home_.path)) ++entries;
  EXPECT_EQ(entries, 2u);
}

// Text that does not parse, or has the wrong shape or any duplicated key, gives an empty map.
TEST_F(WiringTest, JsonReaderCases) {
  const std::pair<const char*, EnvMap> cases[] = {
      {"", {}},
      {"   ", {}},
      {"{", {}},
      {"[]", {}},
      {R"({"mcpServers": []})", {}},
      {R"({"mcpServers": {"tavro": "x"}})", {}},
      {R"({"mcpServers": {"tavro": {"env": ["A"]}}})", {}},
      {R"({"mcpServers": {"tavro": {"env": null}}})", {}},
      {R"({"mcpServers": {"other": {"env": {"A": "1"}}}})", {}},
      {R"({"mcpServers": {"tavro": {"env": {"A": "1"}}}, "mcpServers": {}})", {}},
      {R"({"mcpServers": {"tavro": {"env": {"A": "1", "A": "2"}}}})", {}},
      {R"({"mcpServers": {"tavro": {"env": {"S": " s ", "N": 42, "NEG": -3, "BIG": 18446744073709551615,
          "HUGE": 12345678901234567890123, "NEG_HUGE": -12345678901234567890123, "E": 1e3,
          "F": 1.5, "B": true, "Z": null, "O": {}, "L": []}}}})",
       {{"S", " s "},
        {"N", "42"},
        {"NEG", "-3"},
        {"BIG", "18446744073709551615"},
        {"HUGE", "12345678901234567890123"},
        {"NEG_HUGE", "-12345678901234567890123"}}},
  };
  // The same file is rewritten for each case, so no content carries over.
  for (const auto& [text, want] : cases) {
    const fs::path p = home_ / "mcp.json";
    write_file(p, text);
    EXPECT_EQ(_read_json_env(p), want) << text;
  }
  EXPECT_TRUE(_read_json_env(home_ / "missing.json").empty());
}

// Only the env table of our server is read; anything outside it, including command lines, is
// ignored.
TEST_F(WiringTest, TomlReaderCases) {
  const std::pair<const char*, EnvMap> cases[] = {
      {"", {}},
      {"[mcp_servers.tavro]\ncommand = \"x\"\n", {}},
      {"[mcp_servers.tavro.env]\nA = \"1\"\n[other.env]\nB = \"2\"\n", {{"A", "1"}}},
      // Values as the parser reads them: escapes undone, comments gone, numbers as text.
      {"[mcp_servers.tavro]\nA = \"not env\"\n[ mcp_servers.tavro.env ]\r\n"
       "  K = \"v\" \r\n# C = \"comment\"\nQ = \"'both'\"\nT = \"x\" # note\n"
       "D = \"C:\\\\py\\u00e9\"\nL = 'C:\\raw'\nN = 42\nF = 1.5\nB = true\n",
       {{"K", "v"},
        {"Q", "'both'"},
        {"T", "x"},
        {"D", "C:\\py\u00e9"},
        {"L", "C:\\raw"},
        {"N", "42"}}},
      // Our entry in the other spellings a host or a hand edit may leave.
      {"[mcp_servers]\ntavro = { command = \"x\", env = { A = \"1\" } }\n", {{"A", "1"}}},
      {"mcp_servers.tavro.env.A = \"1\"\n", {{"A", "1"}}},
      {"\xEF\xBB\xBF[mcp_servers.tavro.env]\nA = \"1\"\n", {{"A", "1"}}},
      // A file that does not parse reads as empty.
      {"[mcp_servers.tavro.env]\nA = \"1\"\nE = a=b\n", {}},
      {"[mcp_servers.tavro.env]\nA = \"1\"\n[mcp_servers.tavro.env]\n", {}},
      {"[mcp_servers.tavro.env]\nA = \"\xff\"\n", {{"A", "\xEF\xBF\xBD"}}},
      {"[mcp_servers.tavro]\nenv = \"not a table\"\n", {}},
  };
  for (const auto& [text, want] : cases) {
    const fs::path p = home_ / "config.toml";
    write_file(p, text);
    EXPECT_EQ(_read_toml_env(p), want) << text;
  }
  // A missing file reads as empty, with no error.
  EXPECT_TRUE(_read_toml_env(home_ / "missing.toml").empty());
}

// What the writers wrote, the readers give back unchanged, whatever the values hold.
TEST_F(WiringTest, ReadersReturnWhatTheWritersWrote) {
  // All five optional parts are given, so the subject and instance survive both formats too.
  AgentEnv env = installer::agent_env("codex", "sk-abc", "dev-1", "bob-pc", "i1:secret");
  upsert_json_server(home_ / "mcp.json", PYTHON, env);
  upsert_toml_server(home_ / "config.toml", PYTHON, env);
  EnvMap want(env.begin(), env.end());
  EXPECT_EQ(_read_json_env(home_ / "mcp.json"), want);
  EXPECT_EQ(_read_toml_env(home_ / "config.toml"), want);

  // A backslash before a quote, a newline and a control character must all come back unchanged
  // after a TOML write.
  const AgentEnv odd = {{"TAVRO_API_KEY", R"(a\b"c)"}, {"TAVRO_SUBJECT", "x\ny\x01"}};
  upsert_toml_server(home_ / "config.toml", PYTHON, odd);
  EXPECT_EQ(_read_toml_env(home_ / "config.toml"), EnvMap(odd.begin(), odd.end()));
}

// Before anything is written neither host file exists, so there are no wired subjects.
TEST_F(WiringTest, WiredSubjectsReadBothFilesInOrder) {
  auto t = targets();
  EXPECT_TRUE(installer::wired_subjects(t).empty());

  write_file(t.workbuddy_mcp(), R"({"mcpServers": {"tavro": {"env": {"TAVRO_API_KEY": " k1 "}}}})");
  write_file(t.codex_config(),
             "[mcp_servers.tavro.env]\nTAVRO_API_KEY = \"k2\"\nTAVRO_AGENT_ID = \" codex-x \"\n"
             "TAVRO_SUBJECT = \" bob \"\n");
  // The workbuddy entry comes first, then codex; values are trimmed, and with no TAVRO_AGENT_ID
  // the agent is the host's name.
  auto subjects = installer::wired_subjects(t);
  ASSERT_EQ(subjects.size(), 2u);
  EXPECT_EQ(subjects[0].agent, "workbuddy");
  EXPECT_EQ(subjects[0].configured_as, "workbuddy");
  EXPECT_EQ(subjects[0].key, "k1");
  EXPECT_EQ(subjects[0].subject, "");
  // codex's TAVRO_AGENT_ID of "codex-x" becomes the agent, while configured_as still names the
  // host file.
  EXPECT_EQ(subjects[1].agent, "codex-x");
  EXPECT_EQ(subjects[1].configured_as, "codex");
  EXPECT_EQ(subjects[1].key, "k2");
  EXPECT_EQ(subjects[1].subject, "bob");

  // An entry whose key is empty is not a wired subject.
  write_file(
      t.workbuddy_mcp(),
      R"({"mcpServers": {"tavro": {"env": {"TAVRO_API_KEY": "  ", "TAVRO_AGENT_ID": "w"}}}})");
  // An API key of only spaces trims to empty, so the workbuddy entry is dropped and only codex
  // remains.
  subjects = installer::wired_subjects(t);
  ASSERT_EQ(subjects.size(), 1u);
  EXPECT_EQ(subjects[0].configured_as, "codex");
}

TEST_F(WiringTest, AgentEnvOrderAndOptionalKeys) {
  using installer::agent_env;
  // Key, device and agent always come in this order; the subject and instance appear only when
  // they are given.
  EXPECT_EQ(agent_env("workbuddy", "k", "dev-1"), (AgentEnv{{"TAVRO_API_KEY", "k"},
                                                            {"TAVRO_DEVICE_ID", "dev-1"},
                                                            {"TAVRO_AGENT_ID", "workbuddy"}}));
  // An empty subject leaves TAVRO_SUBJECT out entirely instead of writing an empty value.
  EXPECT_EQ(agent_env("codex", "k", "dev-1", "", "i:s"), (AgentEnv{{"TAVRO_API_KEY", "k"},
                                                                   {"TAVRO_DEVICE_ID", "dev-1"},
                                                                   {"TAVRO_AGENT_ID", "codex"},
                                                                   {"TAVRO_INSTANCE", "i:s"}}));
  EXPECT_EQ(agent_env("codex", "k", "dev-1", "pc-1", "i:s"), (AgentEnv{{"TAVRO_API_KEY", "k"},
                                                                       {"TAVRO_DEVICE_ID", "dev-1"},
                                                                       {"TAVRO_AGENT_ID", "codex"},
                                                                       {"TAVRO_SUBJECT", "pc-1"},
                                                                       {"TAVRO_INSTANCE", "i:s"}}));

  // A machine enrolled with another service takes its agents along.
  platform::set_env("TAVRO_BASE_URL", "http://127.0.0.1:8765/");
  // The environment alone is not read again until reload_base_url is called.
  installer::reload_base_url();
  auto env = agent_env("codex", "k", "dev-1", "pc-1");
  ASSERT_EQ(env.size(), 5u);
  // The service URL is added last, with its trailing slash removed.
  EXPECT_EQ(env.back(),
            (std::pair<std::string, std::string>{"TAVRO_BASE_URL", "http://127.0.0.1:8765"}));
}

}  // namespace
}  // namespace tavro::test
