// Rendering the page for 50 and for 1,000 hosts, and for the 4,096 that a
// scan lists at most, in both finished and scanning form; each iteration builds the page record and renders it, as
// a GET "/" does under the scan state's lock.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "discovery/host_limits.hpp"
#include "web/build_info.hpp"
#include "web/index_page.hpp"

namespace pellory {
namespace {

std::vector<Host> lab_hosts(int count) {
  std::vector<Host> hosts;
  for (int i = 0; i < count; ++i) {
    auto ip = Ipv4Address::from_uint(0xC6120000u + 1 + static_cast<std::uint32_t>(i));
    hosts.push_back({fmt::format("pellory-{:04}", i), ip});
  }
  return hosts;
}

void render(benchmark::State& state, bool scanning) {
  auto hosts = lab_hosts(static_cast<int>(state.range(0)));
  std::vector<std::string> errors{"Failed to probe network 198.18.0.1/24: Permission denied (os error 13)"};
  std::size_t size = 0;
  for (auto _ : state) {
    IndexPage page{.version = BUILD_VERSION, .hosts = hosts, .errors = errors,
                   .msg = std::nullopt, .msg_type = "info", .scanning = scanning};
    std::string text = render_index_page(page);
    size = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(size);
}

void finished_page(benchmark::State& state) { render(state, false); }
void scanning_page(benchmark::State& state) { render(state, true); }

BENCHMARK(finished_page)->Arg(50)->Arg(1000)->Arg(MAX_HOSTS)->Unit(benchmark::kMicrosecond);
BENCHMARK(scanning_page)->Arg(50)->Arg(1000)->Arg(MAX_HOSTS)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace pellory

BENCHMARK_MAIN();
