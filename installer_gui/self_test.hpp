#pragma once
// The start check: every wired server is started the way its host starts it (command,
// arguments and environment from the host's own file), asked the way its host asks (MCP
// handshake, tool list), and its health answer is checked against the key written beside it,
// including whether the service accepts that key. Reads only; shows keys only as fingerprints.
#include <chrono>
#include <string>
#include <vector>

#include "installer_gui/install.hpp"
#include "platform/log.hpp"

namespace tavro::installer {

// How long a host waits for a server to start and answer.
inline constexpr std::chrono::seconds SELF_TEST_TIMEOUT{10};

struct SelfTestResult {
  std::string agent;  // "workbuddy", "codex", "harness"
  bool ok = false;
  std::string line;  // "✅ …" or "❌ … —— fix"
};

// One result per wired agent (WorkBuddy, CodeX, the Harness snippet), checked in parallel.
std::vector<SelfTestResult> self_test(const Targets& t);

// The `--self-test` command: one line per agent and a summary; exit 0 all pass, 1 one fails,
// 3 nothing wired.
int self_test_cli(const Targets& t, const platform::LogFn& log);

}  // namespace tavro::installer
