// The program's peak memory after a scan of 250 simulated devices (one
// device namespace of 250 addresses) and LOADS page loads: each load asks
// for the finished page and then every file the tool serves, on one
// keep-alive connection, as a browser with an empty cache would (and for the
// fonts of every format, which a browser picks one of).
//
// Usage: page_memory [LOADS]   (as root; scripts/bench-page runs it)
// Everything runs in network namespaces of its own: the program's is made
// here with unshare, the lab's belong to processes that die with this one.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <string>

#include "lab_program.hpp"
#include "web/embedded_files.hpp"

namespace {

using namespace pellory::bench;
using namespace std::chrono_literals;

constexpr int DEVICE_HOSTS_HERE = 1;

int count_entries(const std::string& page) {
  constexpr std::string_view entry = R"(class="list-group-item")";
  int count = 0;
  for (std::size_t at = 0; (at = page.find(entry, at)) != std::string::npos; at += entry.size()) ++count;
  return count;
}

// The page loads, then the figures; a failed GET ends the run.
int measure(pid_t pid, int port, int loads) {
  const long after_scan = peak_memory_kib(pid);
  int fd = connect_to(port);
  if (fd < 0) {
    std::perror("connect to 127.0.0.1");
    return 1;
  }
  int listed = 0;
  for (int load = 0; load < loads; ++load) {
    auto page = get(fd, port, "/");
    if (!page) {
      std::fprintf(stderr, "load %d, GET /: %s\n", load + 1, page.error().c_str());
      close(fd);
      return 1;
    }
    listed = count_entries(*page);
    for (const pellory::EmbeddedFile& file : pellory::EMBEDDED_FILES) {
      if (auto got = get(fd, port, file.path); !got) {
        std::fprintf(stderr, "load %d, GET %s: %s\n", load + 1, std::string(file.path).c_str(),
                     got.error().c_str());
        close(fd);
        return 1;
      }
    }
  }
  close(fd);
  const long after_loads = peak_memory_kib(pid);
  fmt::print("page_memory devices={} listed={} loads={} requests_per_load={} vmhwm_after_scan_kib={} "
             "vmhwm_after_loads_kib={} ({:.1f} MiB; goal <= 6 MiB: {})\n",
             DEVICE_HOSTS_HERE * ADDRESSES_PER_HOST, listed, loads, 1 + std::size(pellory::EMBEDDED_FILES), after_scan,
             after_loads, after_loads / 1024.0, after_loads <= 6 * 1024 ? "met" : "MISSED");
  return listed == DEVICE_HOSTS_HERE * ADDRESSES_PER_HOST ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int loads = argc > 1 ? std::atoi(argv[1]) : 200;
  if (loads < 1 || loads > 10'000) {
    std::fprintf(stderr, "Usage: page_memory [LOADS]   (1 to 10000, default 200; as root)\n");
    return 2;
  }
  auto lab = enter_device_lab(DEVICE_HOSTS_HERE);
  if (!lab) {
    std::fprintf(stderr, "%s\n", lab.error().c_str());
    return 1;
  }
  return measure_after_scan([&](pid_t pid, int port) { return measure(pid, port, loads); });
}
