#include "main/request_loop.hpp"

#include "common/debug_notation.hpp"
#include "common/log.hpp"
#include "main/request_checks.hpp"
#include "main/startup.hpp"
#include "update/remote_update.hpp"
#include "update/remote_update_form.hpp"
#include "web/build_info.hpp"
#include "web/index_page.hpp"
#include "web/messages.hpp"
#include "web/static_files.hpp"
#include "web/url.hpp"

namespace pellory {

namespace {

using Clock = std::chrono::steady_clock;

// The message is read before the lock is taken; the lock is held until the
// page is handed to the server, so its three parts come from one moment of
// the scan and the scan's next merge follows the page the browser gets.
// The server writes it while this thread goes on: no client holds the lock.
void serve_index_page(HttpServer& server, HttpRequest&& request, const Url& url,
                      ScanState& state) {
  PageMessageQuery message = read_page_message(url.query.value_or(""));
  ScanLock lock{state.mutex};
  IndexPage page{.version = BUILD_VERSION,
                 .hosts = state.hosts,
                 .errors = state.errors,
                 .msg = std::move(message.msg),
                 .msg_type = std::move(message.msg_type),
                 .scanning = state.scanning};
  HttpAnswer rendered{200, {{"Content-Type", "text/html; charset=utf-8"}}, render_index_page(page)};
  server.respond(std::move(request), std::move(rendered));
}

// A served file goes out as its bytes alone, with no Content-Type, not
// copied from the program's read-only data.
void serve_file(HttpServer& server, HttpRequest&& request, std::string_view path) {
  std::optional<std::string_view> file = find_static_file(path);
  server.respond(std::move(request), file ? file_answer(*file) : empty_answer(404));
}

// The lock is held until the redirect is handed to the server, so a scanner
// waits to merge and the page that follows the redirect sees the new scan.
void rescan(HttpServer& server, HttpRequest&& request, Scans& scans) {
  ScanLock lock{scans.state->mutex};
  if (auto started = request_rescan(scans.state, lock, scans.scan_thread); !started)
    stop_program(started.error());
  server.respond(std::move(request), redirect_answer("/"));
}

// The procedure talks to the device before the answer goes out; a form that
// does not decode reaches no device and tells the user what was wrong.
PageMessage remote_update_message(std::string_view body) {
  auto form = read_remote_update_form(body);
  if (!form) return {"Invalid remote update request: " + form.error(), MessageKind::Danger};
  auto message = run_remote_update(*form);
  if (!message) stop_program(message.error());
  return std::move(*message);
}

// The first row that matches the method and then the path decides. Every
// answer goes to the server's thread, which writes it while this thread
// goes on.
void route_request(HttpServer& server, HttpRequest&& request, const Url& url, Scans& scans) {
  if (request.method == "GET") {
    if (url.path == "/heartbeat") return server.respond(std::move(request), empty_answer(200));
    if (url.path == "/") return serve_index_page(server, std::move(request), url, *scans.state);
    return serve_file(server, std::move(request), url.path);
  }
  if (request.method == "POST") {
    if (url.path == "/scan") return rescan(server, std::move(request), scans);
    if (url.path == "/remote_update") {
      HttpAnswer location = redirect_answer(message_location(remote_update_message(request.body)));
      return server.respond(std::move(request), std::move(location));
    }
  }
  server.respond(std::move(request), empty_answer(404));
}

void answer_request(HttpServer& server, HttpRequest&& request, std::uint16_t port, Scans& scans) {
  if (!comes_from_own_page(request, port)) return server.respond(std::move(request), empty_answer(403));
  auto url = resolve_request_target(request.target);
  if (!url) return server.respond(std::move(request), empty_answer(400));
  return route_request(server, std::move(request), *url, scans);
}

void log_failure(const ServerFailure& failure) {
  switch (failure.kind) {
    case ServerFailure::Kind::Accept: return log_error("Request error: " + failure.text);
    case ServerFailure::Kind::Write: return log_error("Response error: " + failure.text);
  }
}

}  // namespace

void serve_requests(HttpServer& server, std::uint16_t port, Scans& scans,
                    std::chrono::milliseconds idle_timeout, const IdleStart& idle_start) {
  // Counted from the end of the last request; failures do not count.
  // Before the first, from idle_start, which may have moved on meanwhile.
  auto deadline = idle_start() + idle_timeout;
  bool answered = false;
  for (;;) {
    auto next = server.next_request(deadline);
    if (!next) {
      log_failure(next.error());
      continue;
    }
    if (!*next) {
      if (answered) return;
      deadline = idle_start() + idle_timeout;
      if (deadline <= Clock::now()) return;
      continue;
    }
    HttpRequest& request = **next;
    // A client chooses these bytes; escaped, they cannot forge a line.
    log_debug("Request: " + escape_bytes(request.method) + ' ' + escape_bytes(request.target));
    answer_request(server, std::move(request), port, scans);
    deadline = Clock::now() + idle_timeout;
    answered = true;
  }
}

}  // namespace pellory
