#include "update/admin_client.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "common/ascii.hpp"
#include "common/os_error.hpp"
#include "update/curl_library.hpp"
#include "web/form_urlencoded.hpp"
#include "web/url.hpp"

namespace pellory {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto REQUEST_TIMEOUT = 30s;  // until the final answer's headers, redirects included
constexpr auto BODY_TIMEOUT = 30s;     // the update check's body, after its headers
constexpr int MAX_REDIRECTS = 10;
constexpr std::size_t MAX_BODY_SIZE = 16 * 1024 * 1024;
constexpr const char* USER_AGENT = "pellory-connect";

struct CurlDeleter {
  const CurlLibrary* curl;
  void operator()(CURL* handle) const { curl->easy_cleanup(handle); }
};

struct ListDeleter {
  const CurlLibrary* curl;
  void operator()(curl_slist* list) const { curl->slist_free_all(list); }
};

enum class Method { Get, Post };

//--- Redirects

bool is_redirect(long status) {
  return (status >= 301 && status <= 303) || status == 307 || status == 308;
}

// Where a redirect answer leads: nowhere (it is the final answer), to an
// http URL, or to a URL of a scheme this client does not speak.
struct RedirectTarget {
  enum class Kind { None, Http, OtherScheme } kind = Kind::None;
  Url url;           // Http: without credentials and fragment
  std::string text;  // OtherScheme
};

// The Location is read against the URL that was redirected, as a browser
// reads it. Credentials are dropped, so no basic authentication is ever
// sent, and the fragment too, which is never sent either.
RedirectTarget redirect_target(long status, const std::optional<std::string>& location,
                               const Url& base) {
  if (!is_redirect(status) || !location) return {};
  auto url = parse_url_with_base(*location, base);
  if (url && url->scheme == "http") {
    url->username.clear();
    url->password.clear();
    url->fragment.reset();
    return {RedirectTarget::Kind::Http, std::move(*url), {}};
  }
  if (url) return {RedirectTarget::Kind::OtherScheme, {}, serialize_url(*url)};
  // A URL of another scheme is still a URL; an http one that fails is not.
  const auto scheme = url_scheme(*location);
  if (scheme && *scheme != "http" && *scheme != "https")
    return {RedirectTarget::Kind::OtherScheme, {}, *location};
  return {};
}

//--- One transfer: one request and its answer, without following redirects

// Why a transfer ended early on the client's side.
enum class Stop { None, AfterHeaders, BodyTooLarge, HeadersTimedOut, BodyTimedOut };

// What libcurl's callbacks see of a transfer.
struct Hop {
  const CurlLibrary& curl;
  CURL* handle;
  const Url& url;
  bool read_body;  // the final answer's body is wanted
  Clock::time_point header_deadline;
  Clock::time_point body_deadline = Clock::time_point::max();
  std::optional<std::string> location{};  // of the answer being read
  bool final_headers = false;           // the last answer's headers are in
  Stop stop = Stop::None;
  long status = 0;
  RedirectTarget redirect{};
  std::string body{};
};

std::optional<std::string> location_value(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || !ascii_iequals(line.substr(0, colon), "location"))
    return std::nullopt;
  auto value = line.substr(colon + 1);
  const auto first = value.find_first_not_of(" \t");
  const auto last = value.find_last_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::string();
  return std::string(value.substr(first, last - first + 1));
}

// libcurl hands over each header line of each answer, interim ones included.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    hop.location.reset();
    return line.size();
  }
  if (line != "\r\n" && line != "\n") {
    if (!hop.location) hop.location = location_value(line);
    return line.size();
  }
  long status = 0;
  hop.curl.easy_getinfo(hop.handle, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) return line.size();
  hop.final_headers = true;
  hop.status = status;
  hop.redirect = redirect_target(status, hop.location, hop.url);
  const bool error_status = status >= 400 && status <= 599;
  if (hop.read_body && hop.redirect.kind == RedirectTarget::Kind::None && !error_status) {
    hop.body_deadline = Clock::now() + BODY_TIMEOUT;
    return line.size();
  }
  // Nothing more is needed of this answer, not even the body of an error
  // status: returning less ends the transfer without waiting for it.
  hop.stop = Stop::AfterHeaders;
  return 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const std::size_t length = size * count;
  if (hop.body.size() + length > MAX_BODY_SIZE) {
    hop.stop = Stop::BodyTooLarge;
    return 0;
  }
  hop.body.append(data, length);
  return length;
}

// libcurl calls this at least once a second, also while it connects or waits.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& hop = *static_cast<Hop*>(user);
  const auto now = Clock::now();
  if (!hop.final_headers && now >= hop.header_deadline) hop.stop = Stop::HeadersTimedOut;
  if (hop.final_headers && now >= hop.body_deadline) hop.stop = Stop::BodyTimedOut;
  return hop.stop == Stop::None ? 0 : 1;
}

}  // namespace

