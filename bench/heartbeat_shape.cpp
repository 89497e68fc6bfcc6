// pellory-connect's shape and nothing else, answering every read with an
// empty 200 (bare_shape.hpp): the server's thread reads, the main thread
// answers through the queue. scripts/bench-http measures the program's
// heartbeat rate against it, so the figure says what the program adds to
// its own shape, not what the shape costs.
//
// Usage: heartbeat_shape PORT   (listens on 127.0.0.1:PORT until killed)

#include <charconv>
#include <cstdio>
#include <cstring>

#include "bare_shape.hpp"

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  const char* text = argc == 2 ? argv[1] : "";
  auto [end, error] = std::from_chars(text, text + std::strlen(text), port);
  if (argc != 2 || error != std::errc{} || *end != '\0' || port == 0) {
    std::fputs("Usage: heartbeat_shape PORT\n", stderr);
    return 2;
  }
  bare::Server server;
  if (!bare::listen(server, bare::asio::ip::address_v4::loopback(), port)) {
    std::fprintf(stderr, "heartbeat_shape: cannot listen on 127.0.0.1:%u\n", unsigned(port));
    return 1;
  }
  bare::start(server);
  bare::answer_forever(server);
}
