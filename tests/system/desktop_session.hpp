#pragma once
// Pieces of a desktop session for tests that need one: a virtual X display
// and a private D-Bus session bus with a program on it.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace pellory {

// A virtual X display (Xvfb) for programs with windows, stopped by PID when
// dropped.
class XServer {
 public:
  static std::expected<std::unique_ptr<XServer>, std::string> start();
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  const std::string& display() const { return display_; }

 private:
  XServer() = default;
  static std::expected<std::unique_ptr<XServer>, std::string> start_once();
  pid_t pid_ = -1;
  std::string display_;
};

// A session bus of the test's own (dbus-run-session) with one program on
// it, such as a notification daemon. Its configuration lets no service
// start on demand, so only that program answers there. Dropping it ends
// the bus and the program (SIGKILL to their process group, by PID).
class SessionBus {
 public:
  // Runs program (a command and its arguments) on a new bus; environment
  // holds more NAME=value entries for it, such as DISPLAY.
  static std::expected<std::unique_ptr<SessionBus>, std::string> start(
      const std::vector<std::string>& program, const std::vector<std::string>& environment);
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // DBUS_SESSION_BUS_ADDRESS=..., for the programs that are to use it.
  std::string environment() const { return "DBUS_SESSION_BUS_ADDRESS=" + address_; }
  // Whether a program owns the bus name within the time-out.
  bool wait_for_name(const std::string& name, std::chrono::milliseconds timeout) const;
  // The program's standard output so far.
  std::string output() const;
  // Its error output so far (the bus's too), for a failure's message.
  std::string errors() const;

 private:
  SessionBus() = default;
  pid_t pid_ = -1;
  std::string dir_;
  std::string address_;
};

}  // namespace pellory
