#pragma once
// The bare shape of pellory-connect's server, for scripts/bench-http to
// measure the program against: one thread owns the sockets in an
// io_context, accepts and reads; each read goes into a queue guarded by a
// mutex and a condition variable; the main thread takes it out and posts a
// fixed heartbeat answer back, which the server's thread writes before it
// reads on. No parsing (each read counts as one request), no logging, no
// time-outs: what is left is the cost of the shape itself, four wake-ups
// per request.

#include <boost/asio.hpp>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

namespace bare {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

inline constexpr std::string_view ANSWER = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

struct Connection;

struct Server {
  asio::io_context io{1};
  std::deque<tcp::acceptor> acceptors;  // a deque keeps each one in place
  std::thread thread;
  std::mutex queue_mutex;
  std::condition_variable queue_filled;
  std::deque<std::shared_ptr<Connection>> queue;
};

struct Connection {
  Connection(Server& server, tcp::socket socket) : server(server), socket(std::move(socket)) {}
  Server& server;
  tcp::socket socket;
  std::array<char, 16 * 1024> buffer;
};

// A connection closes when its last handler lets go of it.
inline void read_next(std::shared_ptr<Connection> connection) {
  Connection& c = *connection;
  c.socket.async_read_some(asio::buffer(c.buffer), [connection](error_code ec, std::size_t) {
    if (ec) return;
    Server& server = connection->server;
    {
      std::lock_guard lock{server.queue_mutex};
      server.queue.push_back(connection);
    }
    server.queue_filled.notify_one();
  });
}

inline void write_answer(std::shared_ptr<Connection> connection) {
  Connection& c = *connection;
  asio::async_write(c.socket, asio::buffer(ANSWER), [connection](error_code ec, std::size_t) {
    if (!ec) read_next(connection);
  });
}

inline void accept_next(Server& server, tcp::acceptor& acceptor) {
  acceptor.async_accept([&server, &acceptor](error_code ec, tcp::socket socket) {
    if (!ec) {
      socket.set_option(tcp::no_delay(true), ec);  // as the program does
      read_next(std::make_shared<Connection>(server, std::move(socket)));
    }
    accept_next(server, acceptor);
  });
}

// Listens on the address and port, as the program does (address reuse,
// backlog 128); false when it cannot.
inline bool listen(Server& server, const asio::ip::address& address, std::uint16_t port) {
  error_code ec;
  tcp::acceptor acceptor{server.io};
  const tcp::endpoint endpoint{address, port};
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && address.is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(128, ec);
  if (ec) return false;
  server.acceptors.push_back(std::move(acceptor));
  return true;
}

// Starts the server's thread on every listening socket.
inline void start(Server& server) {
  for (tcp::acceptor& acceptor : server.acceptors) accept_next(server, acceptor);
  server.thread = std::thread([&server] { server.io.run(); });
}

// The main thread's part: take each read from the queue and hand the
// answer back to the server's thread.
[[noreturn]] inline void answer_forever(Server& server) {
  for (;;) {
    std::unique_lock lock{server.queue_mutex};
    server.queue_filled.wait(lock, [&server] { return !server.queue.empty(); });
    std::shared_ptr<Connection> connection = std::move(server.queue.front());
    server.queue.pop_front();
    lock.unlock();
    asio::post(server.io, [connection = std::move(connection)] { write_answer(connection); });
  }
}

}  // namespace bare
