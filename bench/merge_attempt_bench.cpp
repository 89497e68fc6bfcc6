// merge_attempt with 10,000 hosts: the first attempt that finds them all,
// and a later attempt that finds every one of them again. The merge's log
// line goes to /dev/null; writing it is part of the cost.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "discovery/scan_state.hpp"

namespace pellory {
namespace {

constexpr int HOSTS = 10'000;

// Arrival order is not name order: shuffled, as answers come in.
std::vector<Host> answering_hosts() {
  std::vector<Host> hosts;
  for (int i = 0; i < HOSTS; ++i) {
    auto ip = Ipv4Address::from_uint(0xC6120000u + 1 + static_cast<std::uint32_t>(i));
    hosts.push_back({fmt::format("device-{:05}", (i * 7919) % HOSTS), ip});
  }
  std::shuffle(hosts.begin(), hosts.end(), std::mt19937{42});
  return hosts;
}

// Moves standard output, where the log goes, to /dev/null and returns a
// descriptor of the original one for the report.
int silence_log() {
  int report_fd = ::dup(STDOUT_FILENO);
  int null_fd = ::open("/dev/null", O_WRONLY);
  ::dup2(null_fd, STDOUT_FILENO);
  ::close(null_fd);
  return report_fd;
}

void BM_FirstMergeOfAllHosts(benchmark::State& bench) {
  const std::vector<Host> hosts = answering_hosts();
  for (auto _ : bench) {
    bench.PauseTiming();
    ScanState state;
    std::vector<Host> found = hosts;
    std::vector<std::string> errors;
    bench.ResumeTiming();
    merge_attempt(state, found, errors);
    benchmark::DoNotOptimize(state.hosts.data());
  }
}
BENCHMARK(BM_FirstMergeOfAllHosts)->Unit(benchmark::kMillisecond);

void BM_MergeOfHostsFoundAgain(benchmark::State& bench) {
  const std::vector<Host> hosts = answering_hosts();
  ScanState state;
  std::vector<Host> first = hosts;
  std::vector<std::string> errors;
  merge_attempt(state, first, errors);
  for (auto _ : bench) {
    bench.PauseTiming();
    std::vector<Host> found = hosts;
    bench.ResumeTiming();
    merge_attempt(state, found, errors);
  }
  bench.counters["hosts"] = static_cast<double>(state.hosts.size());
}
BENCHMARK(BM_MergeOfHostsFoundAgain)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pellory

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  int report_fd = pellory::silence_log();
  std::ofstream report(fmt::format("/proc/self/fd/{}", report_fd));
  benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
  reporter.SetOutputStream(&report);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
