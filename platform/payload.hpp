#pragma once
// The data files a delivered installer carries inside its own file: a tar.gz archive appended
// to the executable. The packer writes the archive's place and digest into a slot of the
// program's data, so a plain build (slot left empty) reads nothing and behaves as before.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace tavro::platform {

namespace fs = std::filesystem;

struct PayloadInfo {
  std::uint64_t offset = 0;  // of the archive in the file
  std::uint64_t size = 0;    // of the archive
  std::string sha256;        // lower-case hex digest of the archive bytes
};

// A payload that cannot be used; the message is Chinese and meant for the user.
struct PayloadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The archive's first member: {"files": {"relative/path": "sha256 hex", ...}}. It is not
// unpacked; the folder holds exactly the files it lists.
inline constexpr const char* PAYLOAD_MANIFEST = "tavro_payload.json";

// The payload this program carries, read from its own memory: no file is touched.
std::optional<PayloadInfo> payload_info();

// PayloadError when `file` is too short to hold the payload (a download cut short).
void check_payload_complete(const fs::path& file, const PayloadInfo& info);

// At start, for the running program: the size check above when it carries a payload.
void check_own_payload();

// The unpacked folder `root/<first 16 hex digits of the file's SHA-256>`: reused when it holds
// exactly the manifest's files with their digests, else unpacked anew into a temporary folder
// and renamed into place. Folders of other versions in `root` are removed. PayloadError when the
// payload is damaged or the folder cannot be made.
fs::path unpack_payload(const fs::path& file, const PayloadInfo& info, const fs::path& root);

// Where unpacked payloads live: `<cache>/tavro-installer`, where <cache> is `HOME/.cache` of a
// --home sandbox (set_cache_home), else $XDG_CACHE_HOME (when absolute), else ~/.cache.
fs::path payload_cache_root();
// A --home run keeps its unpacked data inside the sandbox; an empty path restores the default.
void set_cache_home(const fs::path& home);

}  // namespace tavro::platform
