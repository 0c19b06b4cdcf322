// The delivered single file, copied alone into an empty folder the way a user downloads it: a
// full install from the data it carries, reuse and repair of its unpack folder, commands that
// need no data, files beside it, and copies that were cut short or damaged.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/hash.hpp"
#include "platform/json.hpp"
#include "tests/support/support.hpp"
#include "tests/unit/packages/fixture.hpp"
#include "tools/memory_service/service.hpp"

using namespace tavro::test;
using tavro::memsvc::MemoryService;
using tavro::platform::Json;

namespace {

const std::string KEY = "tk-team-DELIVERYKEY-5a6b7c8d9e0f";
const std::string CODE = "deliverabcd2";

Json seed() {
  Json s = Json::object();
  s["region"] = "dev-local";
  s["keys"][KEY] = {{"org", "org-1"}, {"key_id", "5a6b7c8d"}};
  s["orgs"]["org-1"] = {{"display", "测试团队"},
                        {"approval", "auto"},
                        {"members", {{{"user_id", "alice"}, {"status", "approved"}}}}};
  s["claims"][CODE] = KEY;
  return s;
}

fs::path delivered() { return build_dir() / "dist" / "tavro-installer"; }

// Where the program ends and the appended data begins, as the packer recorded it.
std::uint64_t program_size() {
  const std::string bytes = read_file(delivered());
  const auto at = bytes.find("TAVRO-PAYLOAD-SLOT-1:3f9c51e7a2b");
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + 32 + i]);
  return v;
}

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A user's machine: HOME is the sandbox, and a caller's XDG_CACHE_HOME outside it that a
// --home run must not use.
struct Machine {
  TempDir dir{"tavro-delivery"};
  fs::path home = dir.path / "home";
  fs::path outside_cache = dir.path / "outside-cache";
  fs::path cache_root = home / ".cache" / "tavro-installer";
  MemoryService service{seed()};
  std::map<std::string, std::string> env;

  Machine() {
    fs::create_directories(home);
    service.start();
    env = {{"HOME", home.string()},
           {"TAVRO_BASE_URL", service.base_url()},
           {"XDG_CACHE_HOME", outside_cache.string()}};
  }
  ~Machine() { service.stop(); }

  // The delivered file alone in a fresh folder, under the given name.
  fs::path download(const std::string& name, const std::string& folder = "download") {
    fs::path d = dir.path / folder;
    fs::create_directories(d);
    fs::copy_file(delivered(), d / name, fs::copy_options::overwrite_existing);
    return d / name;
  }
  tavro::platform::ProcessResult run(const fs::path& exe, std::vector<std::string> args) {
    return run_program(exe, args, env, dir.path, 300);
  }
  std::vector<std::string> quick_install() const {
    return {"--cli", "--home",        home.string(), "--agents",
            "codex", "--no-packages", "--no-card",   "--skip-autoupdate"};
  }
  // The one unpack folder (named by the file's digest) and nothing else under the root.
  fs::path unpacked(const fs::path& exe) const {
    return cache_root / tavro::platform::sha256_file(exe)->substr(0, 16);
  }
};

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(Delivered, FileIsStrippedAndCarriesItsSumBeside) {
  ASSERT_TRUE(fs::exists(delivered()));
  std::string sums = read_file(delivered().string() + ".sha256");
  EXPECT_EQ(sums, *tavro::platform::sha256_file(delivered()) + "  tavro-installer\n");
  auto file = run_program("/usr/bin/file", {delivered().string()});
  if (file.ok()) {
    EXPECT_NE(file.out.find("stripped"), std::string::npos) << file.out;
  }
  EXPECT_EQ(file.out.find("not stripped"), std::string::npos) << file.out;
}

