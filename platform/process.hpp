#pragma once
// The one child-process runner: an argument vector (never a shell string), an explicit working
// directory, an environment overlay, captured output decoded as UTF-8, and a time-out that
// kills the child with everything it started.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavro::platform {

struct ProcessSpec {
  // argv[0] is the program: a path, or a bare name looked up in PATH (the overlay's PATH when
  // the overlay sets one).
  std::vector<std::string> argv;
  // Working directory of the child; empty inherits ours (callers should name one).
  std::filesystem::path cwd;
  // Environment changes on top of ours: a value sets the variable, nullopt removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  // No value: wait as long as it takes.
  std::optional<std::chrono::milliseconds> timeout;
  // Bytes for standard input, which is then closed; without them standard input is the null
  // device. Either way a child can never wait for a prompt.
  std::optional<std::string> input;
};

enum class ProcessStatus { exited, timed_out, start_failed };

struct ProcessResult {
  ProcessStatus status = ProcessStatus::start_failed;
  int exit_code = -1;      // exit status; -1 when it did not exit normally
  std::string out;         // standard output, decoded (bad bytes replaced)
  std::string err;         // standard error, decoded
  std::string error_kind;  // start failure or time-out: "FileNotFoundError", "PermissionError",
                           // "OSError", "TimeoutExpired"
  std::string error_message;
  bool ok() const { return status == ProcessStatus::exited && exit_code == 0; }
};

ProcessResult run_process(const ProcessSpec& spec);

// Environment changes every child started from now on gets, applied before the ProcessSpec's own
// overlay (which wins): the run's home for a sandboxed run, the user's telemetry choice. Kept
// here rather than in our own environment, which other threads may be reading.
// A value sets the variable, nullopt removes it; forget_child_env drops the change.
void set_child_env(const std::string& name, std::optional<std::string> value);
void forget_child_env(const std::string& name);
std::vector<std::pair<std::string, std::optional<std::string>>> child_env();

// Kills every child (and its group) still running; used when the user interrupts the run.
void kill_running_children();

// Locates a program in PATH (or the given search path text); empty when not found.
std::filesystem::path find_program(const std::string& name,
                                   const std::optional<std::string>& path_env = std::nullopt);

}  // namespace tavro::platform
