/*
 * Writes a small Python package, tavro/importers, into the given Tavro home. It holds a shared
 * reader that turns each non-blank line of an items.jsonl file into an Item, plus one adapter
 * module per named agent that points the reader at its folder. Both __init__.py files are always
 * written; workbuddy.py or codex.py are written only for those names, and other names are skipped.
 */
#include "tests/support/stand_in_adapters.hpp"

#include "tests/support/support.hpp"

namespace tavro::test {

namespace {

// A missing items.jsonl yields nothing. A metadata "where" of "?" is replaced with the working
// directory and TAVRO_HOME, so a test can see where the child process ran.
const char* const ADAPTERS_INIT = R"(import json
import os
from pathlib import Path


class Item:
    def __init__(self, data):
        self.data = data

    def to_api(self):
        return self.data


def read_items(directory):
    f = Path(directory) / "items.jsonl"
    if not f.is_file():
        return
    for line in f.read_text(encoding="utf-8").splitlines():
        if line.strip():
            data = json.loads(line)
            if data.get("metadata", {}).get("where") == "?":
                data["metadata"]["where"] = {"cwd": os.getcwd(), "tavro_home": os.environ.get("TAVRO_HOME")}
            yield Item(data)
)";

const char* const WORKBUDDY = R"(from . import read_items


class WorkBuddyAdapter:
    def __init__(self, root):
        self.root = root

    def enumerate(self):
        return read_items(self.root)
)";

const char* const CODEX = R"(from pathlib import Path

from . import read_items


class CodexAdapter:
    def __init__(self):
        self.root = Path.home() / ".codex"

    def enumerate(self):
        return read_items(self.root)
)";

}  // namespace

void write_stand_in_adapters(const std::filesystem::path& tavro_home,
                             const std::vector<std::string>& agents) {
  const std::filesystem::path pkg = tavro_home / "tavro";
  write_file(pkg / "__init__.py", "");
  write_file(pkg / "importers" / "__init__.py", ADAPTERS_INIT);
  for (const auto& agent : agents) {
    if (agent == "workbuddy") write_file(pkg / "importers" / "workbuddy.py", WORKBUDDY);
    if (agent == "codex") write_file(pkg / "importers" / "codex.py", CODEX);
  }
}

}  // namespace tavro::test
