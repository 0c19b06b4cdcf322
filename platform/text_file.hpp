#pragma once
// The one reader and writer of files. Reads return a value or a typed error; writes of whole
// files go through a temporary file in the same directory and a rename, so a crash never leaves
// a half-written file behind.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::platform {

namespace fs = std::filesystem;

enum class ReadError { none, missing, io, invalid_utf8 };

struct TextRead {
  ReadError error = ReadError::none;
  std::string text;            // file contents (bytes as read; BOM and line ends untouched)
  std::string message;         // why it failed, for logs (no file contents)
  std::size_t bad_offset = 0;  // first invalid byte, for invalid_utf8
  bool ok() const { return error == ReadError::none; }
};

// Raw bytes.
TextRead read_bytes(const fs::path& path);
// Fails with invalid_utf8 when the bytes are not UTF-8.
TextRead read_text_strict(const fs::path& path);
// Never fails on content: ill-formed bytes become U+FFFD.
TextRead read_text_lenient(const fs::path& path);

struct WriteOptions {
  // Mode of a file the write creates, set before the first byte is written (0600 for files
  // holding a secret). An existing file keeps its own mode.
  std::optional<fs::perms> create_mode;
  // Write through symbolic links: the link's final target is replaced and the link survives.
  bool follow_symlinks = true;
  // Create missing parent directories.
  bool create_parents = true;
};

struct WriteResult {
  bool ok = false;
  std::string error;  // Chinese-free technical reason, for logs
  fs::path target;    // the file actually replaced (after following links)
};

// Atomic replace: temp file in the target's directory, fsync, rename.
WriteResult write_file_atomic(const fs::path& path, std::string_view data,
                              const WriteOptions& options = {});

// Creates `path` with `data` only if nothing is there yet: written complete under a temporary
// name, then linked into place, so two writers racing for a new file agree on the first one.
// `existed` is set when another file won; the result is then ok with nothing written.
WriteResult create_file_new(const fs::path& path, std::string_view data, bool* existed,
                            const WriteOptions& options = {});

// Appends in one write() call on an O_APPEND descriptor, so lines from concurrent writers
// never interleave.
WriteResult append_file(const fs::path& path, std::string_view data,
                        const WriteOptions& options = {});

// Follows symbolic links to the final path (which need not exist).
fs::path resolve_links(const fs::path& path);

// Owner-only permissions (0600) as a WriteOptions value.
WriteOptions secret_file();

}  // namespace tavro::platform
