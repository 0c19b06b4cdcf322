/*
 * Runs child programs from an argument vector and reports how each one ended. run_process builds
 * the child's environment from ours, then the shared overlay kept by set_child_env, then the
 * spec's own changes. It resolves argv[0] with find_program against the overlay's PATH when one is
 * set, and starts the child in its own process group with captured output. It then drives a
 * Boost.Asio loop until the child exits or the time-out passes. Each running child's pid sits in a
 * mutex-guarded set while run_process is running it, so kill_running_children can kill every group
 * from another thread.
 */
#include "platform/process.hpp"

#include <errno.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/process.hpp>
#include <boost/process/extend.hpp>
#include <future>
#include <mutex>
#include <set>

#include "platform/os.hpp"
#include "platform/utf8.hpp"

namespace tavro::platform {

namespace bp = boost::process;

std::filesystem::path find_program(const std::string& name,
                                   const std::optional<std::string>& path_env) {
  // A name holding a slash is used as given, relative or absolute, without any search.
  if (name.find('/') != std::string::npos) return name;
  std::string path = path_env ? *path_env : env_or_empty("PATH");
  std::size_t start = 0;
  // The `<=` lets the loop visit the empty entry after a trailing colon: "/bin:" tries /bin, then
  // ".", then stops once start passes the size.
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::filesystem::path dir = path.substr(start, end - start);
    // An empty PATH entry means the current directory.
    if (dir.empty()) dir = ".";
    std::filesystem::path candidate = dir / name;
    // Directories carry the search bit, so an executable directory is skipped.
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate))
      return candidate;
    start = end + 1;
  }
  return {};
}

namespace {

// Pids of children that run_process has started and not yet returned from.
std::mutex g_children_mutex;
std::set<int> g_children;

// Maps the errno to the exception names that ProcessResult::error_kind uses.
std::string kind_of(const std::error_code& ec) {
  // Boost reports the child's exec errno in the system category.
  if (ec.value() == ENOENT || ec.value() == ENOTDIR) return "FileNotFoundError";
  if (ec.value() == EACCES || ec.value() == EPERM) return "PermissionError";
  return "OSError";
}

}  // namespace

namespace {
std::mutex g_child_env_mutex;
std::vector<std::pair<std::string, std::optional<std::string>>> g_child_env;
}  // namespace

// An existing name gets its new value in place, so each name appears once and keeps its first
// position.
void set_child_env(const std::string& name, std::optional<std::string> value) {
  std::lock_guard<std::mutex> lock(g_child_env_mutex);
  for (auto& entry : g_child_env)
    if (entry.first == name) {
      entry.second = std::move(value);
      return;
    }
  g_child_env.emplace_back(name, std::move(value));
}

void forget_child_env(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_child_env_mutex);
  std::erase_if(g_child_env, [&](const auto& entry) { return entry.first == name; });
}

// Returns a copy, so callers iterate without holding the lock.
std::vector<std::pair<std::string, std::optional<std::string>>> child_env() {
  std::lock_guard<std::mutex> lock(g_child_env_mutex);
  return g_child_env;
}

void kill_running_children() {
  std::lock_guard<std::mutex> lock(g_children_mutex);
  // A negative pid signals the whole process group that setpgid gave the child, so its
  // grandchildren die too.
  for (int pid : g_children) ::kill(-pid, SIGKILL);
}

