/*
 * Implements the SharingTest fixture. SetUp builds on the package fixture and gives each test a
 * sandbox home whose path holds blanks, quotes and a shell substitution. It then starts an
 * in-process memory service seeded with one key bound to an org, and points the installer at that
 * service through TAVRO_BASE_URL. TearDown stops the service before the parent's cleanup. The
 * helpers read back what a test caused: captured log lines, the requests the service recorded, and
 * the ledger file.
 */
#include "tests/unit/sharing/fixture.hpp"

#include <algorithm>

#include "installer_gui/service_client.hpp"
#include "installer_gui/sharing.hpp"
#include "platform/os.hpp"
#include "tests/support/stand_in_adapters.hpp"

namespace tavro::test::sharing {

void SharingTest::SetUp() {
  PackagesTest::SetUp();
  log.clear();
  targets = installer::Targets{tmp / "sand box 'q' \"$(x)\"", std::nullopt};
  fs::create_directories(targets.home);
  Json seed = Json::object();
  seed["keys"][KEY]["org"] = "org-1";
  service = std::make_unique<memsvc::MemoryService>(seed);
  service->start();
  // The installer rereads its base URL only when told to, so the reload must come after set_env;
  // otherwise calls would go to the previous address.
  platform::set_env("TAVRO_BASE_URL", service->base_url());
  installer::reload_base_url();
}

void SharingTest::TearDown() {
  // The service is null if SetUp failed before creating it, so the guard keeps TearDown from
  // dereferencing nothing.
  if (service) service->stop();
  service.reset();
  PackagesTest::TearDown();
  // The reload comes after the parent's TearDown so the installer rereads its base URL from
  // whatever environment is left.
  installer::reload_base_url();
}

bool SharingTest::logged(const std::string& line) const {
  return std::find(log.begin(), log.end(), line) != log.end();
}

bool SharingTest::logged_prefix(const std::string& prefix) const {
  // rfind(prefix, 0) == 0 is a starts-with test: an empty prefix matches any line, and an empty
  // log matches nothing.
  return std::any_of(log.begin(), log.end(),
                     [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

void SharingTest::install_stand_in_adapters() {
  write_stand_in_adapters(targets.tavro_home());
}

void SharingTest::write_items(const fs::path& dir, const std::vector<Json>& items) {
  std::string text;
  // Each item becomes one line ending in a newline, so an empty list writes an empty items.jsonl
  // rather than no file.
  for (const auto& item : items) text += platform::dump_line(item) + "\n";
  write_file(dir / "items.jsonl", text);
}

// For example, memories(2, "a") gives texts "a 0" and "a 1", both of kind memory; n of zero or
// less gives an empty list.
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
  // A missing ledger comes back as a null Json, which the tests check with is_null to prove
  // nothing was recorded.
  if (!fs::exists(p)) return Json();
  return Json::parse(read_file(p));
}

}  // namespace tavro::test::sharing
