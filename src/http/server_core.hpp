#pragma once
// What the server's thread shares with its connections: the io_context
// they all run on, the limits, the listening sockets, the open connections
// and the queue of requests for the main thread. Only the queue (under its
// mutex) and posting to the io_context are for other threads too.

#include <boost/asio.hpp>
#include <condition_variable>
#include <deque>
#include <expected>
#include <list>
#include <memory>
#include <mutex>

#include "http/http_server.hpp"

namespace pellory {

struct HttpConnection;

struct ServerCore : std::enable_shared_from_this<ServerCore> {
  explicit ServerCore(ServerLimits limits) : limits(limits) {}

  const ServerLimits limits;
  boost::asio::io_context io{1};

  // One listening socket, with the timer of its accept retries.
  struct Listener {
    explicit Listener(boost::asio::io_context& io) : acceptor{io}, retry{io} {}
    boost::asio::ip::tcp::acceptor acceptor;
    boost::asio::steady_timer retry;
    boost::asio::ip::tcp protocol = boost::asio::ip::tcp::v4();
  };
  std::list<Listener> listeners;
  std::list<std::shared_ptr<HttpConnection>> connections;  // open ones, oldest first

  std::mutex queue_mutex;
  std::condition_variable queue_filled;
  std::deque<std::expected<HttpRequest, ServerFailure>> queue;

  void push(std::expected<HttpRequest, ServerFailure> item) {
    {
      std::lock_guard lock{queue_mutex};
      queue.push_back(std::move(item));
    }
    queue_filled.notify_one();
  }
};

}  // namespace pellory
