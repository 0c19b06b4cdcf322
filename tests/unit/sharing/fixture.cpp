#include "tests/unit/sharing/fixture.hpp"

#include <algorithm>

#include "installer_gui/service_client.hpp"
#include "installer_gui/sharing.hpp"
#include "platform/os.hpp"

namespace tavro::test::sharing {

namespace {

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

void SharingTest::SetUp() {
  PackagesTest::SetUp();
  log.clear();
  targets = installer::Targets{tmp / "sand box 'q' \"$(x)\"", std::nullopt};
  fs::create_directories(targets.home);
  Json seed = Json::object();
  seed["keys"][KEY]["org"] = "org-1";
  service = std::make_unique<memsvc::MemoryService>(seed);
  service->start();
  platform::set_env("TAVRO_BASE_URL", service->base_url());
  installer::reload_base_url();
}

void SharingTest::TearDown() {
  if (service) service->stop();
  service.reset();
  PackagesTest::TearDown();
  installer::reload_base_url();
}

bool SharingTest::logged(const std::string& line) const {
  return std::find(log.begin(), log.end(), line) != log.end();
}

bool SharingTest::logged_prefix(const std::string& prefix) const {
  return std::any_of(log.begin(), log.end(),
                     [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

void SharingTest::install_stand_in_adapters() {
  fs::path pkg = targets.tavro_home() / "tavro";
  write_file(pkg / "__init__.py", "");
  write_file(pkg / "importers" / "__init__.py", ADAPTERS_INIT);
  write_file(pkg / "importers" / "workbuddy.py", WORKBUDDY);
  write_file(pkg / "importers" / "codex.py", CODEX);
}

void SharingTest::write_items(const fs::path& dir, const std::vector<Json>& items) {
  std::string text;
  for (const auto& item : items) text += platform::dump_line(item) + "\n";
  write_file(dir / "items.jsonl", text);
}

std::vector<Json> SharingTest::memories(int n, const std::string& prefix) {
  std::vector<Json> out;
  for (int i = 0; i < n; ++i)
    out.push_back(Json{{"text", prefix + " " + std::to_string(i)}, {"kind", "memory"}});
  return out;
}

std::vector<memsvc::Recorded> SharingTest::requests_to(const std::string& path) const {
  std::vector<memsvc::Recorded> out;
  for (auto& r : service->requests())
    if (r.path == path) out.push_back(r);
  return out;
}

Json SharingTest::ledger() const {
  fs::path p = installer::ledger_path(targets);
  if (!fs::exists(p)) return Json();
  return Json::parse(read_file(p));
}

}  // namespace tavro::test::sharing
