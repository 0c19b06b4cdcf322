/*
 * Checks how a team key and an invite are found and kept on disk: reading a one-line key file, the
 * layered lookup with its source label, the claim code taken from an installer's file name,
 * fingerprints, the install-state file, detecting a key that differs between the installer's
 * directory and the home, and writing a remembered key. Each test builds a Sandbox with an
 * installer-side directory and a home directory, and EnvGuard clears the environment variables a
 * lookup reads and restores them afterwards. fixed_local_time pins the clock handed to conflict
 * detection so the backup file name is predictable. The last test runs every path with
 * recognisable secrets and searches the combined output.
 */
#include "tavro_keyfile/keyfile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <initializer_list>

#include "platform/os.hpp"
#include "platform/text_file.hpp"
#include "tests/support/support.hpp"

using namespace tavro;
using namespace tavro::keyfile;
using tavro::test::mode_of;
using tavro::test::read_file;
using tavro::test::TempDir;
using tavro::test::write_file;

namespace {

// Restores the variables it touched, so one test's environment never leaks into the next.
struct EnvGuard {
  // One entry per name: the value before the test, or nullopt when the variable was unset.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  // Unsets each variable after saving it, so a test starts with none of them present and sets only
  // what it needs.
  explicit EnvGuard(std::initializer_list<std::string> names) {
    for (const auto& n : names) {
      saved.emplace_back(n, platform::get_env(n));
      platform::unset_env(n);
    }
  }
  ~EnvGuard() {
    // Puts back the saved value, or unsets a variable that was absent before.
    for (const auto& [n, v] : saved) v ? platform::set_env(n, *v) : platform::unset_env(n);
  }
};

// Entries in dir whose names begin with KEY_BACKUP_PREFIX; the error_code overload makes a missing
// or unreadable dir give an empty list instead of throwing.
std::vector<fs::path> backups_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().starts_with(KEY_BACKUP_PREFIX)) out.push_back(e.path());
  return out;
}

// 2026-03-04 05:06:07 local time, whatever the machine's zone.
platform::SysTime fixed_local_time() {
  // tm_year counts from 1900 and tm_mon from zero; tm_isdst of -1 lets mktime decide whether
  // daylight saving applies, so the same wall-clock time comes out in any zone.
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 4;
  tm.tm_hour = 5;
  tm.tm_min = 6;
  tm.tm_sec = 7;
  tm.tm_isdst = -1;
  // Cast to microsecond precision before it becomes a platform::SysTime.
  return std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::system_clock::from_time_t(std::mktime(&tm)));
}

// near plays the directory beside the installer and home the program's home; both exist from the
// start, so tests only add files to them.
struct Sandbox {
  TempDir dir{"tavro-keyfile"};
  fs::path near = dir / "dist";
  fs::path home = dir / "tavro-home";
  Sandbox() {
    fs::create_directories(near);
    fs::create_directories(home);
  }
};

}  // namespace

// The cases expect blank lines and lines starting with # to be skipped, the first remaining line
// trimmed at both ends, CR LF and lone CR to end lines, a leading UTF-8 byte-order mark dropped
// even before a comment, and any invalid UTF-8 to give an empty result.
TEST(OneLineFile, FirstMeaningfulLineTrimmed) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"blank, comment, padded value", "\n# team key\n  abc  \nnext\n", "abc"},
      {"CR LF line ends", "\r\n#c\r\n\tk-1\r\n", "k-1"},
      {"lone CR line ends", "# c\rvalue\r", "value"},
      {"no final newline", "only", "only"},
      {"byte-order mark dropped", "\xEF\xBB\xBFkey-with-bom\n", "key-with-bom"},
      {"byte-order mark before a comment", "\xEF\xBB\xBF# note\nreal\n", "real"},
      {"inner spaces kept", "  a b  \n", "a b"},
      {"comments and blanks only", "# a\n\n   \n#b", ""},
      {"empty", "", ""},
      {"not UTF-8", "abc\xff\n", ""},
  };
  TempDir t;
  for (const auto& c : cases) {
    // The same path is overwritten for each case, so no earlier content lingers.
    fs::path p = t / "one.txt";
    write_file(p, c.bytes);
    EXPECT_EQ(read_one_line(p), c.want) << c.name;
  }
  // A missing file and a directory both read as empty rather than throwing.
  EXPECT_EQ(read_one_line(t / "missing"), "");
  fs::create_directories(t / "dir");
  EXPECT_EQ(read_one_line(t / "dir"), "");
}

