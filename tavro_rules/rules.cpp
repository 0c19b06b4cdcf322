/*
 * Injects a rules block, taken from a rules file, into an agent instruction file and takes it out
 * again. The rules file is located once (resource directory, then beside the executable) unless a
 * test override is set, and rules_text only accepts it as one BEGIN…END block. inject leaves an
 * identical block alone, replaces a differing one where it stands, or inserts the block after a
 * leading "#" line or at the top with fixed separators. remove looks for exactly those separators
 * to undo the insertion, and otherwise cuts only the block. Files are read with line ends
 * normalized to LF and written back atomically in platform line ends.
 */
#include "tavro_rules/rules.hpp"

#include "platform/paths.hpp"
#include "platform/text_file.hpp"
#include "platform/utf8.hpp"

namespace tavro::rules {
namespace {

// When set, RULES_MD returns this path instead of the located one; override_rules_md sets or
// clears it.
std::optional<fs::path> g_override;

fs::path locate_rules_md() {
  fs::path in_resources = platform::resource_dir() / RULES_FILENAME;
  fs::path exe = platform::executable_path();
  fs::path beside_exe =
      (exe.empty() ? platform::current_dir() : exe.parent_path()) / RULES_FILENAME;
  // The error_code overload of fs::exists returns false instead of throwing, so an unreadable
  // location counts as absent.
  std::error_code ec;
  if (fs::exists(in_resources, ec)) return in_resources;
  if (fs::exists(beside_exe, ec)) return beside_exe;
  // Neither exists: the first injection then fails naming the expected place.
  return in_resources;
}

// Half-open byte range of the first block in a text.
struct Span {
  std::size_t begin;
  std::size_t end;  // one past the END marker
};

std::optional<Span> find_block(std::string_view text) {
  std::size_t b = text.find(BEGIN);
  if (b == std::string_view::npos) return std::nullopt;
  // END is searched from BEGIN onward, so an END marker before the first BEGIN is ignored and only
  // the first pair counts.
  std::size_t e = text.find(END, b);
  if (e == std::string_view::npos) return std::nullopt;
  return Span{b, e + END.size()};
}

struct Anchored {
  bool has_anchor = false;
  std::string anchor;  // a leading "#" line, without its LF
  std::string rest;    // everything after the anchor's LF, or the whole text
};

// Example: "# Title\nbody" gives anchor "# Title" and rest "body". A lone "# Title" with no LF
// gives that anchor and an empty rest.
Anchored split_anchor(std::string_view text) {
  while (platform::has_bom(text)) text = platform::strip_bom(text);
  Anchored a;
  if (!text.empty() && text.front() == '#') {
    std::size_t nl = text.find('\n');
    a.has_anchor = true;
    a.anchor = std::string(text.substr(0, nl));
    a.rest = nl == std::string_view::npos ? std::string() : std::string(text.substr(nl + 1));
  } else {
    a.rest = std::string(text);
  }
  return a;
}

// Instruction file text with LF line ends; nullopt when the file does not exist.
std::optional<std::string> read_instruction(const fs::path& path) {
  platform::TextRead r = platform::read_text_strict(path);
  // Each read outcome maps to text, nullopt or a RulesError. The io case falls out of the switch
  // to the generic read error below.
  switch (r.error) {
    case platform::ReadError::none:
      return platform::normalize_newlines(r.text);
    case platform::ReadError::missing:
      return std::nullopt;
    case platform::ReadError::invalid_utf8:
      throw RulesError("指令文件不是有效的 UTF-8（第 " + std::to_string(r.bad_offset) +
                       " 字节），未做改动：" + path.string());
    case platform::ReadError::io:
      break;
  }
  throw RulesError("读取指令文件失败：" + path.string() + "（" + r.message + "）");
}

// Text inside this file is LF-only; the conversion back to platform line ends happens only here.
void write_instruction(const fs::path& path, const std::string& text) {
  platform::WriteResult w = platform::write_file_atomic(path, platform::to_platform_newlines(text));
  if (!w.ok)
    throw RulesError("写入指令文件失败，原文件未动：" + path.string() + "（" + w.error + "）");
}

}  // namespace

const fs::path& RULES_MD() {
  // The static local is computed on the first call and never again; an override only hides it.
  static const fs::path located = locate_rules_md();
  return g_override ? *g_override : located;
}

void override_rules_md(const std::optional<fs::path>& path) { g_override = path; }

std::string rules_text() {
  const fs::path& file = RULES_MD();
  platform::TextRead r = platform::read_text_strict(file);
  if (r.error == platform::ReadError::missing) throw RulesError("找不到规则文件：" + file.string());
  if (r.error == platform::ReadError::invalid_utf8)
    throw RulesError("规则文件不是有效的 UTF-8：" + file.string());
  if (!r.ok()) throw RulesError("读取规则文件失败：" + file.string() + "（" + r.message + "）");
  std::string text = platform::normalize_newlines(r.text);
  // Leading and trailing LFs are trimmed. Example: "\n\nBLOCK\n" gives b=2 and e at the final 'K',
  // so text becomes "BLOCK". A file of only LFs makes e npos, so text is empty and fails the
  // format check below.
  std::size_t b = text.find_first_not_of('\n');
  if (b == std::string::npos) b = text.size();
  std::size_t e = text.find_last_not_of('\n');
  text = e == std::string::npos ? std::string() : text.substr(b, e - b + 1);
  // Without exactly one marker pair around it, every injection would add another copy and
  // removal could not find the block's end.
  if (!text.starts_with(BEGIN) || !text.ends_with(END) ||
      text.find(END) != text.size() - END.size())
    throw RulesError("规则文件格式不对（须以 BEGIN 标记行开头、END 标记行结尾）：" + file.string());
  return text;
}

platform::Json InjectRecord::to_json() const {
  platform::Json j = platform::Json::object();
  j["path"] = path;
  j["action"] = action;
  j["split"] = split;
  j["bytes_before"] = bytes_before;
  j["bytes_after"] = bytes_after;
  // An "unchanged" record returns before budget_warn is computed, so the field is left out.
  if (action != "unchanged") j["budget_warn"] = budget_warn;
  j["injected_at"] = injected_at;
  return j;
}

platform::Json RemoveRecord::to_json() const {
  platform::Json j = platform::Json::object();
  j["path"] = path;
  j["action"] = action;
  j["split"] = split;
  // A "missing" record returns before any size is set.
  if (action != "missing") {
    j["bytes_before"] = bytes_before;
    j["bytes_after"] = bytes_after;
  }
  return j;
}

InjectRecord inject(const fs::path& path, bool dry_run) {
  InjectRecord rec;
  rec.path = path.string();
  // A missing file counts as empty text, so the block is inserted and the file is created unless
  // dry_run is set.
  std::string text = read_instruction(path).value_or(std::string());
  // The rules file is read on every call, and any error is thrown before the instruction file is
  // touched.
  std::string rules = rules_text();
  rec.bytes_before = text.size();

  std::string updated;
  if (auto blk = find_block(text)) {
    // Byte-exact comparison; an identical block means no write at all.
    if (std::string_view(text).substr(blk->begin, blk->end - blk->begin) == rules) {
      rec.action = "unchanged";
      rec.bytes_after = rec.bytes_before;
      return rec;
    }
    // Replaced where it stands: a block the user moved stays where they put it.
    updated = text.substr(0, blk->begin) + rules + text.substr(blk->end);
    rec.action = "replaced";
  } else {
    Anchored a = split_anchor(text);
    // Layout that remove recognises: "anchor\n\n" + rules + "\n" + rest, or rules + "\n\n" + rest.
    // Example: "# T\nbody" becomes "# T\n\n<rules>\nbody".
    updated = a.has_anchor ? a.anchor + "\n\n" + rules + "\n" + a.rest : rules + "\n\n" + a.rest;
    rec.action = "inserted";
  }
  rec.bytes_after = updated.size();
  // Only the resulting size is checked against the budget, whether or not the block grew.
  rec.budget_warn = rec.bytes_after > BUDGET_WARN_BYTES;
  // With dry_run the record still reports the action and sizes that a real run would produce.
  if (!dry_run) write_instruction(path, updated);
  return rec;
}

RemoveRecord remove(const fs::path& path, bool dry_run) {
  RemoveRecord rec;
  rec.path = path.string();
  std::optional<std::string> read = read_instruction(path);
  if (!read) {
    rec.action = "missing";
    return rec;
  }
  const std::string& text = *read;
  rec.bytes_before = text.size();
  auto blk = find_block(text);
  if (!blk) {
    rec.action = "no_block";
    rec.bytes_after = rec.bytes_before;
    return rec;
  }

  // anchor is the text before the block with its trailing LFs dropped. sep_before and sep_after
  // are the separators inject would have written for that anchor.
  std::string head = text.substr(0, blk->begin);
  std::string tail = text.substr(blk->end);
  std::size_t keep = head.find_last_not_of('\n');
  std::string anchor = keep == std::string::npos ? std::string() : head.substr(0, keep + 1);
  std::string sep_before = anchor.empty() ? "" : "\n\n";
  std::string sep_after = anchor.empty() ? "\n\n" : "\n";

  std::string updated;
  // Trace: "# T\n\n<rules>\nbody" has head "# T\n\n" and tail "\nbody", which restores "#
  // T\nbody". "<rules>\n\nbody" has an empty head and tail "\n\nbody", which restores "body".
  if (head == anchor + sep_before && tail.starts_with(sep_after)) {
    updated = anchor + (anchor.empty() ? "" : "\n") + tail.substr(sep_after.size());
    rec.action = "removed";
    rec.split = true;
  } else {
    // The user edited around the block: cut only the block, keep every other byte.
    updated = head + tail;
    rec.action = "removed_loose";
  }
  rec.bytes_after = updated.size();
  if (!dry_run) write_instruction(path, updated);
  return rec;
}

// Reads leniently, so a file that is not valid UTF-8 can still report its block; any read failure
// or exception yields false.
bool has_block(const fs::path& path) {
  try {
    platform::TextRead r = platform::read_text_lenient(path);
    return r.ok() && find_block(r.text).has_value();
  } catch (...) {
    return false;
  }
}

}  // namespace tavro::rules
