// The value pipeline on a large events file: load, window, compute, then render the weekly
// report or print the metrics record. Each run happens in a child process so that its peak
// memory (wait4's ru_maxrss) is its own. Two generated profiles: TAVRO_BENCH_ROWS sets the
// regular file's size in rows (default 1,000,000), TAVRO_BENCH_TAIL_ROWS the long tail's
// (default 200,000). Run one profile with --benchmark_filter=LongTail or =Pipeline.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <vector>

#include "bench/value_events_gen.hpp"
#include "platform/json.hpp"
#include "tavro_value/events.hpp"
#include "tavro_value/metrics.hpp"
#include "tavro_value/report.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavro;

// The two generated profiles: the regular one reuses a pool of memories; the long tail is a
// heavy user's history with tens of thousands of distinct memories and damaged rows.
enum class Profile { regular, long_tail };

bench::GeneratedFile generate_in_child(Profile profile) {
  const bool tail = profile == Profile::long_tail;
  std::size_t rows = tail ? 200000 : 1000000;
  if (const char* env = std::getenv(tail ? "TAVRO_BENCH_TAIL_ROWS" : "TAVRO_BENCH_ROWS"))
    rows = std::strtoull(env, nullptr, 10);
  fs::path p = fs::temp_directory_path() / ((tail ? "tavro_bench_tail_" : "tavro_bench_events_") +
                                            std::to_string(rows) + ".jsonl");
  // Generated in a child: the runs are forked from this process, and a heap full of the
  // generator's freed memory would charge them copy-on-write faults a fresh program never has.
  struct Figures {
    std::size_t bytes;
    std::int64_t last_us;
  } fig{};
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    auto g = tail ? bench::generate_long_tail_events(p, rows) : bench::generate_events(p, rows);
    Figures out{
        g.bytes,
        std::chrono::duration_cast<std::chrono::microseconds>(g.last.time_since_epoch()).count()};
    (void)!write(fds[1], &out, sizeof out);
    _exit(0);
  }
  close(fds[1]);
  bool ok = read(fds[0], &fig, sizeof fig) == static_cast<ssize_t>(sizeof fig);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!ok) throw std::runtime_error("generating the events file failed");
  return bench::GeneratedFile{p, rows, fig.bytes,
                              platform::SysTime{std::chrono::microseconds{fig.last_us}}};
}

const bench::GeneratedFile& events_file(Profile profile) {
  static const bench::GeneratedFile regular = generate_in_child(Profile::regular);
  if (profile == Profile::regular) return regular;
  static const bench::GeneratedFile tail = generate_in_child(Profile::long_tail);
  return tail;
}

struct ChildRun {
  double seconds = 0;
  double cpu_seconds = 0;  // user + system time of the child: what one core spent
  double peak_mb = 0;
  std::size_t page_bytes = 0;
  double faults = 0;  // minor page faults
};

// Runs `job` in a child; it returns the size of the page it rendered.
ChildRun in_child(const std::function<std::size_t()>& job) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    auto t0 = std::chrono::steady_clock::now();
    std::size_t n = job();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ChildRun r;
    r.seconds = secs;
    r.page_bytes = n;
    (void)!write(fds[1], &r, sizeof r);
    _exit(0);
  }
  close(fds[1]);
  ChildRun r;
  (void)!read(fds[0], &r, sizeof r);
  close(fds[0]);
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  r.peak_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;
  r.faults = static_cast<double>(ru.ru_minflt);
  r.cpu_seconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                  static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  return r;
}