// Layers are added from the weakest up, so each check shows the new layer winning: home file, then
// the file beside the installer, then TAVRO_API_KEY, then the given argument. The second member of
// each Lookup labels the source; both members are empty when nothing is found.
TEST(LoadTeamKey, LayersInOrderWithSourceLabels) {
  EnvGuard env{"TAVRO_API_KEY", "TAVRO_HOME"};
  Sandbox s;
  fs::path near_file = s.near / KEY_FILENAME;
  fs::path home_file = s.home / KEY_FILENAME;

  EXPECT_EQ(load_team_key(std::nullopt, s.near, s.home), Lookup("", ""));

  write_file(home_file, "home-key\n");
  EXPECT_EQ(load_team_key(std::nullopt, s.near, s.home),
            Lookup("home-key", "file:" + home_file.string()));

  write_file(near_file, "near-key\n");
  EXPECT_EQ(load_team_key(std::nullopt, s.near, s.home),
            Lookup("near-key", "file:" + near_file.string()));

  platform::set_env("TAVRO_API_KEY", "  env-key \n");
  // The environment value is trimmed before use, as file lines and the argument are.
  EXPECT_EQ(load_team_key(std::nullopt, s.near, s.home), Lookup("env-key", "env:TAVRO_API_KEY"));
  // A given key of only spaces counts as not given.
  EXPECT_EQ(load_team_key("   ", s.near, s.home), Lookup("env-key", "env:TAVRO_API_KEY"));
  EXPECT_EQ(load_team_key(" argv-key ", s.near, s.home), Lookup("argv-key", "argv"));

  platform::set_env("TAVRO_API_KEY", "   ");
  // An environment value of only spaces is skipped like an unset one, so the lookup falls back to
  // the file beside the installer.
  EXPECT_EQ(load_team_key(std::nullopt, s.near, s.home).second, "file:" + near_file.string());
}

// A file beside the installer that is a directory, not valid UTF-8, or only comments yields no
// key, and the lookup goes on to the home file instead of stopping with an empty result.
TEST(LoadTeamKey, UnusableKeyFileFallsThroughToNextLayer) {
  EnvGuard env{"TAVRO_API_KEY"};
  Sandbox s;
  fs::path home_file = s.home / KEY_FILENAME;
  write_file(home_file, "home-key\n");
  const Lookup from_home{"home-key", "file:" + home_file.string()};

  fs::create_directories(s.near / KEY_FILENAME);  // a directory
  EXPECT_EQ(load_team_key(std::nullopt, s.near, s.home), from_home);
  // Removed so write_file can create a regular file at the same path.
  fs::remove(s.near / KEY_FILENAME);

  write_file(s.near / KEY_FILENAME, "\xC3\x28 not utf-8\n");
  EXPECT_EQ(load_team_key(std::nullopt, s.near, s.home), from_home);

  write_file(s.near / KEY_FILENAME, "# comment only\n");
  EXPECT_EQ(load_team_key(std::nullopt, s.near, s.home), from_home);
}

// With TAVRO_HOME set, default_home, the candidate list, the two-argument load_team_key and
// install_state_path all use that directory; candidate_paths lists the installer-side file before
// the home file, matching lookup precedence.
TEST(LoadTeamKey, DefaultHomeFollowsTavroHome) {
  EnvGuard env{"TAVRO_API_KEY", "TAVRO_HOME"};
  Sandbox s;
  platform::set_env("TAVRO_HOME", s.home.string());
  write_file(s.home / KEY_FILENAME, "k\n");
  EXPECT_EQ(default_home(), s.home);
  EXPECT_EQ(candidate_paths(s.near),
            (std::vector<fs::path>{s.near / KEY_FILENAME, s.home / KEY_FILENAME}));
  EXPECT_EQ(load_team_key(std::nullopt, s.near).first, "k");
  EXPECT_EQ(install_state_path(), s.home / INSTALL_STATE_FILENAME);
}

