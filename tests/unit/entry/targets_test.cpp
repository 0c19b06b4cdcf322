/*
 * Unit tests for how the installer finds its targets and plans a run: make_targets with and
 * without a home option, agent detection in the fixed order WorkBuddy, CodeX, harness, the join
 * plan for each scope, and splitting of the agents list. The tests set HOME, TAVRO_HOME and
 * TAVRO_HARNESS_DIR directly and unset the last two afterwards.
 */
#include <gtest/gtest.h>

#include "installer_gui/entry.hpp"
#include "installer_gui/errors.hpp"
#include "installer_gui/install.hpp"
#include "platform/os.hpp"
#include "tests/support/support.hpp"

using namespace tavro::installer;
using tavro::platform::set_env;
using tavro::platform::unset_env;
using tavro::test::TempDir;

TEST(Targets, HomeOptionIsolatesTheWholeRun) {
  TempDir real;
  set_env("HOME", real.path.string());
  set_env("TAVRO_HOME", "/elsewhere/th");

  // A leading "~" is expanded from HOME, and a home option puts the Tavro home under it, ignoring
  // TAVRO_HOME.
  Targets sandbox = make_targets("~/sbx");
  EXPECT_EQ(sandbox.home, real.path / "sbx");
  EXPECT_EQ(sandbox.tavro_home(), real.path / "sbx" / ".tavro");  // TAVRO_HOME ignored

  // Without a home option, TAVRO_HOME is used as given while agent folders stay under HOME.
  Targets plain = make_targets();
  EXPECT_EQ(plain.tavro_home(), "/elsewhere/th");
  EXPECT_EQ(plain.workbuddy_dir(), real.path / ".workbuddy");
  EXPECT_EQ(plain.codex_config(), real.path / ".codex" / "config.toml");
  EXPECT_EQ(plain.events(), std::filesystem::path("/elsewhere/th/events.jsonl"));

  // An empty TAVRO_HOME counts as unset, and an empty home option gives no override.
  set_env("TAVRO_HOME", "");
  EXPECT_EQ(make_targets().tavro_home(), real.path / ".tavro");
  EXPECT_EQ(make_targets("").tavro_override, std::nullopt);
  unset_env("TAVRO_HOME");
}

TEST(Detect, ProbesInOrder) {
  TempDir h;
  Targets t = make_targets(h.path.string());
  unset_env("TAVRO_HARNESS_DIR");
  auto empty = detect_agents(t);
  ASSERT_EQ(empty.size(), 3u);
  EXPECT_FALSE(empty[0].present);
  // Evidence for an absent agent names the path that was looked for.
  EXPECT_EQ(empty[0].evidence, "未发现（" + (h.path / ".workbuddy").string() + " 不存在）");
  EXPECT_EQ(empty[2].evidence, "未自动探测到（可手动勾选，安装器会生成接入代码）");

  std::filesystem::create_directories(h.path / ".workbuddy");  // neither mcp.json nor app
  std::filesystem::create_directories(h.path / ".codex");
  std::filesystem::create_directories(h.path / "deepseek-harness");
  TempDir harness;
  // Spaces around TAVRO_HARNESS_DIR are trimmed, and the variable is taken before the
  // deepseek-harness folder in the home.
  set_env("TAVRO_HARNESS_DIR", "  " + harness.path.string() + " ");
  auto some = detect_agents(t);
  // A bare .workbuddy folder does not make WorkBuddy present, while a .codex folder is enough for
  // CodeX.
  EXPECT_FALSE(some[0].present);
  EXPECT_EQ(some[0].evidence, empty[0].evidence);
  EXPECT_TRUE(some[1].present);
  EXPECT_EQ(some[1].evidence, (h.path / ".codex").string());
  EXPECT_EQ(some[2].evidence, harness.path.string());
  unset_env("TAVRO_HARNESS_DIR");
  EXPECT_EQ(detect_agents(t)[2].evidence, (h.path / "deepseek-harness").string());

  // An app file inside .workbuddy becomes WorkBuddy's evidence.
  tavro::test::write_file(h.path / ".workbuddy" / "app", "");
  EXPECT_EQ(detect_agents(t)[0].evidence, (h.path / ".workbuddy" / "app").string());
}

TEST(JoinPlan, TableAndRefusal) {
  struct Case {
    std::string scope;
    bool import;
    std::string json;
  } cases[] = {
      {"join", false,
       R"({"scope":"join","local_only":false,"enroll":true,"wire_org":true,"import_history_local":false,"share_history":false})"},
      {"join_with_history", false,
       R"({"scope":"join_with_history","local_only":false,"enroll":true,"wire_org":true,"import_history_local":false,"share_history":true})"},
      {"local_only", true,
       R"({"scope":"local_only","local_only":true,"enroll":false,"wire_org":false,"import_history_local":false,"share_history":false})"},
  };
  // Plans are compared as compact JSON, so field order matters. join_with_history differs from
  // join only in share_history, and local_only turns off enrolment and org wiring.
  for (const auto& c : cases) EXPECT_EQ(join_plan(c.scope, c.import).to_json().dump(), c.json);
  try {
    // An unknown scope throws ValueError, naming the scope and the allowed values.
    join_plan("local", true);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "join_scope 非法：'local'（允许 ('join', 'join_with_history', 'local_only')）");
  }
}

TEST(Agents, SplitAndDisplay) {
  EXPECT_EQ(split_agents(std::nullopt),
            (std::vector<std::string>{"workbuddy", "codex", "harness"}));
  // An empty list falls back to all three agents, as a missing one does, but a list of only
  // separators gives none. Pieces are trimmed and empty ones dropped.
  EXPECT_EQ(split_agents(""), (std::vector<std::string>{"workbuddy", "codex", "harness"}));
  EXPECT_EQ(split_agents(" codex , ,harness,"), (std::vector<std::string>{"codex", "harness"}));
  EXPECT_TRUE(split_agents(",").empty());
  // Known ids get a display name; unknown ones are shown as they are.
  EXPECT_EQ(agent_display("harness"), "DeepSeek Harness");
  EXPECT_EQ(agent_display("other"), "other");
}
