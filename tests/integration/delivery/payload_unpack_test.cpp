// Unpacking a payload whose archive was written by someone else: members that would escape the
// folder or are links, a missing manifest, a manifest that disagrees, and an unpack root that is
// not the user's own folder all fail without leaving anything behind.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/hash.hpp"
#include "platform/payload.hpp"
#include "tests/support/support.hpp"

using namespace tavro::test;
using tavro::platform::PayloadError;
using tavro::platform::PayloadInfo;

namespace {

struct Member {
  std::string name;
  std::string data;
  std::string link;  // a symbolic link to this target instead of a file
};

// Builds a gzip-compressed ustar archive in memory, with members in the given order. The order
// matters because the unpacker expects the manifest first. Everything goes into one 1 MiB buffer,
// so an archive used here must fit in it. After close, `used` holds the written byte count, and
// the returned string is exactly the archive bytes.
std::string tar_gz(const std::vector<Member>& members) {
  std::vector<char> buf(1 << 20);
  std::size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_ustar(a);
  // libarchive writes straight into buf and keeps `used` at the number of bytes produced so far.
  // That is why buf must outlive the archive handle.
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    // Every member gets 0644. The 0700 checked on the unpack folder later therefore comes from the
    // unpacker, not from the archive.
    archive_entry_set_perm(e, 0644);
    // A non-empty link turns the member into a symbolic link with a header and no data. The data
    // field is ignored for link members.
    if (!m.link.empty()) {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_symlink(e, m.link.c_str());
      archive_write_header(a, e);
    } else {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
      archive_write_header(a, e);
      archive_write_data(a, m.data.data(), m.data.size());
    }
    archive_entry_free(e);
  }
  // Close flushes the gzip trailer. `used` is only final after this, so the string is built
  // afterwards.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

// Hand-builds {"files": {name: sha256-hex of content, ...}} with no escaping, so names must not
// contain quotes or backslashes. For example, {{"a.md","alpha"}} gives {"files": {"a.md": "<digest
// of alpha>"}}, and an empty list gives {"files": {}}.
std::string manifest(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string j = "{\"files\": {";
  for (std::size_t i = 0; i < files.size(); ++i)
    j += (i ? ", \"" : "\"") + files[i].first + "\": \"" +
         tavro::platform::sha256_hex(files[i].second) + "\"";
  return j + "}}";
}

// A stand-in "program": some bytes, then the archive.
PayloadInfo write_program(const fs::path& file, const std::string& archive) {
  // 4096 filler bytes come before the archive. The returned PayloadInfo therefore says the payload
  // starts at offset 4096, has archive.size() bytes, and has the digest of the archive bytes
  // alone.
  const std::string program(4096, '\x7f');
  write_file(file, program + archive);
  return {program.size(), archive.size(), tavro::platform::sha256_hex(archive)};
}

}  // namespace

TEST(PayloadUnpack, GoodArchiveGivesAPrivateFolderOfExactlyItsFiles) {
  TempDir tmp;
  auto info = write_program(tmp / "prog",
                            tar_gz({{tavro::platform::PAYLOAD_MANIFEST,
                                     manifest({{"a.md", "alpha"}, {"wheels/w.whl", "whl"}}), ""},
                                    {"a.md", "alpha", ""},
                                    {"wheels/w.whl", "whl", ""}}));
  // The manifest lists both files with matching digests, so unpacking should succeed and return
  // the created folder.
  fs::path dir = tavro::platform::unpack_payload(tmp / "prog", info, tmp / "cache" / "root");
  EXPECT_EQ(read_file(dir / "a.md"), "alpha");
  EXPECT_EQ(read_file(dir / "wheels" / "w.whl"), "whl");
  // The manifest is only used for checking and is not left among the unpacked files.
  EXPECT_FALSE(fs::exists(dir / tavro::platform::PAYLOAD_MANIFEST));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(PayloadUnpack, HostileOrInconsistentArchivesFailAndLeaveNothing) {
  const std::string M = tavro::platform::PAYLOAD_MANIFEST;
  struct Case {
    std::string name;
    std::vector<Member> members;
  };
  const std::vector<Case> cases = {
      {"member escaping the folder",
       {{M, manifest({{"../escape", "x"}}), ""}, {"../escape", "x", ""}}},
      {"escaping member not in the manifest", {{M, manifest({}), ""}, {"../../escape", "x", ""}}},
      {"absolute member", {{M, manifest({}), ""}, {"/tmp/tavro-escape-abs", "x", ""}}},
      {"symbolic link", {{M, manifest({}), ""}, {"link", "", "/etc/passwd"}}},
      {"no manifest first", {{"a.md", "alpha", ""}}},
      {"digest differs", {{M, manifest({{"a.md", "alpha"}}), ""}, {"a.md", "ALPHA", ""}}},
      {"file missing",
       {{M, manifest({{"a.md", "alpha"}, {"b.md", "beta"}}), ""}, {"a.md", "alpha", ""}}},
      {"file not listed", {{M, manifest({}), ""}, {"extra.whl", "x", ""}}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    auto info = write_program(tmp / "prog", tar_gz(c.members));
    fs::path root = tmp / "cache" / "root";
    // Each case has a fault the unpacker must catch: a path outside the folder, a link, a manifest
    // that is missing or not first, or manifest and contents that disagree in either direction.
    // Every one must raise PayloadError.
    EXPECT_THROW(tavro::platform::unpack_payload(tmp / "prog", info, root), PayloadError) << c.name;
    std::error_code ec;
    // The root may be created but must hold nothing, so a failure partway through leaves no
    // partial folder behind.
    EXPECT_TRUE(!fs::exists(root) || fs::is_empty(root, ec)) << c.name;
    // These paths sit above the root, where relative members with leading ".." segments would land
    // if they were written.
    EXPECT_FALSE(fs::exists(tmp / "escape")) << c.name;
    EXPECT_FALSE(fs::exists(tmp / "cache" / "escape")) << c.name;
  }
  // The absolute member targets a fixed path outside tmp, so it is checked once after all cases.
  EXPECT_FALSE(fs::exists("/tmp/tavro-escape-abs"));
}

TEST(PayloadUnpack, RootThatIsALinkIsRefused) {
  TempDir tmp;
  auto info = write_program(
      tmp / "prog", tar_gz({{tavro::platform::PAYLOAD_MANIFEST, manifest({{"a.md", "alpha"}}), ""},
                            {"a.md", "alpha", ""}}));
  fs::create_directories(tmp / "elsewhere");
  fs::create_directories(tmp / "cache");
  // The unpack root is made a symbolic link to another folder. The unpacker must refuse it instead
  // of following it.
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "cache" / "root");
  EXPECT_THROW(tavro::platform::unpack_payload(tmp / "prog", info, tmp / "cache" / "root"),
               PayloadError);
  // An empty target shows nothing was written through the link before the refusal.
  EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));
}
