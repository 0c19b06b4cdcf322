/*
 * Locates, verifies and unpacks a gzip tar archive appended to the installer file. payload_info
 * reads offset, size and digest from a slot patched into the binary; unpack_payload reads those
 * bytes, checks size and SHA-256, reads the manifest that must be the archive's first member, then
 * reuses a matching folder under the private cache root or extracts into a fresh temporary folder,
 * checks it against the manifest and renames it into place. Failures throw PayloadError with a
 * message for the user; after success, folders of other files and stale leftovers are removed.
 */
#include "platform/payload.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/hash.hpp"
#include "platform/json.hpp"
#include "platform/os.hpp"
#include "platform/paths.hpp"

// The slot the packer fills: 32 bytes of marker (found once in the file), then the archive's
// offset and size (little-endian 64-bit) and its raw SHA-256. Zero size: no payload. It lives in
// writable data so that the compiler cannot fold the empty values into the code.
extern "C" {
// 96 bytes: 32 of marker, 8 of offset, 8 of size and 32 of digest. The initializer covers only the
// marker, so an unpatched build has size zero and reports no payload; "used" keeps the symbol in
// the binary.
__attribute__((used, aligned(8))) unsigned char tavro_payload_slot[96] =
    "TAVRO-PAYLOAD-SLOT-1:3f9c51e7a2b";
}

namespace tavro::platform {
namespace {

constexpr std::size_t MARKER_LEN = 32;
// Leading hex digits of the installer file's digest that name its unpacked folder.
constexpr std::size_t FP_DIGITS = 16;

const std::string TRUNCATED =
    "安装器文件不完整：内置数据缺少 {} 字节（文件可能没有下载完整）。请重新下载安装器后再运行。";
const std::string DAMAGED = "安装器文件已损坏：内置数据校验失败（{}）。请重新下载安装器后再运行。";
const std::string CANNOT_UNPACK =
    "无法把安装器内置数据解压到 {}：{}。请检查该目录的权限和磁盘空间后重试。";

std::uint64_t read_le64(const unsigned char* p) {
  std::uint64_t v = 0;
  // Byte 0 is least significant: bytes 10 02 00 00 00 00 00 00 give 0x0210 = 528.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

[[noreturn]] void damaged(const std::string& why) {
  throw PayloadError(fmt::format(fmt::runtime(DAMAGED), why));
}
[[noreturn]] void cannot_unpack(const fs::path& where, const std::string& why) {
  throw PayloadError(fmt::format(fmt::runtime(CANNOT_UNPACK), where.string(), why));
}

std::string errno_text() { return std::strerror(errno); }

// The archive bytes, checked against the slot's size and digest.
std::string read_archive(const fs::path& file, const PayloadInfo& info) {
  // Checked first, so a short file is reported as truncated with the missing byte count rather
  // than as damaged.
  check_payload_complete(file, info);
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) damaged("无法读取安装器文件：" + errno_text());
  std::string bytes(info.size, '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done,
                        static_cast<off_t>(info.offset + done));
    // pread at an explicit offset, retried on EINTR; a zero return means end of file and ends the
    // loop.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (done != bytes.size()) {
    // A short read caused by truncation still gives the truncation message; otherwise the read is
    // reported as interrupted.
    check_payload_complete(file, info);
    damaged("读取中断");
  }
  // Compared as lower-case hex, the form payload_info gives the slot's raw 32 bytes.
  if (sha256_hex(bytes) != info.sha256) damaged("摘要不符");
  return bytes;
}

// libarchive's own words for what went wrong, else ours.
std::string archive_why(archive* a, const char* fallback) {
  const char* said = archive_error_string(a);
  return said ? said : fallback;
}

struct ArchiveCloser {
  // Frees the reader when the Archive leaves scope, including when damaged throws.
  void operator()(archive* a) const { archive_read_free(a); }
};
using Archive = std::unique_ptr<archive, ArchiveCloser>;

Archive open_archive(const std::string& bytes) {
  Archive a(archive_read_new());
  if (!a) damaged("无法打开归档");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  // Only tar, optionally gzip-compressed, is enabled.
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    damaged(archive_why(a.get(), "归档格式不符"));
  return a;
}

std::string read_member(archive* a) {
  std::string out;
  char buf[65536];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n < 0) damaged(archive_why(a, "归档内容不完整"));
    // Zero marks the end of the current member.
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

using Manifest = std::map<std::string, std::string>;  // relative path -> sha256 hex

// A member name we are willing to create below the folder: relative, no "." or ".." parts.
bool safe_relative(const std::string& name) {
  // E.g. "a/b.txt" and "dir/" pass, while "/etc/x", "a/../b", "./a" and "a//b" fail.
  if (name.empty() || name.front() == '/') return false;
  std::size_t start = 0;
  // start <= size so a name ending in "/" still examines its empty last part.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    // A trailing slash (directory member) leaves one empty last part.
    if (part == "." || part == ".." || (part.empty() && end != name.size())) return false;
    start = end + 1;
  }
  return true;
}

