#pragma once
// A scriptable stand-in for a device's admin web server on port 80, for
// tests of the tool's HTTP client. It runs on a thread of the test process,
// but listens inside a lab device's network namespace, records every request
// and writes each answer byte for byte as the script gives it.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellory::lab {

struct AdminHeader {
  std::string name;  // as sent
  std::string value;
};

struct AdminRequest {
  std::string method;
  std::string target;                // as in the request line
  std::vector<AdminHeader> headers;  // in the order sent, names as sent
  std::string body;                  // decoded if it came chunked

  // The first header of this name, in any letter case.
  std::optional<std::string> header(std::string_view name) const;
};

struct AdminAnswer {
  enum class Mode {
    Full,         // status line, headers, Content-Length, body
    Silent,       // reads the request and never writes anything; keeps the connection open
    HeadersOnly,  // status line, headers and Content-Length of `body`, then never the body
    BrokenBody,   // all but the last byte of the body announced, then closes the connection
  };
  int status = 200;
  std::string reason = "OK";  // written as is after the status
  // Written exactly as given (Location, Set-Cookie, ...), any bytes.
  std::vector<AdminHeader> headers{};
  std::string body{};
  Mode mode = Mode::Full;
};

// Called on the server's thread for each request; the request is recorded first.
using AdminScript = std::function<AdminAnswer(const AdminRequest&)>;

// A script that answers by the request's target from a table the test may
// replace while the device runs; other targets get 404 Not Found. It must
// outlive the device that uses it.
class AdminTable {
 public:
  void replace(std::map<std::string, AdminAnswer> answers);
  AdminAnswer answer(const AdminRequest& request) const;
  AdminScript script() const {
    return [this](const AdminRequest& request) { return answer(request); };
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, AdminAnswer> answers_;
};

// After a Full answer the connection waits for the next request, unless the
// request did not keep it alive (Connection: close, or HTTP/1.0 without
// keep-alive): then the device closes it. A request that cannot be read as
// HTTP closes its connection unrecorded. "Expect: 100-continue" gets no
// interim answer, as from a device that ignores it.
class AdminDevice {
 public:
  // Listens on address:80 inside the network namespace of process `namespace_holder`
  // (a lab responder, see Lab::device_host_process) and answers every request with script.
  static std::expected<std::unique_ptr<AdminDevice>, std::string> start(
      pid_t namespace_holder, std::string address, AdminScript script);

  ~AdminDevice();  // stops the server, closes every connection, joins its thread
  AdminDevice(const AdminDevice&) = delete;
  AdminDevice& operator=(const AdminDevice&) = delete;

  std::vector<AdminRequest> requests() const;  // every request so far, in order
  std::size_t connections() const;             // connections accepted so far
  // Waits (bounded) until `count` requests have been recorded; false on time-out.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct State;
  explicit AdminDevice(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace pellory::lab
