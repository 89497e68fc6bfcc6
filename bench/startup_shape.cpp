// pellory-connect's start-up order with nothing of its own in it: listen
// on port 8000 of 127.0.0.1 and ::1, start the server's thread, start an
// empty thread where the program starts its scan and keep it unjoined, as
// the program keeps its scan thread (so that, as there, its stack is not
// free for the next thread), run xdg-open on the URL with a thread that
// waits for its end, as the program's watch does, and answer every read
// meanwhile with an empty 200 as the bare shape does (bare_shape.hpp).
// startup_time starts it after each start of the program, under the same
// load, so the report shows what the program adds to the start-up of its
// own shape: the port search, the log, the scan, the first request's
// routing.

#include <spawn.h>
#include <sys/wait.h>

#include "bare_shape.hpp"

extern char** environ;

int main() {
  constexpr std::uint16_t PORT = 8000;
  bare::Server server;
  if (!bare::listen(server, bare::asio::ip::address_v4::loopback(), PORT)) return 1;
  // As in the program, a loopback without ::1 leaves IPv4 alone.
  bare::listen(server, bare::asio::ip::address_v6::loopback(), PORT);
  bare::start(server);
  std::thread scan([] {});

  char program[] = "xdg-open";
  char url[] = "http://localhost:8000";
  char* argv[] = {program, url, nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) == 0)
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();

  bare::answer_forever(server);
}
