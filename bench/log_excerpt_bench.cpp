// Cost of cutting a log excerpt: 120 pieces with the default keyword
// expression from a 1 GiB log and from a small one, beside
// `tail -n 120 FILE | grep -E ...` on the same 1 GiB file.
//
// The logs are generated once into /tmp (real bytes, no holes) and kept for
// later runs.
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "java/command_runner.h"
#include "java/log_excerpt.h"

namespace {

constexpr const char* kKeyword = "ERROR|WARN|Exception|Timeout|Refused";
constexpr const char* kBigLog = "/tmp/host-agent-bench-1g.log";
constexpr const char* kSmallLog = "/tmp/host-agent-bench-small.log";
constexpr long long kBigSize = 1LL << 30;
constexpr long long kSmallSize = 32 * 1024;

// Writes lines of about 100 bytes until `size` bytes; every 37th line is a
// WARN, every 101st an ERROR.
bool ensureLog(const char* path, long long size) {
  struct stat st;
  if (::stat(path, &st) == 0 && st.st_size == size && st.st_blocks * 512 >= size) return true;
  std::FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return false;
  long long written = 0;
  char line[160];
  for (long long i = 0; written < size; ++i) {
    const char* level = i % 101 == 0 ? "ERROR" : i % 37 == 0 ? "WARN " : "INFO ";
    int n = std::snprintf(line, sizeof line,
                          "2026-12-15T05:%02lld:%02lld.%03lldZ %s [worker-%02lld] c.e.orders.Service - order %09lld "
                          "done in %lld ms\n",
                          i / 60000 % 60, i / 1000 % 60, i % 1000, level, i % 32, i, i % 997);
    if (written + n > size) {
      n = static_cast<int>(size - written);
      line[n - 1] = '\n';
    }
    std::fwrite(line, 1, static_cast<size_t>(n), f);
    written += n;
  }
  return std::fclose(f) == 0;
}

void agentExcerpt(benchmark::State& state, const char* path) {
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string excerpt = java::buildLogExcerpt(path, 120, kKeyword);
    bytes = excerpt.size();
    benchmark::DoNotOptimize(excerpt.data());
  }
  state.counters["excerpt_bytes"] = static_cast<double>(bytes);
}

void tailGrep(benchmark::State& state, const char* path) {
  const std::string script = std::string("tail -n 120 '") + path + "' | grep -E '" + kKeyword + "'";
  size_t bytes = 0;
  for (auto _ : state) {
    const java::CommandRun run = java::runCommand("sh", {"-c", script});
    bytes = run.output.size();
    benchmark::DoNotOptimize(run.output.data());
  }
  state.counters["excerpt_bytes"] = static_cast<double>(bytes);
}

// The console report, then the two 1 GiB figures side by side.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (!r.error_occurred) timesUs_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto agent = timesUs_.find("agent_excerpt/1GiB");
    const auto shell = timesUs_.find("tail_grep/1GiB");
    const auto small = timesUs_.find("agent_excerpt/32KiB");
    if (agent == timesUs_.end() || shell == timesUs_.end()) return;
    std::printf("\nbuildLogExcerpt, 1 GiB log:       %10.1f us\n", agent->second);
    if (small != timesUs_.end()) std::printf("buildLogExcerpt, 32 KiB log:      %10.1f us\n", small->second);
    std::printf("tail -n 120 | grep -E, 1 GiB log: %10.1f us\n", shell->second);
    std::printf("ratio tail|grep / buildLogExcerpt: %9.1f\n", shell->second / agent->second);
  }

 private:
  std::map<std::string, double> timesUs_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!ensureLog(kBigLog, kBigSize) || !ensureLog(kSmallLog, kSmallSize)) {
    std::fprintf(stderr, "cannot write the logs under /tmp\n");
    return 1;
  }
  benchmark::RegisterBenchmark("agent_excerpt/1GiB", agentExcerpt, kBigLog)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("agent_excerpt/32KiB", agentExcerpt, kSmallLog)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("tail_grep/1GiB", tailGrep, kBigLog)->Unit(benchmark::kMicrosecond);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
