// Start-up cost of the installer: `--cli --list` on a sandbox home, as a whole process
// (fork, exec, dynamic loading, self fingerprint, detection, output).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

// Path of the installer binary whose whole-process start-up is timed.
const std::string EXE = std::string(TAVRO_BUILD_DIR) + "/tavro-installer";

void BM_CliList(benchmark::State& state) {
  // One fixed home directory is reused by every iteration and is not reset between runs. It is
  // removed only after the loop ends.
  std::string home = std::filesystem::temp_directory_path() / "tavro-bench-home";
  std::filesystem::create_directories(home);
  double child_cpu_s = 0;
  for (auto _ : state) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // Standard output goes to /dev/null so the listing is not printed; standard error is left
      // alone.
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::execl(EXE.c_str(), EXE.c_str(), "--cli", "--list", "--home", home.c_str(), nullptr);
      ::_exit(127);
    }
    int status = 0;
    struct rusage ru {};
    ::wait4(pid, &status, 0, &ru);
    // Sums user and system CPU of each child. cpu_ms_per_run divides the sum by the iteration
    // count and converts it to milliseconds.
    child_cpu_s += ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
                   ru.ru_stime.tv_usec / 1e6;
    // Any non-zero exit, including 127 from a failed exec, marks the benchmark as errored.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("installer failed");
  }
  state.counters["cpu_ms_per_run"] =
      benchmark::Counter(child_cpu_s * 1000 / static_cast<double>(state.iterations()));
  std::filesystem::remove_all(home);
}
// Measured in wall-clock time, because the run includes fork, exec and loading.
BENCHMARK(BM_CliList)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
