/*
 * Drives the rules injector on real files in a sandbox. inject writes a BEGIN/END-delimited rules
 * block into an agent instruction file, remove takes it back out, and the tests pin the exact
 * bytes before and after. The Rules fixture writes its own rules file and points the library at it
 * through override_rules_md, so a test can swap the rules between calls with set_rules. TearDown
 * clears that override and sets linux again, since the OS choice decides the line ends written.
 * Records are checked for action, byte counts and exact JSON, and failures must arrive as
 * RulesError with files untouched.
 */
#include "tavro_rules/rules.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "platform/os.hpp"
#include "tests/support/support.hpp"

using namespace tavro;
using namespace tavro::rules;
using tavro::test::mode_of;
using tavro::test::read_file;
using tavro::test::TempDir;
using tavro::test::write_file;

namespace {

const std::string B(BEGIN);
const std::string E(END);
const std::string BOM = "\xEF\xBB\xBF";

// A sandbox with its own rules file, so tests can change the rules between calls.
class Rules : public ::testing::Test {
 protected:
  TempDir dir{"tavro-rules"};
  fs::path rules_file = dir / "rules" / "tavro_agent_rules.md";
  fs::path md = dir / "agent" / "MEMORY.md";
  // The block as rules_text yields it from the file SetUp writes, with the surrounding line feeds
  // stripped.
  std::string R = B + "\n## 规则\n- 先回忆\n" + E;

  void SetUp() override {
    // The extra line feeds around the block check that they are not carried into the injected
    // text.
    set_rules("\n" + R + "\n\n");
    platform::set_os(platform::Os::linux);
  }
  void TearDown() override {
    // Clearing the override sends later tests, such as DeliveredRules, back to the real rules
    // file.
    override_rules_md(std::nullopt);
    platform::set_os(platform::Os::linux);
  }
  void set_rules(const std::string& file_bytes) {
    write_file(rules_file, file_bytes);
    override_rules_md(rules_file);
  }
};

}  // namespace

