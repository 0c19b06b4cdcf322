#pragma once
// Where the team key and the invite code come from, how they are shown (only as fingerprints),
// the claim code in the installer's file name, the install state file and key backups.
// No function here throws: lookups give empty values, writers an empty result.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/time.hpp"

namespace tavro::keyfile {

namespace fs = std::filesystem;

inline const std::string KEY_FILENAME = "tavro_team.key";
inline const std::string INVITE_FILENAME = "tavro_invite.txt";
inline const std::string INSTALL_STATE_FILENAME = "install_state.json";
inline const std::string KEY_BACKUP_PREFIX = "tavro_team.key.bak-";
// Matched against the lower-cased file name, without regard to case.
inline const std::string CLAIM_FILENAME_RE = R"(^install_tavro_([a-z2-7]{12})\.exe$)";

// (value, source label); both empty when nothing was found.
using Lookup = std::pair<std::string, std::string>;

// The directory of the executable the user started.
fs::path script_dir();
// TAVRO_HOME when set and non-empty, else ~/.tavro.
fs::path default_home();

// Value of a one-line file: the first line that, trimmed, is neither empty nor a "#" comment.
// A leading byte-order mark is dropped (editors on Windows add one). Empty when the path is
// missing, not a regular file, unreadable or not UTF-8.
std::string read_one_line(const fs::path& path);

// The two key files in lookup order: beside the installer, then in the Tavro home.
std::vector<fs::path> candidate_paths(const std::optional<fs::path>& near = std::nullopt,
                                      const std::optional<fs::path>& home = std::nullopt);
// Given key ("argv"), TAVRO_API_KEY ("env:TAVRO_API_KEY"), then the two key files
// ("file:<path>"); the first non-empty value wins.
Lookup load_team_key(const std::optional<std::string>& given = std::nullopt,
                     const std::optional<fs::path>& near = std::nullopt,
                     const std::optional<fs::path>& home = std::nullopt);

// The 12-character claim code in an installer file name such as install_tavro_<code>.exe, or "".
std::string code_from_filename(const fs::path& path);

// First 8 hex digits of SHA-256; "" for an empty value.
std::string key_fingerprint(std::string_view key);
std::string invite_fingerprint(std::string_view code);

std::vector<fs::path> invite_candidate_paths(const std::optional<fs::path>& near = std::nullopt);
// Given code ("argv"), TAVRO_INVITE ("env:TAVRO_INVITE"), the invite file beside the installer.
Lookup load_invite(const std::optional<std::string>& given = std::nullopt,
                   const std::optional<fs::path>& near = std::nullopt);

// Guidance shown when no key was found (six lines).
std::string howto();

fs::path install_state_path(const std::optional<fs::path>& home = std::nullopt);
// The stored object; an empty object when there is none or it is not a JSON object.
platform::Json read_install_state(const std::optional<fs::path>& home = std::nullopt);
// Writes a non-empty JSON object; the written path, or nullopt when nothing was written.
std::optional<fs::path> write_install_state(const platform::Json& payload,
                                            const std::optional<fs::path>& home = std::nullopt);

struct KeyConflict {
  std::string kind;  // "conflict", "stale_only" or ""
  std::string near_fp;
  std::string home_fp;
  std::string backup_path;  // empty when no backup was made
  std::string message;      // ready to show; "" when there is nothing to say
  platform::Json to_json() const;
};

// Compares the key file beside the installer with the one in the Tavro home; on a conflict the
// home's file is copied (0600) to a tavro_team.key.bak-<stamp> beside it, stamp from `now`.
KeyConflict detect_key_conflict(const std::optional<fs::path>& near = std::nullopt,
                                const std::optional<fs::path>& home = std::nullopt,
                                bool backup = true,
                                const std::optional<platform::SysTime>& now = std::nullopt);

// Stores the trimmed key in <home>/tavro_team.key with mode 0600; nullopt for an empty key or
// any failure.
std::optional<fs::path> remember_key(const std::string& key, const fs::path& home);

// The `--remember-key` command: looks the key up (given key, environment, the key files with
// `tavro_home` as home), stores it there and reports through `log`. Returns the exit code.
int remember_key_cli(const std::optional<std::string>& given_key, const fs::path& tavro_home,
                     const platform::LogFn& log);

}  // namespace tavro::keyfile