value::ComputeOptions options(const bench::GeneratedFile& f) {
  value::ComputeOptions o;
  o.window_days = 3650;
  o.now = f.last;
  return o;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The figures are medians over the runs (one run can be slowed by a busy machine); peak memory
// is the largest any run reached.
void report(benchmark::State& state, const bench::GeneratedFile& f,
            const std::function<std::size_t()>& job) {
  std::vector<double> wall, cpu;
  double peak_mb = 0, page_bytes = 0, faults = 0;
  for (auto _ : state) {
    ChildRun r = in_child(job);
    state.SetIterationTime(r.seconds);
    wall.push_back(r.seconds);
    cpu.push_back(r.cpu_seconds);
    peak_mb = std::max(peak_mb, r.peak_mb);
    page_bytes = static_cast<double>(r.page_bytes);
    faults = r.faults;
  }
  double file_mb = static_cast<double>(f.bytes) / (1024.0 * 1024.0);
  state.SetBytesProcessed(static_cast<int64_t>(f.bytes) * state.iterations());
  state.counters["rows"] = static_cast<double>(f.rows);
  state.counters["file_MB"] = file_mb;
  state.counters["peak_MB"] = peak_mb;
  state.counters["peak_per_file"] = peak_mb / file_mb;
  state.counters["MB_per_s"] = file_mb / median(wall);
  state.counters["MB_per_cpu_s"] = file_mb / median(cpu);
  state.counters["best_MB_per_cpu_s"] = file_mb / *std::min_element(cpu.begin(), cpu.end());
  state.counters["page_KB"] = page_bytes / 1024.0;
  state.counters["page_faults"] = faults;
}

// Chosen: simdjson DOM per line, fields straight into compact rows with interned text, the
// page written from the compact metrics.
std::size_t compact_page(const bench::GeneratedFile& f) {
  value::EventTable t = value::load_event_table({f.path});
  value::window_table(t, 3650, f.last);
  value::Metrics m = value::compute_metrics(t, options(f));
  return value::render_report_html(m).size();
}

// The same up to the metrics, then the record printed as value_report --json prints it.
std::size_t compact_json(const bench::GeneratedFile& f) {
  value::EventTable t = value::load_event_table({f.path});
  value::window_table(t, 3650, f.last);
  value::Metrics m = value::compute_metrics(t, options(f));
  // Counts what is printed and keeps none of it, like a terminal or a pipe would.
  struct Counter : std::streambuf {
    std::size_t n = 0;
    std::streamsize xsputn(const char*, std::streamsize k) override {
      n += static_cast<std::size_t>(k);
      return k;
    }
    int overflow(int c) override {
      ++n;
      return c;
    }
  } counter;
  std::ostream out(&counter);
  value::write_json(m, out);
  return counter.n;
}

void BM_Pipeline_CompactRows(benchmark::State& state) {
  const auto& f = events_file(Profile::regular);
  report(state, f, [&] { return compact_page(f); });
}

void BM_Pipeline_CompactRows_Json(benchmark::State& state) {
  const auto& f = events_file(Profile::regular);
  report(state, f, [&] { return compact_json(f); });
}

void BM_LongTail_CompactRows(benchmark::State& state) {
  const auto& f = events_file(Profile::long_tail);
  report(state, f, [&] { return compact_page(f); });
}

void BM_LongTail_CompactRows_Json(benchmark::State& state) {
  const auto& f = events_file(Profile::long_tail);
  report(state, f, [&] { return compact_json(f); });
}

// Rejected: one JSON document per row (the row-record API), then the same compute.
void BM_Pipeline_JsonRowsSimdjson(benchmark::State& state) {
  const auto& f = events_file(Profile::regular);
  report(state, f, [&] {
    value::Rows rows = value::load_events({f.path});
    rows = value::window(rows, 3650, f.last);
    platform::Json m = value::compute(rows, options(f));
    return value::render_report_html(m).size();
  });
}

// Rejected: nlohmann's parser for every line, one document per row.
void BM_Pipeline_JsonRowsNlohmann(benchmark::State& state) {
  const auto& f = events_file(Profile::regular);
  report(state, f, [&] {
    std::ifstream in(f.path, std::ios::binary);
    value::Rows rows;
    std::string line;
    while (std::getline(in, line)) {
      auto parsed = platform::parse_json(line);
      if (!parsed.ok() || !parsed.value->is_object()) continue;
      (*parsed.value)["_src"] = f.path.string();
      rows.push_back(std::move(*parsed.value));
    }
    // The generated file is already in time order, so this variant is spared the sort.
    rows = value::window(rows, 3650, f.last);
    platform::Json m = value::compute(rows, options(f));
    return value::render_report_html(m).size();
  });
}

}  // namespace

BENCHMARK(BM_Pipeline_CompactRows)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pipeline_CompactRows_Json)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongTail_CompactRows)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongTail_CompactRows_Json)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pipeline_JsonRowsSimdjson)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pipeline_JsonRowsNlohmann)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