struct DeviceAdminClient::Session {
  const CurlLibrary& curl;
  Ipv4Address address;
  std::unique_ptr<CURL, CurlDeleter> handle;
  std::unique_ptr<curl_slist, ListDeleter> headers;
  char error[CURL_ERROR_SIZE] = {};
};

namespace {

using Session = DeviceAdminClient::Session;
using Failure = std::unexpected<AdminFailure>;

// Sets options until one is refused, which libcurl does only when it runs
// out of memory; the first refusal is kept.
struct Options {
  const CurlLibrary& curl;
  CURL* handle;
  CURLcode result = CURLE_OK;

  template <typename T>
  void set(CURLoption option, T value) {
    if (result == CURLE_OK) result = curl.easy_setopt(handle, option, value);
  }
};

// The settings that hold for every request of the client.
bool configure(Session& session) {
  Options options{session.curl, session.handle.get()};
  options.set(CURLOPT_ERRORBUFFER, session.error);
  options.set(CURLOPT_USERAGENT, USER_AGENT);
  // libcurl adds "Expect: 100-continue" to large bodies unless told not to.
  options.set(CURLOPT_HTTPHEADER, session.headers.get());
  // An empty file name starts the cookie engine with an empty jar in memory.
  options.set(CURLOPT_COOKIEFILE, "");
  // Devices sit on the local network, where no proxy from the environment reaches.
  options.set(CURLOPT_PROXY, "");
  options.set(CURLOPT_PROTOCOLS_STR, "http");
  options.set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Paths come already normalized from the URL parser.
  options.set(CURLOPT_PATH_AS_IS, 1L);
  options.set(CURLOPT_NOSIGNAL, 1L);
  options.set(CURLOPT_HEADERFUNCTION, on_header);
  options.set(CURLOPT_WRITEFUNCTION, on_body);
  options.set(CURLOPT_XFERINFOFUNCTION, on_progress);
  options.set(CURLOPT_NOPROGRESS, 0L);
  return options.result == CURLE_OK;
}

std::string cause_of(Session& session, CURLcode code) {
  long os_errno = 0;
  session.curl.easy_getinfo(session.handle.get(), CURLINFO_OS_ERRNO, &os_errno);
  if (os_errno != 0) return os_error_text(static_cast<int>(os_errno));
  if (session.error[0] != '\0') return session.error;
  return session.curl.easy_strerror(code);
}

std::expected<void, AdminFailure> judge_transfer(Session& session, CURLcode code, const Hop& hop,
                                                 const std::string& href) {
  switch (hop.stop) {
    case Stop::AfterHeaders: return {};
    case Stop::BodyTooLarge:
      return Failure(admin_failure(DECODING_ERROR, "", "response body is larger than 16 MiB"));
    case Stop::HeadersTimedOut: return Failure(admin_failure(SENDING_ERROR, href, TIMED_OUT));
    case Stop::BodyTimedOut: return Failure(admin_failure(DECODING_ERROR, "", TIMED_OUT));
    case Stop::None: break;
  }
  if (code == CURLE_OK) return {};
  if (code == CURLE_OPERATION_TIMEDOUT) return Failure(admin_failure(SENDING_ERROR, href, TIMED_OUT));
  const auto kind = hop.final_headers ? BODY_ERROR : SENDING_ERROR;
  return Failure(admin_failure(kind, href, cause_of(session, code)));
}

// Sends one request of an exchange and reads its answer into hop.
std::expected<void, AdminFailure> transfer(Session& session, Hop& hop, Method method,
                                           const std::string& body, const std::string& referer) {
  const std::string href = serialize_url(hop.url);
  const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(hop.header_deadline - Clock::now());
  Options options{session.curl, session.handle.get()};
  options.set(CURLOPT_URL, href.c_str());
  options.set(CURLOPT_REFERER, referer.empty() ? nullptr : referer.c_str());
  // Options stay set from one transfer to the next, so each sets its method.
  if (method == Method::Get) {
    options.set(CURLOPT_HTTPGET, 1L);
  } else {
    options.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    options.set(CURLOPT_POSTFIELDS, body.c_str());
  }
  options.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(remaining.count(), 1)));
  options.set(CURLOPT_HEADERDATA, &hop);
  options.set(CURLOPT_WRITEDATA, &hop);
  options.set(CURLOPT_XFERINFODATA, &hop);
  if (options.result != CURLE_OK)
    return Failure(admin_failure(BUILDER_ERROR, href, session.curl.easy_strerror(options.result)));
  return judge_transfer(session, session.curl.easy_perform(session.handle.get()), hop, href);
}

//--- One exchange: a request with its redirects, judged by its final answer

struct FinalAnswer {
  long status;
  Url url;  // of the last request made
  std::string body;
};

