#pragma once
// The standard output of the lab's processes, read line by line on a thread
// of its own, so that no process ever blocks on a full pipe.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pellory::lab {

// A process's first line "ready" says that it is listening; every other
// line is kept.
class ProcessOutput {
 public:
  ProcessOutput();
  // Stops reading and closes every descriptor it was given.
  ~ProcessOutput();
  ProcessOutput(const ProcessOutput&) = delete;
  ProcessOutput& operator=(const ProcessOutput&) = delete;

  // Takes over a non-blocking read end; `name` tells the process in errors.
  // All sources are added before start().
  void add(int fd, std::string name);
  std::expected<void, std::string> start();

  // Until every source has said "ready", at most `timeout`.
  std::expected<void, std::string> wait_ready(std::chrono::milliseconds timeout);

  // The lines of source `index` so far, including all it has written
  // before this call.
  std::vector<std::string> lines(std::size_t index);

 private:
  struct Source {
    int fd = -1;  // -1 once it ended
    std::string name;
    std::string partial;
    bool ready = false;
    std::vector<std::string> lines;
  };

  void read_loop();
  void drain(Source& source);

  int stop_fd_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Source> sources_;
  std::thread reader_;
};

}  // namespace pellory::lab
