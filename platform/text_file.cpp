/*
 * Reads and writes whole files through POSIX calls. The strict and lenient text readers wrap
 * read_bytes and check or repair its bytes as UTF-8. write_file_atomic writes a fresh temporary
 * file beside the target, sets its mode, fsyncs it and renames it over the target. create_file_new
 * builds on that and then hard-links the finished file to the new name, while append_file writes
 * straight into an O_APPEND descriptor. Failures come back in TextRead or WriteResult.
 */
#include "platform/text_file.hpp"

#include "platform/random.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/utf8.hpp"

namespace tavro::platform {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Loops because write may take fewer bytes than asked; EINTR is retried, and any other error
// returns false with errno left for the caller.
bool write_all(int fd, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

TextRead read_bytes(const fs::path& path) {
  TextRead r;
  std::error_code ec;
  // When exists itself fails (for example, no permission), it returns false, so that case is
  // reported as missing.
  if (!fs::exists(path, ec)) {
    r.error = ReadError::missing;
    r.message = "file not found: " + path.string();
    return r;
  }
  if (fs::is_directory(path, ec)) {
    r.error = ReadError::io;
    r.message = "is a directory: " + path.string();
    return r;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    r.error = ReadError::io;
    r.message = "cannot open " + path.string() + ": " + errno_text(errno);
    return r;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    r.error = ReadError::io;
    r.message = "read failed: " + path.string();
    return r;
  }
  r.text = std::move(ss).str();
  return r;
}

TextRead read_text_strict(const fs::path& path) {
  TextRead r = read_bytes(path);
  if (!r.ok()) return r;
  std::size_t bad = 0;
  // Clears the text on failure, so callers never act on partly valid content.
  if (!is_valid_utf8(r.text, &bad)) {
    r.error = ReadError::invalid_utf8;
    r.bad_offset = bad;
    r.message = "invalid UTF-8 at byte " + std::to_string(bad) + " of " + path.string();
    r.text.clear();
  }
  return r;
}

TextRead read_text_lenient(const fs::path& path) {
  TextRead r = read_bytes(path);
  // Only ill-formed input is rewritten; valid text is returned byte for byte.
  if (r.ok() && !is_valid_utf8(r.text)) r.text = utf8_sanitize(r.text);
  return r;
}

fs::path resolve_links(const fs::path& path) {
  fs::path p = path;
  std::error_code ec;
  // Stops after 40 hops, which also ends a link loop; a relative target is resolved against the
  // link's own directory.
  for (int hops = 0; hops < 40 && fs::is_symlink(p, ec); ++hops) {
    fs::path target = fs::read_symlink(p, ec);
    if (ec) break;
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  // Normalizes by text only, so a final target that does not exist is still returned.
  return p.lexically_normal();
}

WriteOptions secret_file() {
  WriteOptions o;
  o.create_mode = fs::perms::owner_read | fs::perms::owner_write;
  return o;
}

WriteResult write_file_atomic(const fs::path& path, std::string_view data,
                              const WriteOptions& options) {
  WriteResult r;
  fs::path target = options.follow_symlinks ? resolve_links(path) : path;
  r.target = target;
  std::error_code ec;
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  if (options.create_parents) fs::create_directories(dir, ec);

  struct stat st {};
  bool existed = ::stat(target.c_str(), &st) == 0;
  mode_t mode;
  // The replacement copies every mode bit of the existing file; a new file gets create_mode, or
  // 0666 less the umask.
  if (existed) {
    mode = st.st_mode & 07777;
  } else if (options.create_mode) {
    mode = static_cast<mode_t>(*options.create_mode);
  } else {
    // The umask can only be read by setting it, so it is set to 0 and restored at once; a mask of
    // 022 gives 0644.
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }

  // Same directory, so the rename stays on one file system and replaces the target in one step.
  std::string tmpl = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());  // created 0600, so nothing leaks before the chmod
  if (fd < 0) {
    r.error = "cannot create temporary file in " + dir.string() + ": " + errno_text(errno);
    return r;
  }
  bool good = ::fchmod(fd, mode) == 0;
  if (good && existed) {
    // Keep the owner of a user's file when we run with the rights to do so.
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) { /* not permitted: keep ours */
    }
  }
  // fsync before the rename, so the new name never points at data not yet on disk; err keeps the
  // errno of the first failure before close can change it.
  good = good && write_all(fd, data) && ::fsync(fd) == 0;
  int err = errno;
  // A close error counts only when nothing failed before it.
  if (::close(fd) != 0 && good) {
    good = false;
    err = errno;
  }
  if (good && ::rename(tmpl.c_str(), target.c_str()) != 0) {
    good = false;
    err = errno;
  }
  // On any failure the temporary file is removed and the target is left untouched.
  if (!good) {
    ::unlink(tmpl.c_str());
    r.error = "write failed for " + target.string() + ": " + errno_text(err);
    return r;
  }
  r.ok = true;
  return r;
}

WriteResult create_file_new(const fs::path& path, std::string_view data, bool* existed,
                            const WriteOptions& options) {
  if (existed) *existed = false;
  // Twelve random hex digits keep concurrent creators from sharing a temporary name.
  fs::path tmp = path.parent_path() / ("." + path.filename().string() + ".new-" + token_hex(6));
  WriteOptions opts = options;
  opts.follow_symlinks = false;
  WriteResult r = write_file_atomic(tmp, data, opts);
  if (!r.ok) return r;
  r.target = path;
  // Unlike rename, link refuses an existing name with EEXIST, so the first writer keeps the file
  // and a later one reports ok with existed set.
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    if (err == EEXIST) {
      if (existed) *existed = true;
    } else {
      r.ok = false;
      r.error = "cannot create " + path.string() + ": " + errno_text(err);
    }
  }
  ::unlink(tmp.c_str());
  return r;
}

WriteResult append_file(const fs::path& path, std::string_view data, const WriteOptions& options) {
  WriteResult r;
  fs::path target = options.follow_symlinks ? resolve_links(path) : path;
  r.target = target;
  std::error_code ec;
  if (options.create_parents && target.has_parent_path())
    fs::create_directories(target.parent_path(), ec);
  // The mode applies only when open creates the file, and the umask still narrows it.
  mode_t mode = options.create_mode ? static_cast<mode_t>(*options.create_mode) : 0666;
  // Not following a link means refusing one at the path itself: a planted link must not
  // redirect our appends into another file.
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (options.follow_symlinks ? 0 : O_NOFOLLOW);
  int fd = ::open(target.c_str(), flags, mode);
  if (fd < 0) {
    r.error = "cannot open " + target.string() + ": " + errno_text(errno);
    return r;
  }
  bool good = write_all(fd, data);
  // errno is saved before close can overwrite it.
  int err = errno;
  ::close(fd);
  if (!good) {
    r.error = "append failed for " + target.string() + ": " + errno_text(err);
    return r;
  }
  r.ok = true;
  return r;
}

}  // namespace tavro::platform
