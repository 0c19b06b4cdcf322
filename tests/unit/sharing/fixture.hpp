#pragma once
// Set-up of the sharing tests: a sandbox home (its path full of quotes and blanks, so that an
// argument spliced into the script text would break), a "real" home apart from it, the
// stand-in service in-process, and stand-in adapters that the real enumeration script imports
// from the Tavro home (the child's working directory comes first on its module path).
#include <memory>
#include <string>
#include <vector>

#include "installer_gui/install.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "tests/unit/packages/fixture.hpp"
#include "tools/memory_service/service.hpp"

namespace tavro::test::sharing {

namespace fs = std::filesystem;
using platform::Json;

inline const std::string KEY = "tk-live-share-0123456789abcdef";
inline const std::string INSTANCE_SECRET = "inst-secret-5a4b3c2d1e";
inline const fs::path PYTHON3 = "/usr/bin/python3";

class SharingTest : public packages::PackagesTest {
 public:
  installer::Targets targets;
  std::unique_ptr<memsvc::MemoryService> service;
  std::vector<std::string> log;

  void SetUp() override;
  void TearDown() override;

  platform::LogFn logger() {
    return [this](const std::string& line) { log.push_back(line); };
  }
  bool logged(const std::string& line) const;
  bool logged_prefix(const std::string& prefix) const;

  // Stand-in adapters: workbuddy's takes `root` and reads <root>/items.jsonl; codex's refuses
  // `root` and reads ~/.codex/items.jsonl through the home it is given.
  void install_stand_in_adapters();
  // One JSON object per line of <dir>/items.jsonl.
  static void write_items(const fs::path& dir, const std::vector<Json>& items);
  // `n` memory items "<prefix> 0" .. "<prefix> n-1".
  static std::vector<Json> memories(int n, const std::string& prefix = "memory");

  // What the service received on a path, in order.
  std::vector<memsvc::Recorded> requests_to(const std::string& path) const;
  Json ledger() const;
};

}  // namespace tavro::test::sharing