// Invites use only the argument, TAVRO_INVITE and a file beside the installer, in that order; a
// blank argument falls through to the environment.
TEST(LoadInvite, GivenEnvThenFileBesideInstallerOnly) {
  EnvGuard env{"TAVRO_INVITE", "TAVRO_HOME"};
  Sandbox s;
  platform::set_env("TAVRO_HOME", s.home.string());
  write_file(s.home / INVITE_FILENAME, "home-invite\n");  // never looked for there
  EXPECT_EQ(load_invite(std::nullopt, s.near), Lookup("", ""));

  fs::path near_file = s.near / INVITE_FILENAME;
  write_file(near_file, "# invite\n inv-1 \n");
  EXPECT_EQ(invite_candidate_paths(s.near), std::vector<fs::path>{near_file});
  EXPECT_EQ(load_invite(std::nullopt, s.near), Lookup("inv-1", "file:" + near_file.string()));
  platform::set_env("TAVRO_INVITE", "inv-env");
  EXPECT_EQ(load_invite(" ", s.near), Lookup("inv-env", "env:TAVRO_INVITE"));
  EXPECT_EQ(load_invite("inv-arg", s.near), Lookup("inv-arg", "argv"));
}

// The cases expect the whole base name to be install_tavro_, exactly twelve code characters and
// .exe, with case ignored and the code returned in lower case. Anything extra before, after or
// inside, such as a copy number or a .part suffix, gives an empty code.
TEST(ClaimCode, FromInstallerFileName) {
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"install_tavro_abcdefghij23.exe", "abcdefghij23"},
      {"/downloads/INSTALL_TAVRO_ABCDEFGHIJ23.EXE", "abcdefghij23"},
      {"Install_Tavro_aBcDeFgHiJ27.Exe", "abcdefghij27"},
      {"install_tavro_abcdefghij20.exe", ""},      // 0 is not in the alphabet
      {"install_tavro_abcdefghij18.exe", ""},      // nor 1 and 8
      {"install_tavro_abcdefghij29.exe", ""},      // nor 9
      {"install_tavro_abcdefghij2.exe", ""},       // 11 characters
      {"install_tavro_abcdefghij234.exe", ""},     // 13 characters
      {"install_tavro_abcdefghij23 (1).exe", ""},  // browser copy number
      {"install_tavro_abcdefghij23.exe.part", ""},
      {"xinstall_tavro_abcdefghij23.exe", ""},
      {"install_tavro_abcdefghij23.exe/", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(code_from_filename(c.path), c.want) << c.path;

  // Under Windows rules the backslashes separate directories, so only the last component is
  // matched; the OS is set back to linux afterwards so later tests run under linux rules.
  platform::set_os(platform::Os::windows);
  EXPECT_EQ(code_from_filename("C:\\Users\\me\\Downloads\\install_tavro_abcdefghij23.exe"),
            "abcdefghij23");
  platform::set_os(platform::Os::linux);
}

TEST(Fingerprint, First8HexOfSha256OrEmpty) {
  // ba7816bf is the start of the standard SHA-256 digest of "abc"; an empty key or invite gives an
  // empty fingerprint rather than the digest of nothing.
  EXPECT_EQ(key_fingerprint("abc"), "ba7816bf");
  EXPECT_EQ(invite_fingerprint("abc"), "ba7816bf");
  EXPECT_EQ(key_fingerprint(""), "");
  EXPECT_EQ(invite_fingerprint(""), "");
}

TEST(Howto, SixLinesWithWindowsPaths) {
  std::string h = howto();
  // Five line breaks with no trailing one make six lines.
  EXPECT_EQ(std::count(h.begin(), h.end(), '\n'), 5);
  EXPECT_TRUE(h.starts_with("请用以下任一方式提供团队 Key：\n  ① "));
  EXPECT_NE(h.find("<安装器同目录>\\tavro_team.key\n"), std::string::npos);
  EXPECT_NE(h.find("%USERPROFILE%\\.tavro\\tavro_team.key（装过一次后可复用）"), std::string::npos);
  EXPECT_TRUE(h.ends_with("\n（仓库里**不存** Key；这一步是刻意的。）"));
  // The help text covers the key only and never mentions the invite variable.
  EXPECT_EQ(h.find("TAVRO_INVITE"), std::string::npos);
}

