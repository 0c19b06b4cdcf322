#pragma once
// The memory rules block at the head of an agent's instruction file. Injection and removal live
// together so that what goes in and what comes out can never drift apart: removal restores the
// user's file byte for byte (apart from line ends and a dropped byte-order mark).
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace tavro::rules {

namespace fs = std::filesystem;

inline constexpr std::string_view BEGIN = "<!-- TAVRO-RULES:BEGIN v1 -->";
inline constexpr std::string_view END = "<!-- TAVRO-RULES:END -->";
// Hosts cut instruction files beyond about this size.
inline constexpr std::size_t BUDGET_WARN_BYTES = 13000;
inline constexpr std::string_view RULES_FILENAME = "tavro_agent_rules.md";

// An instruction file or the rules file could not be read or written. The message is Chinese
// and names the file, never its contents.
struct RulesError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The rules file: in the resource directory, else beside the executable (fixed at first use).
const fs::path& RULES_MD();
// Tests only: read the rules from another file (nullopt restores the delivered one).
void override_rules_md(const std::optional<fs::path>& path);

// The rules file without leading and trailing line feeds. Throws RulesError when it cannot be
// read or is not one block between the two marker lines.
std::string rules_text();

struct InjectRecord {
  std::string path;
  std::string action;  // "inserted", "replaced", "unchanged"
  bool split = false;
  std::size_t bytes_before = 0;
  std::size_t bytes_after = 0;
  bool budget_warn = false;  // not part of an "unchanged" record
  std::string injected_at = "head";
  platform::Json to_json() const;
};

struct RemoveRecord {
  std::string path;
  std::string action;  // "missing", "no_block", "removed", "removed_loose"
  bool split = false;
  std::size_t bytes_before = 0;  // sizes are not part of a "missing" record
  std::size_t bytes_after = 0;
  platform::Json to_json() const;
};

// Both throw RulesError when the file is not UTF-8 or cannot be read or written; the file is
// then unchanged. With dry_run nothing is written or created.
InjectRecord inject(const fs::path& path, bool dry_run = false);
RemoveRecord remove(const fs::path& path, bool dry_run = false);

// True when the file exists and holds a block; never throws.
bool has_block(const fs::path& path);

}  // namespace tavro::rules