Manifest read_manifest(archive* a) {
  archive_entry* e = nullptr;
  // Reading the first header also positions the reader, so extract_into starts after the manifest.
  if (archive_read_next_header(a, &e) != ARCHIVE_OK ||
      std::string(archive_entry_pathname(e) ? archive_entry_pathname(e) : "") != PAYLOAD_MANIFEST)
    damaged("缺少清单");
  auto parsed = parse_json(read_member(a));
  if (!parsed.ok() || !parsed.value->is_object() || !(*parsed.value)["files"].is_object())
    damaged("清单无法解析");
  Manifest m;
  for (auto it = (*parsed.value)["files"].begin(); it != (*parsed.value)["files"].end(); ++it) {
    // Manifest keys pass the same path check as archive members, so an unsafe name is refused
    // before any folder is created.
    if (!it.value().is_string() || !safe_relative(it.key())) damaged("清单无法解析");
    m[it.key()] = it.value().get<std::string>();
  }
  return m;
}

// True when `dir` holds exactly the manifest's files (regular files, no links) with their
// digests; directories are free.
bool folder_matches(const fs::path& dir, const Manifest& manifest) {
  std::error_code ec;
  std::size_t seen = 0;
  auto it = fs::recursive_directory_iterator(dir, ec);
  if (ec) return false;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    // symlink_status does not follow links, so a link counts as neither directory nor regular file
    // and fails the match.
    fs::file_status st = it->symlink_status(ec);
    if (ec) return false;
    if (fs::is_directory(st)) continue;
    if (!fs::is_regular_file(st)) return false;
    // Relative path with forward slashes, e.g. "lib/x.dat", the same form as the manifest keys.
    std::string rel = it->path().lexically_relative(dir).generic_string();
    auto want = manifest.find(rel);
    if (want == manifest.end()) return false;
    auto got = sha256_file(it->path());
    if (!got || *got != want->second) return false;
    ++seen;
  }
  // Each file found matched a distinct manifest key, so a count equal to the manifest size means
  // no listed file is missing.
  return !ec && seen == manifest.size();
}

void write_member(archive* a, const fs::path& dest, mode_t perm) {
  // O_EXCL and O_NOFOLLOW refuse an existing file or link at dest; only the owner bits are kept
  // and read-write is always added, e.g. 0755 gives 0700 and 0444 gives 0600.
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  (perm & 0700) | 0600);
  if (fd < 0) cannot_unpack(dest, errno_text());
  char buf[65536];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      damaged(archive_why(a, "归档内容不完整"));
    }
    if (n == 0) break;
    const char* p = buf;
    // Loops over partial writes; EINTR retries, any other error or a zero write stops with the
    // errno text.
    while (n > 0) {
      ssize_t w = ::write(fd, p, static_cast<std::size_t>(n));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        std::string why = errno_text();
        ::close(fd);
        cannot_unpack(dest, why);
      }
      p += w;
      n -= w;
    }
  }
  // close can report a delayed write error, so its result is checked too.
  if (::close(fd) != 0) cannot_unpack(dest, errno_text());
}

