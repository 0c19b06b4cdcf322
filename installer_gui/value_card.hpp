#pragma once
// The value card shown after every install: what was wired, whether the service answers, and
// what memory did for the user in the last days. Building it never fails the install.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "installer_gui/install.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"

namespace tavro::installer {

using platform::Json;

// The memory service's health answer (a JSON object), or nullopt for no connection, a time-out,
// an error status or a body that is not a JSON object. Never throws, sends no credential.
std::optional<Json> service_status(double timeout_s = 5.0);

// The status check of the wired agents, given the Targets record; it must log nothing and
// returns the check result (`checked`, ...). Left empty until the status check is wired in.
using StatusCheckFn = std::function<Json(const Targets&)>;

struct FirstScreenOptions {
  int days = 7;
  bool make_report = true;
  bool with_status = false;
  StatusCheckFn status_check;  // used when with_status is true
  platform::LogFn log;         // one line when the events file exists but cannot be read
  double health_timeout_s = 5.0;
  // Set to why no report was written when the reason is worth telling (an unreadable events
  // file: a report would falsely say there are no events).
  std::string* report_note = nullptr;
};

// The value card record, fields in their documented order.
Json first_screen(const Targets& t, const std::vector<std::string>& agents,
                  const std::string& device_id, const FirstScreenOptions& options = {});

struct CardRow {
  std::string title, value, sub;
};
std::vector<CardRow> card_lines(const Json& card);

// The console account after an unattended install: builds the card for the agents of
// `install_result` (its `agents` keys, in selection order) with the status check, and prints it
// through `log`. Never throws.
void print_value_card(const Targets& t, const Json& install_result, const platform::LogFn& log,
                      const StatusCheckFn& status_check = {});

}  // namespace tavro::installer
