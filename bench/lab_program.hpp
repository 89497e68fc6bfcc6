#pragma once
// What the lab benchmarks share: one lab network of 1,000 simulated devices
// (four device namespaces of 250 addresses each, all answering every query
// at once) and a run of the built program beside it.

#include <sys/types.h>

#include <optional>

#include "lab/lab.hpp"

namespace pellory::bench {

constexpr int DEVICE_HOSTS = 4;
constexpr int ADDRESSES_PER_HOST = 250;
constexpr int DEVICES = DEVICE_HOSTS * ADDRESSES_PER_HOST;

lab::Network thousand_devices();

struct Running {
  pid_t pid;
  int output;  // read end of its standard output
};

// The program in the caller's network namespace, with no xdg-open on its
// PATH; it dies with the calling thread.
std::optional<Running> start_program();

}  // namespace pellory::bench