std::expected<FinalAnswer, AdminFailure> follow_redirects(Session& session, Method method, Url url,
                                                          const std::string& body, bool read_body) {
  const auto deadline = Clock::now() + REQUEST_TIMEOUT;
  std::string referer;
  for (int followed = 0;; ++followed) {
    Hop hop{session.curl, session.handle.get(), url, read_body, deadline};
    if (auto sent = transfer(session, hop, method, body, referer); !sent) return Failure(sent.error());
    if (hop.redirect.kind == RedirectTarget::Kind::None)
      return FinalAnswer{hop.status, std::move(url), std::move(hop.body)};
    if (hop.redirect.kind == RedirectTarget::Kind::OtherScheme)
      return Failure(admin_failure(BUILDER_ERROR, hop.redirect.text, "URL scheme is not allowed"));
    if (followed == MAX_REDIRECTS)
      return Failure(admin_failure(REDIRECT_ERROR, serialize_url(url), "too many redirects"));
    // 301, 302 and 303 turn a POST into a GET without body; 307 and 308 repeat it.
    if (hop.status <= 303) method = Method::Get;
    referer = serialize_url(url);
    url = std::move(hop.redirect.url);
  }
}

std::expected<FinalAnswer, AdminFailure> exchange(Session& session, Method method,
                                                  std::string_view path, const std::string& body,
                                                  bool read_body) {
  Url url;
  url.scheme = "http";
  url.host = to_string(session.address);
  url.path = path;
  auto answer = follow_redirects(session, method, std::move(url), body, read_body);
  if (!answer) return answer;
  if (answer->status >= 400 && answer->status <= 599)
    return Failure(status_failure(static_cast<int>(answer->status), serialize_url(answer->url)));
  return answer;
}

bool has_failed_key(const Url& url) {
  for (const auto& [key, value] : parse_form_urlencoded(url.query.value_or("")))
    if (key == "failed") return true;
  return false;
}

std::string update_body(const std::vector<std::string>& names) {
  std::string body;
  for (const std::string& name : names) {
    if (!body.empty()) body += '&';
    body += "packages[]=";
    body += name;
  }
  return body;
}

}  // namespace

DeviceAdminClient::DeviceAdminClient(std::unique_ptr<Session> session) : session_(std::move(session)) {}
DeviceAdminClient::DeviceAdminClient(DeviceAdminClient&&) noexcept = default;
DeviceAdminClient& DeviceAdminClient::operator=(DeviceAdminClient&&) noexcept = default;
DeviceAdminClient::~DeviceAdminClient() = default;

std::expected<DeviceAdminClient, ClientSetupError> DeviceAdminClient::open(Ipv4Address address) {
  auto curl = curl_library();
  if (!curl) return std::unexpected(ClientSetupError{ClientSetupError::Kind::LibraryMissing, curl.error()});
  // Once per process, before the first handle; later calls see the result.
  static const CURLcode initialized = (*curl)->global_init(CURL_GLOBAL_DEFAULT);
  if (initialized != CURLE_OK)
    return std::unexpected(ClientSetupError{
        ClientSetupError::Kind::NoResources,
        fmt::format("failed to set up the HTTP client: {}", (*curl)->easy_strerror(initialized))});
  auto session = std::make_unique<Session>(**curl, address);
  session->handle = {session->curl.easy_init(), CurlDeleter{&session->curl}};
  session->headers = {session->curl.slist_append(nullptr, "Expect:"), ListDeleter{&session->curl}};
  if (!session->handle || !session->headers || !configure(*session))
    return std::unexpected(
        ClientSetupError{ClientSetupError::Kind::NoResources, "failed to set up the HTTP client"});
  return DeviceAdminClient(std::move(session));
}

std::expected<void, AdminFailure> DeviceAdminClient::login(std::string_view user,
                                                           std::string_view password) {
  const std::string body = serialize_form({{"user", std::string(user)}, {"password", std::string(password)}});
  auto answer = exchange(*session_, Method::Post, "/admin/login", body, false);
  if (!answer) return Failure(answer.error());
  if (has_failed_key(answer->url)) return Failure(AdminFailure{});
  return {};
}

std::expected<CheckUpdatesResponse, AdminFailure> DeviceAdminClient::check_updates() {
  auto answer = exchange(*session_, Method::Get, "/admin/settings/check_updates", "", true);
  if (!answer) return Failure(answer.error());
  auto decoded = decode_check_updates_response(answer->body);
  if (!decoded) return Failure(admin_failure(DECODING_ERROR, "", decoded.error()));
  return std::move(*decoded);
}

std::expected<void, AdminFailure> DeviceAdminClient::start_update(const std::vector<std::string>& names) {
  auto answer = exchange(*session_, Method::Post, "/admin/settings/update", update_body(names), false);
  if (!answer) return Failure(answer.error());
  return {};
}

}  // namespace pellory
