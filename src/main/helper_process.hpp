#pragma once
// Starting the programs the tool hands work to: the URL opener, the reader
// of its error output, the notifier.

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

namespace pellory {

// The descriptors a helper gets as standard input, output and error; -1
// stands for /dev/null. It gets no other: a socket of the tool's must not
// live on in a browser that the helper starts.
struct HelperStreams {
  int input = -1;
  int output = -1;
  int error = -1;
};

// Starts argv[0], looked up on PATH unless it holds a slash; with
// own_session, in a session of its own, out of reach of the terminal's
// signals. The PID, or the error number of the failed start.
std::expected<pid_t, int> start_helper(const std::vector<std::string>& argv,
                                       HelperStreams streams, bool own_session = false);

}  // namespace pellory
