#pragma once
// What the lab benchmarks share: one lab network of 1,000 simulated devices
// (four device namespaces of 250 addresses each, all answering every query
// at once) and a run of the built program beside it.

#include <sys/types.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "lab/lab.hpp"

namespace pellory::bench {

constexpr int DEVICE_HOSTS = 4;
constexpr int ADDRESSES_PER_HOST = 250;
constexpr int DEVICES = DEVICE_HOSTS * ADDRESSES_PER_HOST;

// Enters a fresh network namespace with its loopback up, builds the lab of
// 1,000 devices around it and prints how long that took.
std::expected<std::unique_ptr<lab::Lab>, std::string> enter_thousand_device_lab();

struct Running {
  pid_t pid;
  int output;  // read end of its standard output
};

// The program in the caller's network namespace, with no xdg-open on its
// PATH; it dies with the calling thread.
std::optional<Running> start_program();

}  // namespace pellory::bench