void extract_into(archive* a, const fs::path& dir) {
  archive_entry* e = nullptr;
  for (;;) {
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) return;
    if (r != ARCHIVE_OK) damaged(archive_why(a, "归档头损坏"));
    const char* raw = archive_entry_pathname(e);
    std::string name = raw ? raw : "";
    if (!safe_relative(name)) damaged("归档含有不安全的路径");
    fs::path dest = dir / fs::path(name).relative_path();
    std::error_code ec;
    switch (archive_entry_filetype(e)) {
      case AE_IFDIR:
        fs::create_directories(dest, ec);
        if (ec) cannot_unpack(dest, ec.message());
        break;
      case AE_IFREG:
        // An entry with a hard-link target is refused even when it is typed as regular.
        if (archive_entry_hardlink(e)) damaged("归档含有链接");
        fs::create_directories(dest.parent_path(), ec);
        if (ec) cannot_unpack(dest, ec.message());
        write_member(a, dest, archive_entry_perm(e));
        break;
      default:
        // Symlinks, devices, FIFOs and any other type stop the extraction.
        damaged("归档含有链接或特殊文件");
    }
  }
}

// The parent of all unpacked folders: ours alone, 0700, never a link.
void make_private_dir(const fs::path& root) {
  std::error_code ec;
  // Errors creating the parents are ignored here; mkdir below reports the failure.
  fs::create_directories(root.parent_path(), ec);
  // EEXIST is accepted because the lstat checks below decide whether an existing entry is usable.
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) cannot_unpack(root, errno_text());
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) cannot_unpack(root, errno_text());
  // lstat does not follow links, so a link at root fails S_ISDIR, and another user's directory
  // fails the uid check.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    cannot_unpack(root, "该位置不是当前用户自己的目录");
  // Permissions are changed only when they differ from 0700.
  if ((st.st_mode & 0777) != 0700 && ::chmod(root.c_str(), 0700) != 0)
    cannot_unpack(root, errno_text());
}

bool is_own_dir(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid();
}

fs::path fresh_dir(const fs::path& root, const std::string& prefix) {
  std::string tmpl = (root / (prefix + "XXXXXX")).string();
  // mkdtemp replaces the six X's and creates the folder with mode 0700, failing instead of reusing
  // an existing name.
  if (!::mkdtemp(tmpl.data())) cannot_unpack(root, errno_text());
  return tmpl;
}

bool is_fingerprint_name(const std::string& name) {
  // Sixteen lower-case hex digits, the shape of the folder names unpack_payload makes.
  if (name.size() != FP_DIGITS) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Other versions' folders and leftovers of interrupted runs. A temporary folder is left alone
// for an hour: another start of this same file may be filling it right now.
void remove_others(const fs::path& root, const std::string& keep) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name == keep) continue;
    bool drop = is_fingerprint_name(name) || name.rfind(".old-", 0) == 0;
    if (name.rfind(".tmp-", 0) == 0) {
      std::error_code tec;
      auto t = fs::last_write_time(it->path(), tec);
      // A temporary folder whose time cannot be read is kept; otherwise it is removed once older
      // than one hour.
      drop = !tec && now - t > std::chrono::hours(1);
    }
    if (drop) {
      std::error_code rec;
      // Removal errors are ignored, so a leftover folder does not fail the run.
      fs::remove_all(it->path(), rec);
    }
  }
}

std::mutex g_mutex;
fs::path g_cache_home;

}  // namespace

std::optional<PayloadInfo> payload_info() {
  unsigned char b[sizeof tavro_payload_slot];
  // Read through volatile, so the bytes come from memory as patched in the file, not from the
  // initializer the compiler saw.
  const volatile unsigned char* slot = tavro_payload_slot;
  for (std::size_t i = 0; i < sizeof b; ++i) b[i] = slot[i];
  PayloadInfo info;
  info.offset = read_le64(b + MARKER_LEN);
  info.size = read_le64(b + MARKER_LEN + 8);
  if (info.size == 0) return std::nullopt;
  // The 32 raw digest bytes become 64 hex digits, the form sha256_hex returns.
  info.sha256 = to_hex(std::string_view(reinterpret_cast<const char*>(b + MARKER_LEN + 16), 32));
  return info;
}