// The main path: renamed with a claim code, alone in its folder, a full install with packages
// from its own wheels; then the unpack folder is reused, repaired when changed, and other
// versions' folders are cleared.
TEST(Delivered, InstallsFromItsOwnDataThenReusesAndRepairsTheFolder) {
  Machine m;
  fs::path python = tavro::test::packages::fresh_venv(m.dir.path / "venv");
  ASSERT_FALSE(python.empty());
  fs::path exe = m.download("install_tavro_" + CODE + ".exe");
  fs::create_directories(m.cache_root / "0123456789abcdef");  // an older version's folder

  auto first = m.run(exe, {"--cli", "--home", m.home.string(), "--agents", "workbuddy,codex",
                           "--python", python.string(), "--skip-autoupdate", "--no-card"});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  const std::string fp = tavro::platform::sha256_file(exe)->substr(0, 8);
  EXPECT_EQ(first.out.rfind("安装器版本 " + fp, 0), 0u) << first.out;
  Json r = printed_result(first.out);
  ASSERT_TRUE(r.is_object()) << first.out;
  EXPECT_EQ(r["key_fp"], tavro::platform::fingerprint8(KEY));  // from the claim code
  EXPECT_EQ(r["agents"]["workbuddy"]["ok"], true);
  EXPECT_EQ(r["agents"]["codex"]["ok"], true);

  const fs::path folder = m.unpacked(exe);
  EXPECT_NE(first.out.find("[离线] 使用内置安装包：" + (folder / "wheels").string()),
            std::string::npos)
      << first.out;
  auto imported = run_program(python, {"-c", "import tavro, tavro_mcp"});
  EXPECT_TRUE(imported.ok()) << imported.err;
  EXPECT_EQ(names_in(m.cache_root), std::vector<std::string>{folder.filename().string()});
  EXPECT_EQ(mode_of(m.cache_root), "700");
  EXPECT_EQ(mode_of(folder), "700");
  EXPECT_TRUE(fs::exists(folder / "tavro_agent_rules.md"));
  EXPECT_FALSE(fs::exists(m.outside_cache));  // the sandbox's own cache, not the caller's
  EXPECT_EQ(names_in(exe.parent_path()), std::vector<std::string>{exe.filename().string()});

  // Reused as it is.
  const ino_t inode = inode_of(folder);
  auto second = m.run(exe, m.quick_install());
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_EQ(inode_of(folder), inode);

  // A changed file and a stray extra wheel each make the next run unpack again.
  const std::string rules = read_file(folder / "tavro_agent_rules.md");
  for (const auto& tamper : std::vector<std::pair<fs::path, std::string>>{
           {folder / "tavro_agent_rules.md", "changed\n"},
           {folder / "wheels" / "evil-9.9-py3-none-any.whl", "x"}}) {
    write_file(tamper.first, tamper.second);
    const ino_t before = inode_of(folder);
    auto again = m.run(exe, m.quick_install());
    ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
    EXPECT_NE(inode_of(folder), before) << tamper.first;
    EXPECT_EQ(read_file(folder / "tavro_agent_rules.md"), rules);
    EXPECT_FALSE(fs::exists(folder / "wheels" / "evil-9.9-py3-none-any.whl"));
    EXPECT_EQ(names_in(m.cache_root), std::vector<std::string>{folder.filename().string()});
  }
}

// Commands that need no data file leave no unpack folder; the team key beside the started file
// is still found there, and the window module travels inside the file when it is built.
TEST(Delivered, CommandsWithoutDataUnpackNothingAndFilesBesideAreFound) {
  Machine m;
  fs::path exe = m.download("tavro-installer");
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--cli", "--list", "--home", m.home.string()},
                                             {"--check-status", "--home", m.home.string()}}) {
    auto r = m.run(exe, args);
    EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 3) << args[1] << r.out << r.err;
    EXPECT_FALSE(fs::exists(m.home / ".cache")) << args[1];
  }

  write_file(exe.parent_path() / "tavro_team.key", KEY + "\n");
  auto r = m.run(exe, m.quick_install());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  Json result = printed_result(r.out);
  EXPECT_EQ(result["key_source"], "file:" + (exe.parent_path() / "tavro_team.key").string());
  if (fs::exists(build_dir() / "data" / "tavro_window.so")) {
    EXPECT_TRUE(fs::exists(m.unpacked(exe) / "tavro_window.so"));
  }
  EXPECT_EQ(r.out.find(KEY), std::string::npos);
}

// A copy cut short fails on any command; a flipped byte in the data fails when the data is
// needed. Both with the clear message, a failure record and no unpack folder left behind.
TEST(Delivered, DamagedCopiesFailClearlyWithARecord) {
  const auto size = fs::file_size(delivered());
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> damage;
    std::vector<std::string> extra;  // the command, after the sandbox options
    std::string message;
  };
  const std::vector<Case> cases = {
      {"cut short",
       [&](const fs::path& p) { fs::resize_file(p, size - 1000); },
       {"--list"},
       "安装器文件不完整：内置数据缺少 1000 字节"},
      {"only the program left",
       [&](const fs::path& p) { fs::resize_file(p, program_size()); },
       {"--agents", "codex", "--no-packages"},
       "安装器文件不完整"},
      {"flipped byte",
       [&](const fs::path& p) {
         std::string b = read_file(p);
         b[b.size() - 200] ^= 0x55;
         write_file(p, b);
       },
       {"--agents", "codex", "--no-packages", "--skip-autoupdate", "--no-card"},
       "安装器文件已损坏：内置数据校验失败"},
  };
  for (const auto& c : cases) {
    Machine m;
    fs::path exe = m.download("tavro-installer");
    c.damage(exe);
    std::vector<std::string> args = {"--cli", "--home", m.home.string(), "--key", KEY};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = m.run(exe, args);
    EXPECT_EQ(r.exit_code, 1) << c.name << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << c.name << r.out << r.err;
    fs::path log = m.home / ".tavro" / "install_failure.log";
    ASSERT_TRUE(fs::exists(log)) << c.name;
    EXPECT_NE(read_file(log).find(c.message), std::string::npos) << c.name;
    EXPECT_EQ(read_file(log).find(KEY), std::string::npos) << c.name;
    EXPECT_TRUE(names_in(m.cache_root).empty()) << c.name;
    EXPECT_FALSE(fs::exists(m.home / ".codex" / "config.toml")) << c.name;
  }
}
