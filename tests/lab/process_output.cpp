/*
 * Collects the output of several processes on one reader thread, which polls their pipes together
 * with an eventfd that tells it to stop. What it reads is split into lines under the mutex, and
 * the condition variable then wakes wait_ready. lines() drains a pipe on the caller's thread too,
 * so it need not wait for the reader to catch up.
 */
#include "lab/process_output.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fmt/format.h>

#include "common/os_error.hpp"

namespace pellory::lab {

ProcessOutput::ProcessOutput() : stop_fd_(eventfd(0, EFD_CLOEXEC)) {}

// The reader is joined before the descriptors are closed, because it may still be polling them.
ProcessOutput::~ProcessOutput() {
  if (reader_.joinable()) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = write(stop_fd_, &one, sizeof one);
    reader_.join();
  }
  for (Source& source : sources_) {
    if (source.fd >= 0) close(source.fd);
  }
  if (stop_fd_ >= 0) close(stop_fd_);
}

void ProcessOutput::add(int fd, std::string name) {
  Source& source = sources_.emplace_back();
  source.fd = fd;
  source.name = std::move(name);
}

std::expected<void, std::string> ProcessOutput::start() {
  if (stop_fd_ < 0) return std::unexpected(fmt::format("eventfd: {}", os_error_text(errno)));
  reader_ = std::thread([this] { read_loop(); });
  return {};
}

std::expected<void, std::string> ProcessOutput::wait_ready(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  const Source* waiting = nullptr;
  // Stops at the first source that is not ready and leaves it in `waiting`; if that source has
  // ended, waiting longer is pointless. An ended source behind one still pending is noticed once
  // the earlier one settles.
  auto settled = [&] {
    for (const Source& source : sources_) {
      if (!source.ready) {
        waiting = &source;
        return source.fd < 0;
      }
    }
    waiting = nullptr;
    return true;
  };
  if (!changed_.wait_for(lock, timeout, settled))
    return std::unexpected(fmt::format("{} not ready after {} ms", waiting->name, timeout.count()));
  if (waiting != nullptr)
    return std::unexpected(fmt::format("{} ended before it was ready", waiting->name));
  return {};
}

std::vector<std::string> ProcessOutput::lines(std::size_t index) {
  std::lock_guard lock(mutex_);
  Source& source = sources_.at(index);
  drain(source);
  return source.lines;
}

void ProcessOutput::read_loop() {
  for (;;) {
    std::vector<pollfd> polled = {{stop_fd_, POLLIN, 0}};
    {
      std::lock_guard lock(mutex_);
      // Source i sits at polled[i + 1], after the stop descriptor. Ended sources keep their slot,
      // as poll ignores a descriptor of -1.
      for (const Source& source : sources_) polled.push_back({source.fd, POLLIN, 0});
    }
    if (poll(polled.data(), polled.size(), -1) < 0 && errno != EINTR) return;
    if (polled[0].revents != 0) return;
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < sources_.size(); ++i) {
      // lines() may have emptied the pipe since poll returned, so the read must not block.
      if (polled[i + 1].revents != 0) drain(sources_[i]);
    }
    changed_.notify_all();
  }
}

// Called with the lock held, by the reader thread and by lines().
void ProcessOutput::drain(Source& source) {
  char buffer[8192];
  while (source.fd >= 0) {
    ssize_t n = read(source.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      close(source.fd);
      source.fd = -1;
      return;
    }
    source.partial.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = source.partial.find('\n', start)) != std::string::npos;
         start = end + 1) {
      std::string line = source.partial.substr(start, end - start);
      // The first "ready" is swallowed; a later one is kept as an ordinary line.
      if (!source.ready && line == "ready") {
        source.ready = true;
      } else {
        source.lines.push_back(std::move(line));
      }
    }
    // What follows the last newline waits for more input. If "rea" and then "dy\nx\ny" arrive,
    // "ready" sets the flag, "x" is kept, and erasing 8 characters leaves "y".
    source.partial.erase(0, start);
  }
}

}  // namespace pellory::lab