void check_payload_complete(const fs::path& file, const PayloadInfo& info) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) damaged("无法读取安装器文件：" + errno_text());
  // E.g. offset 1000 and size 500 need a file of at least 1500 bytes; a 1200-byte file reports 300
  // missing.
  const std::uint64_t need = info.offset + info.size;
  const auto have = static_cast<std::uint64_t>(st.st_size);
  if (have < need) throw PayloadError(fmt::format(fmt::runtime(TRUNCATED), need - have));
}

void check_own_payload() {
  if (auto info = payload_info()) check_payload_complete(executable_path(), *info);
}

fs::path unpack_payload(const fs::path& file, const PayloadInfo& info, const fs::path& root) {
  std::string bytes = read_archive(file, info);
  // The folder name comes from the digest of the whole installer file, so different installer
  // files normally unpack into different folders.
  auto digest = sha256_file(file);
  if (!digest) damaged("无法读取安装器文件");
  const std::string fp = digest->substr(0, FP_DIGITS);

  Archive a = open_archive(bytes);
  Manifest manifest = read_manifest(a.get());

  make_private_dir(root);
  const fs::path dir = root / fp;
  // A folder that already holds exactly the manifest's files is reused without extracting.
  if (is_own_dir(dir) && folder_matches(dir, manifest)) {
    remove_others(root, fp);
    return dir;
  }

  const fs::path tmp = fresh_dir(root, ".tmp-" + fp + "-");
  try {
    extract_into(a.get(), tmp);
    // A member not listed in the manifest, or a listed file missing or different, fails here.
    if (!folder_matches(tmp, manifest)) damaged("解压结果与清单不符");
  } catch (...) {
    std::error_code ec;
    fs::remove_all(tmp, ec);
    throw;
  }
  // A changed or half-written folder of this version is moved aside, then replaced.
  std::error_code ec;
  if (fs::exists(fs::symlink_status(dir, ec))) {
    // fresh_dir leaves an empty folder, and rename replaces an empty directory, so the old folder
    // takes its name and remove_others deletes it later.
    fs::path old = fresh_dir(root, ".old-");
    if (::rename(dir.c_str(), old.c_str()) != 0) {
      std::string why = errno_text();
      fs::remove_all(tmp, ec);
      cannot_unpack(dir, why);
    }
  }
  if (::rename(tmp.c_str(), dir.c_str()) != 0) {
    std::string why = errno_text();
    fs::remove_all(tmp, ec);
    // Another start of the same file got there first: its folder serves as well.
    if (!(is_own_dir(dir) && folder_matches(dir, manifest))) cannot_unpack(dir, why);
  }
  // Runs only after success, dropping other fingerprint folders, .old- folders and stale .tmp-
  // folders.
  remove_others(root, fp);
  return dir;
}

fs::path payload_cache_root() {
  fs::path home;
  {
    // Copied under the lock so a concurrent set_cache_home cannot change it mid-read.
    std::lock_guard<std::mutex> lock(g_mutex);
    home = g_cache_home;
  }
  fs::path cache;
  // A home set by set_cache_home wins over XDG_CACHE_HOME, which is used only when absolute.
  if (!home.empty()) {
    cache = home / ".cache";
  } else {
    auto xdg = get_env("XDG_CACHE_HOME");
    cache = xdg && fs::path(*xdg).is_absolute() ? fs::path(*xdg) : home_dir() / ".cache";
  }
  // E.g. with HOME=/home/u and XDG_CACHE_HOME unset, the root is /home/u/.cache/tavro-installer.
  return cache / "tavro-installer";
}

void set_cache_home(const fs::path& home) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_cache_home = home;
}

}  // namespace tavro::platform
