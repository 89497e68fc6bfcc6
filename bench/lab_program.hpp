#pragma once
// What the lab benchmarks share: one lab network of simulated devices
// (device namespaces of 250 addresses each, all answering every query at
// once), a run of the built program beside it, and plain HTTP/1.1 GETs.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lab/lab.hpp"

namespace pellory::bench {

constexpr int DEVICE_HOSTS = 4;
constexpr int ADDRESSES_PER_HOST = 250;
constexpr int DEVICES = DEVICE_HOSTS * ADDRESSES_PER_HOST;

// Enters a fresh network namespace with its loopback up, builds the lab of
// device_hosts x 250 devices around it and prints how long that took.
std::expected<std::unique_ptr<lab::Lab>, std::string> enter_device_lab(int device_hosts);

// The lab of 1,000 devices.
inline std::expected<std::unique_ptr<lab::Lab>, std::string> enter_thousand_device_lab() {
  return enter_device_lab(DEVICE_HOSTS);
}

struct Running {
  pid_t pid;
  int output;  // read end of its standard output
};

// The program in the caller's network namespace, with no xdg-open on its
// PATH; it dies with the calling thread.
std::optional<Running> start_program();

// Reads the program's output until it has logged its port and the
// found-hosts line of each of its ten attempts: the port then, else 0 (the
// output ended or the time-out passed first).
int read_port_after_scan(int fd, std::chrono::seconds timeout);

// Starts the program beside the lab, waits for its first scan (60 s at
// most), runs measure with its pid and port while draining its log, then
// ends it: measure's status, or 1 when the scan did not finish.
int measure_after_scan(const std::function<int(pid_t pid, int port)>& measure);

// A TCP connection to the program; reads and writes on it give up after 5 s.
int connect_to(int port);

// One GET of target on the connection: the body of a 200 answer, read whole
// by its Content-Length.
std::expected<std::string, std::string> get(int fd, int port, std::string_view target);

// The program's VmHWM in KiB, or -1.
long peak_memory_kib(pid_t pid);

}  // namespace pellory::bench