TEST(InstallState, WriteReadAndBadFiles) {
  Sandbox s;
  // home does not exist yet, so the successful write below also shows that missing parent
  // directories are created.
  fs::path home = s.dir / "fresh" / "home";
  fs::path file = home / INSTALL_STATE_FILENAME;

  // A missing file reads as an empty object; an empty object or a non-object is refused without
  // creating the file.
  EXPECT_EQ(read_install_state(home), platform::Json::object());
  EXPECT_FALSE(write_install_state(platform::Json::object(), home));
  EXPECT_FALSE(write_install_state(platform::Json::array({1}), home));
  EXPECT_FALSE(fs::exists(file));

  platform::Json state = platform::Json::object();
  state["installed_at"] = "2026-03-04T05:06:07+0800";
  state["key_fp"] = "ba7816bf";
  state["agents"] = {"codex", "workbuddy"};
  state["enrolled"] = true;
  state["note"] = "装好了";
  ASSERT_EQ(write_install_state(state, home), file);
  // The file is pretty-printed with two-space indents, keys in insertion order rather than sorted,
  // non-ASCII text written as is, and a final newline.
  EXPECT_EQ(read_file(file),
            "{\n  \"installed_at\": \"2026-03-04T05:06:07+0800\",\n  \"key_fp\": \"ba7816bf\",\n"
            "  \"agents\": [\n    \"codex\",\n    \"workbuddy\"\n  ],\n  \"enrolled\": true,\n"
            "  \"note\": \"装好了\"\n}\n");
  EXPECT_EQ(read_install_state(home), state);

  // An array, truncated JSON, a bare string, an empty file and invalid UTF-8 all read back as an
  // empty object rather than an error.
  for (const char* bad : {"[1, 2]", "{\"a\": ", "\"text\"", "", "\xff{}"}) {
    write_file(file, bad);
    EXPECT_EQ(read_install_state(home), platform::Json::object()) << bad;
  }

  // A home that is a file: nothing can be written, and nothing is thrown.
  write_file(s.dir / "plain", "x");
  EXPECT_FALSE(write_install_state(state, s.dir / "plain"));
}

// kind is empty when there is no home key or both files give the same key after one-line reading,
// stale_only when only the home has a key, and conflict when the two differ. Only a conflict
// leaves a backup, and a message exists exactly when kind is set.
TEST(KeyConflict, KindsAndBackups) {
  struct Case {
    const char* name;
    std::optional<std::string> near, home;
    std::string kind;
  } cases[] = {
      {"no key files", std::nullopt, std::nullopt, ""},
      {"only beside the installer", "new-key\n", std::nullopt, ""},
      {"equal keys, different padding", "same\n", "# old\n  same  \n", ""},
      {"only in the Tavro home", std::nullopt, "old-key\n", "stale_only"},
      {"different keys", "new-key\n", "old-key\n", "conflict"},
  };
  for (const auto& c : cases) {
    Sandbox s;
    if (c.near) write_file(s.near / KEY_FILENAME, *c.near);
    if (c.home) write_file(s.home / KEY_FILENAME, *c.home);
    KeyConflict k = detect_key_conflict(s.near, s.home, true, fixed_local_time());
    EXPECT_EQ(k.kind, c.kind) << c.name;
    // A fingerprint is set only for a file that exists, computed from its trimmed first meaningful
    // line.
    EXPECT_EQ(k.near_fp, c.near ? key_fingerprint(read_one_line(s.near / KEY_FILENAME)) : "");
    EXPECT_EQ(k.home_fp, c.home ? key_fingerprint(read_one_line(s.home / KEY_FILENAME)) : "");
    EXPECT_EQ(backups_in(s.home).size(), c.kind == "conflict" ? 1u : 0u) << c.name;
    EXPECT_EQ(k.message.empty(), c.kind.empty()) << c.name;
    // The home's key file is never moved or changed.
    if (c.home) {
      EXPECT_EQ(read_file(s.home / KEY_FILENAME), *c.home);
    }
  }
}

