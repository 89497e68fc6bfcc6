// Pellory Connect: serves one page on 127.0.0.1, opens the browser on it,
// and ends itself once the page has stopped asking for IDLE_TIMEOUT.

#include <csignal>
#include <fmt/format.h>

#include "common/log.hpp"
#include "main/browser.hpp"
#include "main/request_loop.hpp"
#include "main/startup.hpp"

using namespace pellory;

int main() {
  open_missing_standard_descriptors();
  // Writing to a connection the browser has closed must fail, not end the tool.
  std::signal(SIGPIPE, SIG_IGN);

  auto running = start_server();
  if (!running) {
    log_error(fmt::format("Couldn't find ANY free port in range {}..={}", PORT_RANGE.first,
                          PORT_RANGE.last));
    return 1;
  }
  log_info(fmt::format("Starting server on port {}", running->port));

  // The server already queues requests, so a browser that connects early
  // is answered once the loop runs.
  std::string url = fmt::format("http://localhost:{}", running->port);
  if (auto opened = open_browser(url); !opened) {
    // Without a browser the user can still open the page by hand; the idle
    // time-out ends the tool when nobody does.
    log_error("Couldn't open a browser: " + opened.error());
    log_info(fmt::format("Open {} in your browser", url));
  }

  serve_requests(*running->server, running->port);

  log_info("Server shutting down due to timeout");
  running->server.reset();
  return 0;
}