TEST_F(Rules, InjectThenRemoveRestoresTheFile) {
  // The cases show the placement rule. After a first line starting with '#', the block follows a
  // blank line and is followed by one LF of padding before the rest. Otherwise it opens the file
  // followed by two LFs. Removal takes that padding too, so the restored bytes differ from the
  // original only by line-end, BOM and final-newline normalisation.
  struct Case {
    const char* name;
    std::string original;
    std::string injected;  // file bytes after inject (LF platform)
    std::string restored;  // file bytes after remove
  } cases[] = {
      {"heading, blank line, text", "# 我的笔记\n\nline\n", "# 我的笔记\n\n" + R + "\n\nline\n",
       "# 我的笔记\n\nline\n"},
      {"heading directly followed by text", "# T\nline\n", "# T\n\n" + R + "\nline\n",
       "# T\nline\n"},
      {"no heading", "text\n", R + "\n\ntext\n", "text\n"},
      {"empty file", "", R + "\n\n", ""},
      {"heading without final newline gains one", "# T", "# T\n\n" + R + "\n", "# T\n"},
      {"byte-order mark is dropped", BOM + "# T\nx\n", "# T\n\n" + R + "\nx\n", "# T\nx\n"},
      {"byte-order mark without heading", BOM + "text\n", R + "\n\ntext\n", "text\n"},
      {"CR LF read as LF", "# T\r\n\r\nline\r\n", "# T\n\n" + R + "\n\nline\n", "# T\n\nline\n"},
      {"lone CR read as LF", "a\rb\r", R + "\n\na\nb\n", "a\nb\n"},
      {"leading blank lines", "\n\n# late heading\n", R + "\n\n\n\n# late heading\n",
       "\n\n# late heading\n"},
      {"stray BEGIN stays after the new block", "x\n" + B + "\ny\n", R + "\n\nx\n" + B + "\ny\n",
       "x\n" + B + "\ny\n"},
      {"stray END stays", "# T\n" + E + "\n", "# T\n\n" + R + "\n" + E + "\n", "# T\n" + E + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(md, c.original);
    InjectRecord in = inject(md);
    EXPECT_EQ(in.action, "inserted");
    // Byte counts are taken on the LF form of the text, as the Windows test shows.
    EXPECT_EQ(in.bytes_after, c.injected.size());
    EXPECT_EQ(read_file(md), c.injected);
    RemoveRecord out = rules::remove(md);
    EXPECT_EQ(out.action, "removed");
    // split is true for these untouched round trips; the loose removals below report false.
    EXPECT_TRUE(out.split);
    EXPECT_EQ(out.bytes_before, c.injected.size());
    EXPECT_EQ(out.bytes_after, c.restored.size());
    EXPECT_EQ(read_file(md), c.restored);
  }
}

TEST_F(Rules, MissingFileIsCreatedAndEmptiedNotDeleted) {
  fs::path deep = dir / "new" / "dirs" / "AGENTS.md";
  // The second argument is the dry-run flag. It reports the action but creates neither the file
  // nor its directories.
  InjectRecord dry = inject(deep, true);
  EXPECT_EQ(dry.action, "inserted");
  EXPECT_FALSE(fs::exists(dir / "new"));

  InjectRecord in = inject(deep);
  EXPECT_EQ(platform::dump_line(in.to_json()),
            "{\"path\":\"" + deep.string() +
                "\",\"action\":\"inserted\",\"split\":false,\"bytes_before\":0,\"bytes_after\":" +
                std::to_string(R.size() + 2) + ",\"budget_warn\":false,\"injected_at\":\"head\"}");
  EXPECT_EQ(read_file(deep), R + "\n\n");

  RemoveRecord out = rules::remove(deep);
  EXPECT_EQ(out.action, "removed");
  // Removal empties a file that inject created rather than deleting it.
  EXPECT_TRUE(fs::exists(deep));
  EXPECT_EQ(fs::file_size(deep), 0u);

  // A missing file gives action missing, with no byte counts in its JSON, and no directories are
  // made for it.
  RemoveRecord missing = rules::remove(dir / "nope" / "MEMORY.md");
  EXPECT_EQ(platform::dump_line(missing.to_json()),
            "{\"path\":\"" + (dir / "nope" / "MEMORY.md").string() +
                "\",\"action\":\"missing\",\"split\":false}");
  EXPECT_FALSE(fs::exists(dir / "nope"));
}

TEST_F(Rules, SameRulesTwiceChangesNothing) {
  write_file(md, "# T\n\nbody\n");
  inject(md);
  std::string after_first = read_file(md);
  // Back-dating the file shows that an unchanged inject does not rewrite it, since a rewrite would
  // refresh the time.
  auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(md, old_time);

  for (bool dry : {true, false}) {
    InjectRecord again = inject(md, dry);
    EXPECT_EQ(again.action, "unchanged");
    EXPECT_EQ(again.bytes_before, again.bytes_after);
    // An unchanged record leaves budget_warn out of its JSON, both in a dry run and in a real one.
    EXPECT_FALSE(again.to_json().contains("budget_warn"));
  }
  EXPECT_EQ(read_file(md), after_first);
  EXPECT_EQ(fs::last_write_time(md), old_time);
}

TEST_F(Rules, ChangedRulesReplaceTheBlockWhereItStands) {
  write_file(md, "# T\n\nbody\n");
  inject(md);
  // The new rules differ from R, so the existing block is stale and is swapped in place.
  set_rules(B + "\n- 新规则\n" + E + "\n");
  InjectRecord in = inject(md);
  EXPECT_EQ(in.action, "replaced");
  EXPECT_EQ(read_file(md), "# T\n\n" + B + "\n- 新规则\n" + E + "\n\nbody\n");
  EXPECT_EQ(rules::remove(md).action, "removed");
  EXPECT_EQ(read_file(md), "# T\n\nbody\n");

  // A block the user moved down stays there; head and tail keep every byte.
  write_file(md, "intro\n\nmore\n" + R + "tail-no-newline");
  EXPECT_EQ(inject(md).action, "replaced");
  // The block had no LF before the tail, and the replacement keeps it that way.
  EXPECT_EQ(read_file(md), "intro\n\nmore\n" + B + "\n- 新规则\n" + E + "tail-no-newline");
}

TEST_F(Rules, UserEditsAroundTheBlockGiveLooseRemoval) {
  write_file(md, "# T\n\nbody\n");
  inject(md);
  // The user typed a note between the heading and the block.
  write_file(md, "# T\n\nmy note\n" + R + "\n\nbody\n");
  RemoveRecord out = rules::remove(md);
  EXPECT_EQ(out.action, "removed_loose");
  EXPECT_FALSE(out.split);
  // Loose removal takes out only the block bytes, leaving every line end around it: "my note\n"
  // plus "\n\nbody\n".
  EXPECT_EQ(read_file(md), "# T\n\nmy note\n\n\nbody\n");

  // The user dropped the empty line after a head block: only the block goes.
  write_file(md, R + "\ntext\n");
  EXPECT_EQ(rules::remove(md).action, "removed_loose");
  EXPECT_EQ(read_file(md), "\ntext\n");

  // An older rules version is removed all the same.
  write_file(md, "# T\n\n" + B + "\nold wording\n" + E + "\nbody\n");
  EXPECT_EQ(rules::remove(md).action, "removed");
  // Any BEGIN..END pair counts as the block, whatever lies between. Here the blank line before it
  // and the LF after it fit the injected shape, so they go too and the action is removed, not
  // loose.
  EXPECT_EQ(read_file(md), "# T\nbody\n");
}

TEST_F(Rules, NoBlockAndDryRunRemoveWriteNothing) {
  write_file(md, "plain\r\n" + B + "\r\n");  // BEGIN without END is no block
  RemoveRecord nb = rules::remove(md);
  EXPECT_EQ(platform::dump_line(nb.to_json()),
            "{\"path\":\"" + md.string() +
                "\",\"action\":\"no_block\",\"split\":false,\"bytes_before\":" +
                std::to_string(7 + B.size()) + ",\"bytes_after\":" + std::to_string(7 + B.size()) +
                "}");
  EXPECT_EQ(read_file(md), "plain\r\n" + B + "\r\n");

  write_file(md, "# T\n\n" + R + "\nbody\n");
  RemoveRecord dry = rules::remove(md, true);
  EXPECT_EQ(dry.action, "removed");
  // A dry run reports the size the file would have, but the file keeps its bytes.
  EXPECT_EQ(dry.bytes_after, std::string("# T\nbody\n").size());
  EXPECT_EQ(read_file(md), "# T\n\n" + R + "\nbody\n");
}

TEST_F(Rules, BudgetWarningAbove13000Bytes) {
  for (std::size_t target : {BUDGET_WARN_BYTES, BUDGET_WARN_BYTES + 1}) {
    // No heading: the text after injection is the block, two LFs and the original text.
    std::string original(target - R.size() - 2 - 1, 'x');
    // The x's plus this LF make the original target - R.size() - 2 bytes, so after injection the
    // file is exactly target bytes.
    original += "\n";
    write_file(md, original);
    InjectRecord in = inject(md);
    EXPECT_EQ(in.bytes_after, target);
    // The warning is on only above the limit; at BUDGET_WARN_BYTES itself it stays off.
    EXPECT_EQ(in.budget_warn, target > 13000) << target;
    EXPECT_EQ(rules::remove(md).action, "removed");
    EXPECT_EQ(read_file(md), original);
  }
}

TEST_F(Rules, WindowsWritesCrLfAndSizesIgnoreCr) {
  // Switching the OS setting is enough to change the written line ends; TearDown sets linux back.
  platform::set_os(platform::Os::windows);
  write_file(md, "# T\nline\n");
  InjectRecord in = inject(md);
  std::string lf = "# T\n\n" + R + "\nline\n";
  // bytes_after counts the LF form even though CR LF ends are on disk.
  EXPECT_EQ(in.bytes_after, lf.size());
  std::string crlf;
  for (char ch : lf) ch == '\n' ? crlf += "\r\n" : crlf += ch;
  EXPECT_EQ(read_file(md), crlf);

  RemoveRecord out = rules::remove(md);
  EXPECT_EQ(out.action, "removed");
  EXPECT_EQ(out.bytes_before, lf.size());
  // The lines around the removed block keep their CR LF ends.
  EXPECT_EQ(read_file(md), "# T\r\nline\r\n");
}

TEST_F(Rules, LinkedInstructionFileKeepsLinkAndMode) {
  fs::path real = dir / "dotfiles" / "MEMORY.md";
  write_file(real, "# T\n");
  fs::permissions(real, fs::perms(0640));
  fs::create_directories(md.parent_path());
  // md becomes a link into another directory, pointing at a file with mode 0640.
  fs::create_symlink(real, md);

  inject(md);
  EXPECT_TRUE(fs::is_symlink(md));
  EXPECT_EQ(read_file(real), "# T\n\n" + R + "\n");
  // The support helper returns the mode as an octal string.
  EXPECT_EQ(mode_of(real), "640");
  rules::remove(md);
  EXPECT_TRUE(fs::is_symlink(md));
  EXPECT_EQ(read_file(real), "# T\n");
}

TEST_F(Rules, FailuresThrowAndLeaveFilesAlone) {
  auto expect_error = [](auto fn, const std::string& needle) {
    try {
      fn();
      ADD_FAILURE() << "no error for " << needle;
    } catch (const RulesError& e) {
      EXPECT_NE(std::string(e.what()).find(needle), std::string::npos) << e.what();
    }
  };

  // Invalid bytes before the block make both inject and remove refuse the file.
  const std::string bad = "# T\n\xff\xfe\n" + R + "\n";
  write_file(md, bad);
  expect_error([&] { inject(md); }, "不是有效的 UTF-8");
  expect_error([&] { rules::remove(md); }, "不是有效的 UTF-8");
  EXPECT_EQ(read_file(md), bad);
  EXPECT_TRUE(has_block(md));  // lenient: never fails on encoding

  fs::create_directories(dir / "isdir.md");
  // A directory in place of the file fails at the read step.
  expect_error([&] { inject(dir / "isdir.md"); }, "读取指令文件失败");

  write_file(dir / "blocker", "x");
  // A regular file where a parent directory is needed fails at the write step.
  expect_error([&] { inject(dir / "blocker" / "MEMORY.md"); }, "写入指令文件失败");

  fs::path fresh = dir / "fresh" / "MEMORY.md";
  // Without a rules file, inject fails before it creates the target or its directories.
  fs::remove(rules_file);
  expect_error([&] { inject(fresh); }, "找不到规则文件");
  EXPECT_FALSE(fs::exists(fresh));

  // A rules file without its markers would pile up copies on every run.
  for (const std::string& broken :
       {std::string("- rule without markers\n"), B + "\nno end\n", "- x\n" + E,
        B + "\na\n" + E + "\nb\n" + E, std::string("\n\n")}) {
    // None of these has exactly one BEGIN followed by one END: no markers, no END, no BEGIN, two
    // ENDs, or only line feeds.
    set_rules(broken);
    expect_error([&] { inject(fresh); }, "规则文件格式不对");
  }
  set_rules("\xff" + R);
  // An invalid rules file is refused by rules_text itself, and the target is still never created.
  expect_error([&] { rules_text(); }, "规则文件不是有效的 UTF-8");
  EXPECT_FALSE(fs::exists(fresh));
}

TEST_F(Rules, RulesTextTrimsOnlyLineFeeds) {
  set_rules("\r\n\n" + B + "\r\n  indented  \r\n" + E + "\n\n\n");
  // Only LFs are trimmed from the ends and CR LF becomes LF, so spaces inside lines stay.
  EXPECT_EQ(rules_text(), B + "\n  indented  \n" + E);
}

TEST_F(Rules, HasBlock) {
  EXPECT_FALSE(has_block(md));
  // The markers may sit mid-line; has_block needs only BEGIN somewhere before END.
  write_file(md, "x " + B + " y " + E);
  EXPECT_TRUE(has_block(md));
  write_file(md, E + "\n" + B);
  // END before BEGIN is not a block.
  EXPECT_FALSE(has_block(md));
}

TEST(DeliveredRules, OneBlockWellUnderBudget) {
  // With the override cleared, RULES_MD points at the data file in the build directory.
  override_rules_md(std::nullopt);
  EXPECT_EQ(RULES_MD(), tavro::test::build_dir() / "data" / "tavro_agent_rules.md");
  std::string text = rules_text();  // throws when the markers are wrong
  // The delivered block must stay under 3000 bytes and name each of the three tools.
  EXPECT_LT(text.size(), 3000u);
  for (const char* tool : {"memory_recall", "memory_write", "environment"})
    EXPECT_NE(text.find(tool), std::string::npos) << tool;
}

// Random instruction files: inject then remove gives the file back, apart from the documented
// normalisations (line ends, byte-order mark, a lone heading's final LF).
TEST_F(Rules, RandomFilesRoundTrip) {
  const std::vector<std::string> pool = {"# 标题",   "## Sub", "#tag", "text", "", "  indented",
                                         "中文一行", "- item", B,      E,      "#"};
  const std::vector<std::string> ends = {"\n", "\r\n", "\r"};
  // A fixed seed makes every run draw the same 400 files, so a failure can be replayed.
  std::mt19937 rng(20260304);
  int checked = 0;
  for (int i = 0; i < 400; ++i) {
    // About one file in five starts with a BOM.
    std::string original = (rng() % 5 == 0) ? BOM : "";
    std::size_t lines = rng() % 6;
    for (std::size_t l = 0; l < lines; ++l) {
      original += pool[rng() % pool.size()];
      // The last line sometimes has no line end, which covers files without a final newline.
      if (l + 1 < lines || rng() % 2) original += ends[rng() % ends.size()];
    }
    write_file(md, original);
    if (has_block(md)) continue;  // a stray BEGIN followed by a stray END is a block

    // The expected text applies the documented normalisations: the BOM is dropped, CR LF and lone
    // CR become LF, and a lone heading line gains its LF.
    std::string expected = original.starts_with(BOM) ? original.substr(BOM.size()) : original;
    std::string normalized;
    for (std::size_t k = 0; k < expected.size(); ++k) {
      if (expected[k] == '\r') {
        normalized += '\n';
        if (k + 1 < expected.size() && expected[k + 1] == '\n') ++k;
      } else {
        normalized += expected[k];
      }
    }
    // A single line starting with '#' counts as a heading and gains a final LF, as in the fixed
    // case "heading without final newline gains one".
    if (normalized.starts_with("#") && normalized.find('\n') == std::string::npos)
      normalized += "\n";

    SCOPED_TRACE(::testing::PrintToString(original));
    ASSERT_EQ(inject(md).action, "inserted");
    // The block either opens the file or follows a blank line.
    ASSERT_TRUE(read_file(md).starts_with(R) ||
                read_file(md).find("\n\n" + R) != std::string::npos);
    // A second inject finds the same block and must report unchanged.
    ASSERT_EQ(inject(md).action, "unchanged");
    ASSERT_EQ(rules::remove(md).action, "removed");
    ASSERT_EQ(read_file(md), normalized);
    ++checked;
  }
  // Files that already contain a block are skipped, but more than 300 of the 400 must still be
  // checked.
  EXPECT_GT(checked, 300);
}