TEST(KeyConflict, ConflictBacksUpExactCopyWithMessage) {
  Sandbox s;
  write_file(s.near / KEY_FILENAME, "new-key\n");
  write_file(s.home / KEY_FILENAME, "# kept comment\r\nold-key\r\n");
  KeyConflict k = detect_key_conflict(s.near, s.home, true, fixed_local_time());
  // The backup name is the key file name, .bak- and the given local time as YYYYMMDD-HHMMSS; its
  // content is a byte-for-byte copy, comment and CR LF included, readable only by the owner.
  fs::path bak = s.home / "tavro_team.key.bak-20260304-050607";
  ASSERT_EQ(k.backup_path, bak.string());
  EXPECT_EQ(read_file(bak), "# kept comment\r\nold-key\r\n");
  EXPECT_EQ(mode_of(bak), "600");
  EXPECT_EQ(k.message, "⚠️ 检测到本机已有一把**旧 Key**（指纹 " +
                           key_fingerprint("old-key") + "），与新包随附的 Key（指纹 " +
                           key_fingerprint("new-key") +
                           "）不同。\n"
                           "   本次使用**新包那把**；旧 Key 已备份为：\n"
                           "   " +
                           bak.string() +
                           "\n"
                           "   （旧文件保留未删 —— 若新 Key 401，可把它改回来排查。）");
  // to_json emits kind, near_fp, home_fp, backup_path and message in that order.
  EXPECT_EQ(platform::dump_line(k.to_json()),
            "{\"kind\":\"conflict\",\"near_fp\":\"" + k.near_fp + "\",\"home_fp\":\"" + k.home_fp +
                "\",\"backup_path\":\"" + bak.string() +
                "\",\"message\":" + platform::dump_line(k.message) + "}");

  // Without backup: same kind, no file.
  Sandbox s2;
  write_file(s2.near / KEY_FILENAME, "new-key\n");
  write_file(s2.home / KEY_FILENAME, "old-key\n");
  // With backup off and no time given, the kind is still conflict but no file is made and
  // backup_path stays empty.
  KeyConflict nb = detect_key_conflict(s2.near, s2.home, false);
  EXPECT_EQ(nb.kind, "conflict");
  EXPECT_EQ(nb.backup_path, "");
  EXPECT_TRUE(backups_in(s2.home).empty());
}

// A failed copy leaves backup_path empty and adds a failure line to the message, and the home's
// key file keeps its content.
TEST(KeyConflict, FailedBackupIsReportedNotThrown) {
  Sandbox s;
  write_file(s.near / KEY_FILENAME, "new-key\n");
  write_file(s.home / KEY_FILENAME, "old-key\n");
  // A directory in the way of the backup name makes the copy fail.
  fs::create_directories(s.home / "tavro_team.key.bak-20260304-050607");
  KeyConflict k = detect_key_conflict(s.near, s.home, true, fixed_local_time());
  EXPECT_EQ(k.kind, "conflict");
  EXPECT_EQ(k.backup_path, "");
  EXPECT_NE(k.message.find("\n   （备份失败，原文件未动）\n"), std::string::npos);
  EXPECT_EQ(read_file(s.home / KEY_FILENAME), "old-key\n");
}

TEST(KeyConflict, StaleOnlyMessageAndEnvironmentKeyTakesNoPart) {
  EnvGuard env{"TAVRO_API_KEY"};
  Sandbox s;
  write_file(s.home / KEY_FILENAME, "old-key\n");
  // The stale_only message says the home key will be used and names its path as the one to delete.
  KeyConflict k = detect_key_conflict(s.near, s.home);
  EXPECT_EQ(k.message,
            "⚠️ 新包**没有**随附 Key，本次将使用本机已有的 Key（指纹 " +
                key_fingerprint("old-key") +
                "）。\n"
                "   若它是被轮换过的旧 Key，Agent 会一直 401 invalid api key ——\n"
                "   处置：到账号中心重新出包，或删掉 " +
                (s.home / KEY_FILENAME).string() + " 后重装。");

  platform::set_env("TAVRO_API_KEY", "env-key");
  write_file(s.near / KEY_FILENAME, "new-key\n");
  // The environment key wins the lookup, yet conflict detection compares only the two files and
  // still reports conflict.
  EXPECT_EQ(load_team_key(std::nullopt, s.near, s.home).first, "env-key");
  EXPECT_EQ(detect_key_conflict(s.near, s.home, false).kind, "conflict");
}

// A blank key writes nothing and creates no directory; otherwise the trimmed key plus one newline
// is written, missing directories are created, and the file mode ends up 600.
TEST(RememberKey, WritesTrimmedKeyOwnerOnly) {
  Sandbox s;
  fs::path home = s.dir / "a" / "b" / ".tavro";
  EXPECT_FALSE(remember_key("   ", home));
  EXPECT_FALSE(fs::exists(home));

  ASSERT_EQ(remember_key("  key-1 \n", home), home / KEY_FILENAME);
  EXPECT_EQ(read_file(home / KEY_FILENAME), "key-1\n");
  EXPECT_EQ(mode_of(home / KEY_FILENAME), "600");

  // A key file left readable by others is narrowed when it is rewritten.
  fs::permissions(home / KEY_FILENAME, fs::perms(0644));
  ASSERT_TRUE(remember_key("key-2", home));
  EXPECT_EQ(read_file(home / KEY_FILENAME), "key-2\n");
  EXPECT_EQ(mode_of(home / KEY_FILENAME), "600");

  // A home that cannot hold files: empty result, no key anywhere under the sandbox.
  write_file(s.dir / "not-a-dir", "x");
  // A home path that is a regular file makes the write fail; read_tree then shows the key was not
  // left in any other file under the sandbox.
  EXPECT_FALSE(remember_key("key-3", s.dir / "not-a-dir"));
  EXPECT_EQ(tavro::test::read_tree(s.dir.path).find("key-3"), std::string::npos);
}

