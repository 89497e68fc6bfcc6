// Pellory Connect: serves one page on the loopback addresses, opens the browser on it,
// and ends itself once the page has stopped asking for IDLE_TIMEOUT.

#include <csignal>
#include <malloc.h>
#include <fmt/format.h>

#include "common/log.hpp"
#include "discovery/scan_state.hpp"
#include "main/browser.hpp"
#include "main/desktop_notice.hpp"
#include "main/request_loop.hpp"
#include "main/startup.hpp"

using namespace pellory;

namespace {

// Without a browser the user can still open the page by hand; the idle
// time-out ends the tool when nobody does. Started from the menu, no
// terminal shows the log, so a notification says it too.
void report_browser_failure(const std::string& url, const std::string& failure) {
  log_error("Couldn't open a browser: " + failure);
  log_info(fmt::format("Open {} in your browser", url));
  notify_browser_failure(url, IDLE_TIMEOUT);
}

}  // namespace

int main() {
  // One malloc arena for all threads. Otherwise the first allocation of the
  // server's thread and of each scan thread maps an arena of its own, and at
  // start-up those mappings hold up the main thread's own while it starts
  // the browser. No thread here allocates much.
  mallopt(M_ARENA_MAX, 1);
  open_missing_standard_descriptors();
  // Writing to a connection the browser has closed must fail, not end the tool.
  std::signal(SIGPIPE, SIG_IGN);

  auto running = start_server();
  if (!running) {
    if (running.error().kind == PortSearchFailure::Kind::System)
      log_error("Couldn't open a listening socket: " + running.error().text);
    else
      log_error(fmt::format("Couldn't find ANY free port in range {}..={}", PORT_RANGE.first,
                            PORT_RANGE.last));
    return 1;
  }
  log_info(fmt::format("Starting server on port {}", running->port));

  // The first scan runs while the browser opens, so the page fills in soon.
  Scans scans{std::make_shared<ScanState>(), {}};
  auto first_scan = start_scan_thread(scans.state);
  if (!first_scan) stop_program(first_scan.error());
  scans.scan_thread = std::move(*first_scan);

  // The loop answers while the opener runs: without a desktop helper of
  // its own, xdg-open runs the browser itself and ends only with it. The
  // opener is watched meanwhile, and its failure is logged when it comes.
  std::string url = fmt::format("http://localhost:{}", running->port);
  auto report = [url](const std::string& failure) { report_browser_failure(url, failure); };
  auto opener = open_browser(url, report);
  auto tried = std::chrono::steady_clock::now();
  if (!opener) report(opener.error());

  // Until the first request, the idle time counts from the end of the wait
  // for the opener.
  serve_requests(*running->server, running->port, scans, IDLE_TIMEOUT,
                 [&opener, tried] { return opener ? opener->waited_until() : tried; });

  log_info("Server shutting down due to timeout");
  // The server stops first, so that a request that comes now is refused at
  // once instead of waiting for the scan and then losing its connection.
  running->server.reset();
  // A running scan finishes its attempts first; its length is bounded.
  if (scans.scan_thread.joinable()) scans.scan_thread.join();
  scans.state.reset();
  // Returning drops the opener's watch; an opener that still runs is left
  // running.
  return 0;
}
