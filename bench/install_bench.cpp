// A whole unattended install without packages (three agents, enrolment, subject detection,
// wiring, rules blocks, snippet) against the stand-in service on loopback, as a whole process
// on a fresh sandbox home each time. "installer_cpu_ms" is the installer's own time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
const std::string BUILD = TAVRO_BUILD_DIR;
const std::string KEY = "tavro_bench_team_key_0123456789";

// Starts the service executable as a child process and learns its URL by polling a port file. url
// stays empty if the file never shows a port, and the benchmark checks for that. The destructor
// stops the child and deletes the whole directory.
struct Service {
  pid_t pid = -1;
  std::string url;
  fs::path dir;
  Service() {
    // The directory name carries this process's pid, so two benchmark processes never share it.
    // The sandbox home is created inside it later.
    dir = fs::temp_directory_path() / ("tavro-install-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The seed makes KEY a member of one org with automatic approval and one approved member, so
    // enrolment succeeds without anyone approving it.
    std::ofstream(dir / "seed.json")
        << R"({"keys":{")" << KEY << R"(":{"org":"org-b"}},"orgs":{"org-b":{"approval":"auto",)"
        << R"("members":[{"user_id":"alice","label":"A","status":"approved"}]}}})";
    fs::path port_file = dir / "port";
    // With "--port 0" the service picks its own port and writes it to port_file. That file is the
    // only way this process learns the port.
    pid = ::fork();
    if (pid == 0) {
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      // If exec fails, the child ends with status 127 instead of going on to run the benchmark
      // code.
      std::string exe = BUILD + "/tavro-memory-dev";
      ::execl(exe.c_str(), exe.c_str(), "--port", "0", "--seed", (dir / "seed.json").c_str(),
              "--port-file", port_file.c_str(), nullptr);
      ::_exit(127);
    }
    // Polls up to 200 times, 20 ms apart (about 4 s). A missing or still-empty file simply fails
    // the read and the loop tries again.
    for (int i = 0; i < 200 && url.empty(); ++i) {
      std::ifstream in(port_file);
      std::string port;
      if (in >> port && !port.empty()) url = "http://127.0.0.1:" + port;
      if (url.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // SIGTERM followed by waitpid reaps the child, so no zombie is left. remove_all then deletes the
  // seed, the port file and the sandbox home.
  ~Service() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    fs::remove_all(dir);
  }
};

// Runs the installer process once per iteration against one service that lives for the whole
// benchmark.
void BM_UnattendedInstall(benchmark::State& state) {
  Service service;
  // Without a port there is nothing to install against, so the benchmark is reported as an error
  // instead of timing failures.
  if (service.url.empty()) {
    state.SkipWithError("stand-in service did not start");
    return;
  }
  const fs::path home = service.dir / "home";
  const std::string exe = BUILD + "/tavro-installer";
  const std::string base = "TAVRO_BASE_URL=" + service.url;
  const std::string key = "TAVRO_API_KEY=" + KEY;
  const std::string home_env = "HOME=" + home.string();
  double cpu_s = 0;
  for (auto _ : state) {
    // Rebuilding the home is outside the timed region. Each timed run then starts from a home that
    // holds only these two directories.
    state.PauseTiming();
    fs::remove_all(home);
    fs::create_directories(home / ".workbuddy");
    fs::create_directories(home / ".codex");
    state.ResumeTiming();
    pid_t pid = ::fork();
    if (pid == 0) {
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      // execle passes this array as the child's whole environment, so only these four variables
      // reach the installer and none of the benchmark's.
      char* envp[] = {const_cast<char*>(base.c_str()), const_cast<char*>(key.c_str()),
                      const_cast<char*>(home_env.c_str()), const_cast<char*>("LANG=C.UTF-8"),
                      nullptr};
      ::execle(exe.c_str(), exe.c_str(), "--cli", "--home", home.c_str(), "--agents",
               "workbuddy,codex,harness", "--no-packages", "--skip-autoupdate", "--no-card",
               nullptr, envp);
      ::_exit(127);
    }
    int status = 0;
    // wait4 returns the child's own resource usage, which is where installer_cpu_ms comes from.
    struct rusage ru {};
    ::wait4(pid, &status, 0, &ru);
    // Adds user and system time in seconds. For example, 0.120 s user plus 0.030 s system adds
    // 0.150.
    cpu_s += ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
             ru.ru_stime.tv_usec / 1e6;
    // A non-zero exit or a death by signal marks the benchmark as errored.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("install failed");
  }
  // Average installer CPU per iteration in milliseconds. For example, 0.45 s over 3 iterations
  // gives 150.
  state.counters["installer_cpu_ms"] =
      benchmark::Counter(cpu_s * 1000 / static_cast<double>(state.iterations()));
}
// Wall-clock time over five repetitions; only the aggregate rows across the repetitions are
// printed.
BENCHMARK(BM_UnattendedInstall)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
