/*
 * Integration tests for sharing agent history with the team memory service, using the shipped
 * packages installed into a venv. The fixture writes eight files across two agent directories in
 * the sandbox, plus decoy files in the real home. share() drives share_stage, and held_texts()
 * reads back what the service stores. The first test walks through preview, share, rerun, undo and
 * a share after the undo in-process. The second runs the same flow through the installer
 * executable and checks that consent is required and that --undo-share withdraws a batch.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "installer_gui/install.hpp"
#include "installer_gui/packages.hpp"
#include "installer_gui/sharing.hpp"
#include "platform/json.hpp"
#include "tests/unit/sharing/fixture.hpp"

namespace tavro::test::sharing {
namespace {

// A sandbox home with WorkBuddy and CodeX history and the shipped packages in a venv; other
// history in the real home (HOME) must never be read.
class SharingFlowTest : public SharingTest {
 protected:
  // Interpreter of the venv created in SetUp; it is empty if the venv could not be created.
  fs::path python;

  void SetUp() override {
    SharingTest::SetUp();
    const fs::path wb = targets.workbuddy_dir(), cx = targets.codex_dir();
    write_file(wb / "IDENTITY.md", "# 我是谁\n我是这台机器上的助手。\n");
    write_file(wb / "SOUL.md", "# 性格\n少说多做。\n");
    write_file(wb / "MEMORY.md", "# 记忆\n周五不发布。\n");
    write_file(wb / "skills/deploy/SKILL.md", "# 发布\n先跑测试再发布。\n");
    write_file(wb / "memory/2024/notes.md", "# 笔记\n数据库在 10.0.0.5。\n");
    write_file(cx / "AGENTS.md", "# 全局说明\n用中文回答。\n");
    write_file(cx / "skills/review/SKILL.md", "# 审查\n先看测试。\n");
    write_file(cx / "memories/a.md", "# 偏好\n缩进两格。\n");
    // These decoys sit in the real home; the first test asserts that no log line contains their
    // REAL HOME marker.
    for (const char* dir : {".workbuddy", ".codex"}) {
      write_file(home / dir / "MEMORY.md", "REAL HOME MEMORY\n");
      write_file(home / dir / "memories/real.md", "REAL HOME NOTE\n");
    }

    python = packages::fresh_venv(tmp / "venv");
    ASSERT_FALSE(python.empty());
    fs::path wheels = build_dir() / "data" / installer::WHEELS_DIRNAME;
    for (const auto& name : installer::WHEEL_FILES)
      ASSERT_TRUE(fs::exists(wheels / name)) << "the build did not ship " << name;
    // An empty logger is passed because install output is not part of what these tests check.
    installer::install_packages(python, wheels, {}, targets.tavro_home());
  }
  // A multiset keeps equal texts from different files counted separately, so a comparison with the
  // preview's items catches duplicates and drops.
  std::multiset<std::string> held_texts() const {
    std::multiset<std::string> out;
    const Json state = service->state();
    for (const auto& m : state["memories"]) out.insert(m["text"].get<std::string>());
    return out;
  }
  // Fills result in place and also returns it; harness has no files in this sandbox, so only two
  // agents contribute.
  Json share(Json& result) {
    installer::ShareStageInput in;
    in.targets = &targets;
    in.agents = {"workbuddy", "codex", "harness"};
    in.python = python;
    in.key = KEY;
    in.subject = "alice";
    in.device_id = "dev-0123456789abcdef";
    in.log = logger();
    installer::share_stage(in, result);
    return result;
  }
};

TEST_F(SharingFlowTest, PreviewShareLedgerUndoWithTheRealPackages) {
  Json preview = installer::share_history_preview(targets, {"workbuddy", "codex", "harness"},
                                                  python, logger());
  // Eight files are found and three persona files are skipped. Workbuddy gives 5 with 2 persona (3
  // shared) and codex gives 3 with 1 persona (2 shared), so 3 + 2 = 5 are shared.
  ASSERT_EQ(preview["summary"].size(), 2u) << preview.dump();
  EXPECT_EQ(preview["summary"][0]["count"], 5);
  EXPECT_EQ(preview["summary"][0]["kinds"]["persona"], 2);
  EXPECT_EQ(preview["summary"][1]["count"], 3);
  EXPECT_EQ(preview["persona_skipped"], 3);
  EXPECT_EQ(preview["total"], 5);
  std::multiset<std::string> previewed;
  for (const auto& item : preview["items"]) {
    EXPECT_NE(item["kind"], "persona");
    previewed.insert(item["text"].get<std::string>());
  }

  Json first = Json::object();
  share(first);
  const std::string id = first["shared"]["source_id"];
  EXPECT_EQ(first["shared"]["inserted"], 5) << first.dump();
  // Exactly the previewed texts reach the service, no more and no fewer.
  EXPECT_EQ(held_texts(), previewed);
  const Json state = service->state();
  for (const auto& m : state["memories"]) {
    EXPECT_EQ(m["source_id"], id);
    EXPECT_EQ(m["metadata"]["shared_via"], "m2b3");
    EXPECT_EQ(m["metadata"]["device_id"], "dev-0123456789abcdef");
    EXPECT_EQ(m["metadata"]["shared_by"], "alice");
  }
  Json entries = ledger();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["source_id"], id);
  EXPECT_EQ(entries[0]["items"], 5);
  EXPECT_EQ(entries[0]["persona_skipped"], 3);

  // A second share of unchanged files inserts nothing and skips all 5.
  Json second = Json::object();
  share(second);
  EXPECT_EQ(second["shared"]["inserted"], 0);
  EXPECT_EQ(second["shared"]["skipped"], 5);

  Json answer = installer::undo_shared_source(id, KEY, logger());
  EXPECT_EQ(answer["deleted"], 5);
  EXPECT_TRUE(held_texts().empty());
  // After the undo, sharing again still inserts 0 and the service stays empty, so withdrawn items
  // are not uploaded a second time.
  Json third = Json::object();
  share(third);
  EXPECT_EQ(third["shared"]["inserted"], 0);
  EXPECT_TRUE(held_texts().empty());

  for (const auto& line : log) {
    EXPECT_EQ(line.find("REAL HOME"), std::string::npos) << line;
    EXPECT_EQ(line.find(KEY), std::string::npos) << line;
  }
}

// The unattended command line: without the flag nothing leaves; with it the previewed items
// are uploaded and recorded, and --undo-share withdraws them.
TEST_F(SharingFlowTest, CommandLineSharesOnlyWithConsentAndWithdraws) {
  Json preview =
      installer::share_history_preview(targets, {"workbuddy", "codex"}, python, logger());
  std::multiset<std::string> previewed;
  for (const auto& item : preview["items"]) previewed.insert(item["text"].get<std::string>());
  ASSERT_EQ(previewed.size(), 5u);

  // HOME points at the directory holding the decoys, so the executable would pick them up if it
  // read the real home.
  const std::map<std::string, std::string> env = {{"TAVRO_BASE_URL", service->base_url()},
                                                  {"HOME", home.string()}};
  std::vector<std::string> args = {"--cli",
                                   "--home",
                                   targets.home.string(),
                                   "--agents",
                                   "workbuddy,codex",
                                   "--key",
                                   KEY,
                                   "--python",
                                   python.string(),
                                   "--no-packages",
                                   "--join-scope",
                                   "join_with_history",
                                   "--no-card",
                                   "--skip-autoupdate"};
  std::string printed;
  auto r = run_program(installer_exe(), args, env);
  printed += r.out + r.err;
  // Without --i-understand-irreversible the run exits 1, and the check below requires that the
  // service received no request at all.
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  // The failure printer masks the flag's name like any long token; the rest is exact.
  EXPECT_NE((r.out + r.err)
                .find(installer::SHARE_CONSENT_ERROR.substr(
                    0, installer::SHARE_CONSENT_ERROR.find("--i-understand"))),
            std::string::npos)
      << r.out << r.err;
  EXPECT_TRUE(service->requests().empty());

  args.push_back("--i-understand-irreversible");
  // Gets a longer timeout because this run performs the upload.
  r = run_program(installer_exe(), args, env, {}, 300);
  printed += r.out + r.err;
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(held_texts(), previewed);
  Json entries = ledger();
  ASSERT_EQ(entries.size(), 1u);
  const std::string id = entries[0]["source_id"];
  EXPECT_EQ(entries[0]["inserted"], 5);
  EXPECT_NE(r.out.find("批次号 " + id), std::string::npos) << r.out;

  r = run_program(installer_exe(), {"--undo-share", id, "--key", KEY}, env);
  printed += r.out + r.err;
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("  ✅ 已撤回批次 " + id + "：删除 5 条"), std::string::npos) << r.out;
  EXPECT_TRUE(held_texts().empty());

  // An id that matches no recorded batch makes the undo exit 1.
  r = run_program(installer_exe(), {"--undo-share", "m2b3-000000000000", "--key", KEY}, env);
  printed += r.out + r.err;
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;

  // printed holds the output of all four runs, so the key must be absent from every one of them.
  EXPECT_EQ(printed.find(KEY), std::string::npos);
}

}  // namespace
}  // namespace tavro::test::sharing
