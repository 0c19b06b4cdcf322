#pragma once
// Stand-in importer adapters for tests of history enumeration: a `tavro.importers` package
// written into the Tavro home, which the enumeration script imports first (the child runs
// there). Each adapter yields one item per line of an items.jsonl file: WorkBuddy's from the
// root it is given, CodeX's from ~/.codex of the home it is given.
#include <filesystem>
#include <string>
#include <vector>

namespace tavro::test {

// Writes the package with adapters for the named agents ("workbuddy", "codex").
void write_stand_in_adapters(const std::filesystem::path& tavro_home,
                             const std::vector<std::string>& agents = {"workbuddy", "codex"});

}  // namespace tavro::test