TEST(RememberKeyCommand, ExitCodesAndLines) {
  // TAVRO_API_KEY is cleared, so with no argument the only sources are the key files.
  EnvGuard env{"TAVRO_API_KEY"};
  Sandbox s;
  std::vector<std::string> lines;
  platform::LogFn log = [&](const std::string& l) { lines.push_back(l); };

  // Exit 1 with a single line carrying the help text, and no file written.
  EXPECT_EQ(remember_key_cli(std::nullopt, s.home, log), 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "没有拿到 Key，无法记住。\n" + howto());
  EXPECT_FALSE(fs::exists(s.home / KEY_FILENAME));

  fs::path file = s.home / KEY_FILENAME;
  // Two runs show that remembering the same key again overwrites the file with the same content
  // and reports the same two lines.
  for (int run = 0; run < 2; ++run) {
    lines.clear();
    EXPECT_EQ(remember_key_cli("  team-key ", s.home, log), 0);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "✅ 已记住 Key（指纹 " + key_fingerprint("team-key") + "，来源 argv）→ " +
                             file.string(),
                         "   下次装其它 Agent / 新机器时，不填 Key 也能自动读到。"}));
    EXPECT_EQ(read_file(file), "team-key\n");
    EXPECT_EQ(mode_of(file), "600");
  }

  // With no key given, the remembered file itself is found and written back unchanged.
  lines.clear();
  EXPECT_EQ(remember_key_cli(std::nullopt, s.home, log), 0);
  EXPECT_NE(lines.at(0).find("来源 file:" + file.string()), std::string::npos);

  lines.clear();
  write_file(s.dir / "blocked", "x");
  // A blocked home gives exit 1 and one failure line without the help text.
  EXPECT_EQ(remember_key_cli("team-key", s.dir / "blocked", log), 1);
  EXPECT_EQ(lines, std::vector<std::string>{"写入失败（不影响使用，下次粘贴即可）。"});
}

// A recognisable key fed through every path must surface only as its fingerprint.
TEST(Secrets, KeyAndInviteNeverInOutputs) {
  EnvGuard env{"TAVRO_API_KEY", "TAVRO_INVITE"};
  // Distinct recognisable values, so a leak of any one can be told apart in the output.
  const std::string key = "SECRET-KEY-0123456789abcdefXYZ";
  const std::string old_key = "SECRET-OLD-9876543210zyxwvuQRS";
  const std::string invite = "SECRET-INVITE-42424242";
  Sandbox s;
  std::string out;
  platform::LogFn log = [&](const std::string& l) { out += l + "\n"; };

  write_file(s.near / KEY_FILENAME, key + "\n");
  write_file(s.home / KEY_FILENAME, old_key + "\n");
  write_file(s.near / INVITE_FILENAME, invite + "\n");
  out += load_team_key(std::nullopt, s.near, s.home).second;
  out += load_invite(std::nullopt, s.near).second;
  out += detect_key_conflict(s.near, s.home).to_json().dump();
  fs::remove(s.near / KEY_FILENAME);
  out += detect_key_conflict(s.near, s.home).to_json().dump();
  platform::set_env("TAVRO_API_KEY", key);
  platform::set_env("TAVRO_INVITE", invite);
  // The zero-argument lookups read the environment values set just above.
  out += load_team_key().second + load_invite().second;
  remember_key_cli(std::nullopt, s.home, log);
  remember_key_cli(key, s.dir / "missing" / "x", log);
  write_file(s.dir / "blocked", "x");
  remember_key_cli(key, s.dir / "blocked", log);

  for (const auto& secret : {key, old_key, invite}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
    // The first 12 characters are searched too, so a truncated or partly masked secret would also
    // be caught.
    EXPECT_EQ(out.find(secret.substr(0, 12)), std::string::npos) << secret;
  }
  // The fingerprint must appear, showing the output did report the key in its allowed form.
  EXPECT_NE(out.find(key_fingerprint(key)), std::string::npos);
}
