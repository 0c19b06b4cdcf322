#pragma once
// Entry point, console output, failure reporting, the option parser and its dispatch.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "installer_gui/ui.hpp"
#include "platform/log.hpp"

namespace tavro::installer {

// The parsed command line: one field per option.
struct Args {
  bool cli = false;
  std::optional<std::string> home;
  std::optional<std::string> agents;
  std::optional<std::string> key;
  std::optional<std::string> invite;
  std::optional<std::string> subject;
  std::optional<std::string> device_name;
  std::optional<std::string> owner_note;
  std::optional<std::string> python;
  std::optional<std::string> wheels;
  bool no_packages = false;
  bool no_card = false;
  bool list = false;
  bool uninstall = false;
  bool remove_packages = false;
  bool check_status = false;
  bool self_test = false;
  bool remember_key = false;
  std::string join_scope = "join";
  bool no_import_history = false;
  bool skip_autoupdate = false;
  bool i_understand_irreversible = false;
  std::optional<std::string> undo_share;
  std::optional<std::string> revoke_key;
  std::optional<std::string> org_id;
  std::optional<std::string> session;
};

// Process entry: argc/argv of the process and the front ends this build has.
int main_entry(int argc, char** argv, const Frontends& ui);
// `main` with an explicit argument list (no program path), as tests call it.
int tavro_main(const std::optional<std::vector<std::string>>& args, const Frontends& ui);

// Console printer: one line on standard output; never fails.
void _say(const std::string& line);
platform::LogFn console_log();
void _prepare_stdout();

std::string _now();
std::string self_fingerprint();
std::string version_line();

std::string _redact(const std::string& text);
bool _redact_ok(const std::string& text);

// Option parser: throws ParserExit-style exits internally; see tavro_main.
Args parse_args(const std::vector<std::string>& argv);
std::string parser_help_text();
std::string redacted_argv_line(const std::vector<std::string>& argv);
// `--agents` of the install branch: split at ",", trimmed, empties dropped; default all three.
std::vector<std::string> split_agents(const std::optional<std::string>& agents);

std::filesystem::path _failure_log_path();
bool _is_double_click(const std::vector<std::string>& argv_list);
std::string fingerprint_of_file(const std::filesystem::path& path);

int _main(const std::vector<std::string>& arguments, const Frontends& ui);
int run_cli(const Args& args);

}  // namespace tavro::installer
