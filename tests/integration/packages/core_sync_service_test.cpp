/*
 * Installs the shipped wheels into a fresh venv, then runs core sync three times against an
 * in-process memory service seeded with one team key. The three runs are a first upload, an
 * unchanged rerun, and a run after the service lists this instance as pending. The fixture's
 * logger and the records vector collect every logged line and sync result, so a final scan can
 * check that neither the key nor the instance secret was ever written out.
 */
#include <gtest/gtest.h>

#include "installer_gui/packages.hpp"
#include "platform/json.hpp"
#include "platform/os.hpp"
#include "tests/unit/packages/fixture.hpp"
#include "tools/memory_service/service.hpp"

namespace tavro::test::packages {
namespace {

using platform::Json;

const std::string KEY = "tk-live-0123456789abcdef";
const std::string INSTANCE_SECRET = "inst-secret-9f8e7d6c5b4a";

class ShippedPackagesTest : public PackagesTest {
 protected:
  std::vector<std::string> log;
  platform::LogFn logger() {
    // Captures this, so the returned function must not outlive the fixture; every call appends to
    // the one shared log, so log.front() and log.back() depend on the order of calls.
    return [this](const std::string& line) { log.push_back(line); };
  }
};

// The wheels the build ships install offline into a fresh venv, and their core sync uploads
// this machine's identity files once, skips them on a rerun, and is told apart when the
// device still awaits approval. Nothing secret reaches the log or the records.
TEST_F(ShippedPackagesTest, InstallThenCoreSyncAgainstTheService) {
  fs::path wheels = build_dir() / "data" / installer::WHEELS_DIRNAME;
  for (const auto& name : installer::WHEEL_FILES)
    ASSERT_TRUE(fs::exists(wheels / name)) << "the build did not ship " << name;
  fs::path python = fresh_venv(tmp / "venv");
  ASSERT_FALSE(python.empty());
  fs::path tavro_home = home / ".tavro";

  installer::install_packages(python, wheels, logger(), tavro_home);
  // The first logged line must name the offline wheel directory, so install_packages has to log
  // this before anything else.
  EXPECT_EQ(log.front(), "[离线] 使用内置安装包：" + wheels.string());

  Json seed = Json::object();
  seed["keys"][KEY]["org"] = "org-1";
  memsvc::MemoryService service(seed);
  service.start();
  // Must be set before the first _run_core_sync so every sync is pointed at this service.
  platform::set_env("TAVRO_BASE_URL", service.base_url());
  write_file(tavro_home / "tavro_team.key", KEY + "\n");
  write_file(home / ".workbuddy/IDENTITY.md", "# 我是谁\n我是这台机器上的助手。\n");
  write_file(home / ".workbuddy/skills/deploy/SKILL.md", "# 发布\n先跑测试再发布。\n");

  std::vector<Json> records;
  records.push_back(installer::_run_core_sync(python, logger(), tavro_home));
  EXPECT_EQ(platform::dump_line(records.back()),
            R"({"rc":0,"result":{"ok":true,"items":2,"result":{"inserted":2,"skipped":0}}})");
  EXPECT_EQ(log.back(), "  ✅ 核心记忆已同步：2 条（新增 2 / 跳过 0）");

  records.push_back(installer::_run_core_sync(python, logger(), tavro_home));
  // With unchanged files the rerun inserts 0 and skips both items.
  EXPECT_EQ(records.back()["result"]["result"], Json({{"inserted", 0}, {"skipped", 2}}));

  write_file(tavro_home / "instance.json",
             Json{{"local_instance_id", "inst-1"}, {"secret", INSTANCE_SECRET}}.dump());
  // instance.json names inst-1 and the service now lists inst-1 as pending, so the third sync must
  // report rc 1, reason ingest_failed and core_sync_pending.
  service.edit_state([](Json& s) { s["pending_instances"] = Json::array({"inst-1"}); });
  records.push_back(installer::_run_core_sync(python, logger(), tavro_home));
  EXPECT_EQ(records.back()["rc"], 1);
  EXPECT_EQ(records.back()["result"]["reason"], "ingest_failed");
  EXPECT_EQ(records.back()["core_sync_pending"], true);
  EXPECT_EQ(log.back().rfind("    ⇒ 批准后补传任选其一", 0), 0u);

  // The scan covers both the log lines and the serialized records, so a secret echoed in either
  // place fails the test.
  service.stop();
  std::string everything;
  for (const auto& line : log) everything += line + "\n";
  for (const auto& r : records) everything += platform::dump_line(r) + "\n";
  EXPECT_EQ(everything.find(KEY), std::string::npos);
  EXPECT_EQ(everything.find(INSTANCE_SECRET), std::string::npos);
}

}  // namespace
}  // namespace tavro::test::packages
