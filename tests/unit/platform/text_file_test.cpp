/*
 * Exercises the text-file helpers against a throwaway directory. It covers strict and lenient
 * reads with their error kinds, atomic writes that keep the mode, follow a symlink and clean up
 * when they fail, owner-only creation for secret files, and appends from several threads at once.
 * Each test builds its own TempDir, so no test sees another's files. The three local helpers only
 * create, fill and inspect paths and keep no state between tests.
 */
#include "platform/text_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/random.hpp"

using namespace tavro::platform;

namespace {
struct TempDir {
  fs::path path;
  TempDir() {
    // The token_hex suffix gives each fixture its own directory, and the destructor removes the
    // whole tree even when an assertion fails partway.
    path = fs::temp_directory_path() / ("tavro-tf-" + token_hex(6));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
};
void put(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}
mode_t mode_of(const fs::path& p) {
  // Zero-initialised so that a failed stat yields mode 0 rather than leftover bits. Only the
  // permission bits are compared.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}
}  // namespace

TEST(TextFile, ReadsReportMissingInvalidAndLenient) {
  TempDir t;
  EXPECT_EQ(read_text_strict(t.path / "nope").error, ReadError::missing);
  // A directory at the path is an I/O failure, not a missing file.
  EXPECT_EQ(read_text_strict(t.path).error, ReadError::io);
  put(t.path / "bad", "ok\xff\r\n");
  auto strict = read_text_strict(t.path / "bad");
  EXPECT_EQ(strict.error, ReadError::invalid_utf8);
  // The offset counts from the start of the file, so the two ASCII bytes put the bad byte at 2.
  EXPECT_EQ(strict.bad_offset, 2u);
  auto lenient = read_text_lenient(t.path / "bad");
  ASSERT_TRUE(lenient.ok());
  EXPECT_EQ(lenient.text, "ok\xEF\xBF\xBD\r\n");  // line ends are left to the caller
}

TEST(TextFile, AtomicWriteKeepsModeAndLeavesNoTemporary) {
  TempDir t;
  fs::path f = t.path / "sub" / "cfg.json";
  ASSERT_TRUE(write_file_atomic(f, "one").ok);
  ::chmod(f.c_str(), 0640);
  // The mode was changed after the first write, so this replacement must carry 0640 over to the
  // new file.
  ASSERT_TRUE(write_file_atomic(f, "two").ok);
  EXPECT_EQ(read_bytes(f).text, "two");
  EXPECT_EQ(mode_of(f), 0640u);
  int entries = 0;
  // Only cfg.json may remain, because a leftover temporary beside it would raise the count to 2.
  for (auto& e : fs::directory_iterator(f.parent_path())) ++entries, (void)e;
  EXPECT_EQ(entries, 1);
}

TEST(TextFile, SecretFilesAreCreatedOwnerOnly) {
  TempDir t;
  fs::path f = t.path / "key";
  ASSERT_TRUE(write_file_atomic(f, "secret", secret_file()).ok);
  EXPECT_EQ(mode_of(f), 0600u);
  ASSERT_TRUE(append_file(t.path / "log", "x", secret_file()).ok);
  EXPECT_EQ(mode_of(t.path / "log"), 0600u);
}

TEST(TextFile, WriteThroughSymlinkReplacesTargetAndKeepsLink) {
  TempDir t;
  fs::create_directories(t.path / "dotfiles");
  put(t.path / "dotfiles" / "real.toml", "old");
  fs::create_symlink("dotfiles/real.toml", t.path / "link.toml");
  auto w = write_file_atomic(t.path / "link.toml", "new");
  ASSERT_TRUE(w.ok);
  EXPECT_TRUE(fs::is_symlink(t.path / "link.toml"));
  EXPECT_EQ(read_bytes(t.path / "dotfiles" / "real.toml").text, "new");
  // target names the resolved file that was replaced, not the link that was passed in.
  EXPECT_EQ(w.target, t.path / "dotfiles" / "real.toml");
}

TEST(TextFile, FailedWriteLeavesOriginalAndNoTemporary) {
  TempDir t;
  // The rename cannot replace a non-empty directory: the write fails late, after the data.
  fs::create_directories(t.path / "cfg" / "inner");
  auto w = write_file_atomic(t.path / "cfg", "data");
  EXPECT_FALSE(w.ok);
  EXPECT_FALSE(w.error.empty());
  EXPECT_TRUE(fs::is_directory(t.path / "cfg" / "inner"));
  int entries = 0;
  for (auto& e : fs::directory_iterator(t.path)) ++entries, (void)e;
  // Only the cfg directory remains, so the temporary written before the failing rename was
  // removed.
  EXPECT_EQ(entries, 1);
}

TEST(TextFile, ConcurrentAppendsDoNotInterleave) {
  TempDir t;
  fs::path f = t.path / "events.jsonl";
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w)
    threads.emplace_back([&, w] {
      // Each thread writes 2000-byte lines of its own letter. A torn or interleaved append would
      // show up as a mixed line or one of the wrong length.
      std::string line(2000, static_cast<char>('a' + w));
      line += '\n';
      for (int i = 0; i < 200; ++i) append_file(f, line);
    });
  for (auto& th : threads) th.join();
  std::ifstream in(f);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    ASSERT_EQ(line.size(), 2000u);
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos);
  }
  // 4 threads times 200 appends gives 800 lines.
  EXPECT_EQ(n, 800);
}