ProcessResult run_process(const ProcessSpec& spec) {
  ProcessResult r;
  if (spec.argv.empty()) {
    r.error_kind = "OSError";
    r.error_message = "empty argument vector";
    return r;
  }

  bp::environment env = boost::this_process::environment();
  std::optional<std::string> overlay_path;
  auto overlay = child_env();
  // The shared overlay is applied first and the spec's entries after it, so a spec entry for the
  // same name wins.
  overlay.insert(overlay.end(), spec.env.begin(), spec.env.end());
  for (const auto& [name, value] : overlay) {
    if (value) {
      // set(), not operator[]: Boost's lookup behind operator[] compares the whole name with
      // memcmp and reads past the end of any shorter variable.
      env.set(name, *value);
      // Remembered so argv[0] is looked up in the PATH the child will see, not ours.
      if (name == "PATH") overlay_path = value;
    } else {
      env.erase(name);
    }
  }

  std::filesystem::path exe = find_program(spec.argv[0], overlay_path);
  if (exe.empty()) {
    r.error_kind = "FileNotFoundError";
    r.error_message = "program not found: " + spec.argv[0];
    return r;
  }
  // Boost takes the program path separately, so argv[0] itself is left out of args.
  std::vector<std::string> args(spec.argv.begin() + 1, spec.argv.end());

  boost::asio::io_context ios;
  std::future<std::string> out_f, err_f;
  std::error_code ec;
  std::filesystem::path cwd = spec.cwd.empty() ? std::filesystem::current_path(ec) : spec.cwd;
  // Written by the on_exit handler, which runs on this thread inside ios.run or run_for.
  int exit_status = -1;
  bool exited = false;

  // Its own process group, so a time-out kills the grandchildren too (pip starts some).
  auto new_group = bp::extend::on_exec_setup = [](auto&) { ::setpgid(0, 0); };
  auto on_exit = bp::on_exit([&](int status, const std::error_code&) {
    exit_status = status;
    exited = true;
  });
  // Output goes into futures that are filled when the pipes close; given input is written to
  // stdin, otherwise stdin is the null device.
  bp::child child =
      spec.input ? bp::child(exe.string(), bp::args(args),
                             bp::std_in < boost::asio::buffer(*spec.input), bp::std_out > out_f,
                             bp::std_err > err_f, env, bp::start_dir(cwd.string()), ios, ec,
                             new_group, on_exit)
                 : bp::child(exe.string(), bp::args(args), bp::std_in<bp::null, bp::std_out> out_f,
                             bp::std_err > err_f, env, bp::start_dir(cwd.string()), ios, ec,
                             new_group, on_exit);
  // A failed start leaves status as start_failed.
  if (ec) {
    r.error_kind = kind_of(ec);
    r.error_message = ec.message();
    return r;
  }

  // The pid is registered only after a successful start; Forget removes it on every return below,
  // the time-out included.
  int pid = child.id();
  {
    std::lock_guard<std::mutex> lock(g_children_mutex);
    g_children.insert(pid);
  }
  struct Forget {
    int pid;
    ~Forget() {
      std::lock_guard<std::mutex> lock(g_children_mutex);
      g_children.erase(pid);
    }
  } forget{pid};

  if (spec.timeout) {
    ios.run_for(*spec.timeout);
    // run_for returns early once all work is done (child exited, pipes drained), so a loop that
    // has not stopped means the time ran out.
    if (!ios.stopped()) {
      ::kill(-child.id(), SIGKILL);
      std::error_code ignored;
      child.terminate(ignored);
      // Five more seconds of running lets the pipes close, so output written before the kill can
      // still be collected.
      ios.restart();
      ios.run_for(std::chrono::seconds(5));
      r.status = ProcessStatus::timed_out;
      r.error_kind = "TimeoutExpired";
      r.error_message = "timed out after " + std::to_string(spec.timeout->count()) + " ms";
    }
  } else {
    ios.run();
  }

  // Takes output only from a future that is already ready, so it never blocks on a pipe still open
  // after a kill; an exception stored in the future yields empty text.
  auto take = [](std::future<std::string>& f) {
    if (f.valid() && f.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      try {
        return utf8_sanitize(f.get());
      } catch (...) {
      }
    }
    return std::string();
  };
  r.out = take(out_f);
  r.err = take(err_f);
  // A timed-out result keeps exit_code at -1.
  if (r.status == ProcessStatus::timed_out) return r;

  std::error_code wait_ec;
  if (child.valid()) child.wait(wait_ec);
  r.status = ProcessStatus::exited;
  // The raw status from on_exit is preferred when it shows a normal exit; otherwise Boost's own
  // exit_code is used.
  if (exited && WIFEXITED(exit_status)) {
    r.exit_code = WEXITSTATUS(exit_status);
  } else {
    r.exit_code = child.exit_code();
  }
  return r;
}

}  // namespace tavro::platform
