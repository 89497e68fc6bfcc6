#include "update/admin_client.hpp"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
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

// Where a redirect answer leads: nowhere (it is the final answer), to the
// device, or to a target this client does not request.
struct RedirectTarget {
  enum class Kind { None, Device, OtherScheme, Elsewhere } kind = Kind::None;
  Url url;           // Device: without credentials and fragment
  std::string text;  // OtherScheme, Elsewhere: the refused target
};

// A redirect may lead only to the device itself: http, its own address in
// dotted decimal, port 80. Anywhere else, the resent login body would carry
// the user's password to another host, or a 307 would post to a local
// service such as this tool's own page. The parser serializes every IPv4
// spelling ("0", "2130706433", "0x7f.1") in dotted decimal and drops a
// default port, so comparing the serialized host and an absent port is
// enough. A host name is never equal to the address, so none is ever
// looked up.
bool is_device(const Url& url, const std::string& device) {
  return url.host == device && !url.port;
}

// The Location is read against the URL that was redirected, as a browser
// reads it. Credentials are dropped, so no basic authentication is ever
// sent, and the fragment too, which is never sent either.
RedirectTarget redirect_target(long status, const std::optional<std::string>& location,
                               const Url& base, const std::string& device) {
  if (!is_redirect(status) || !location) return {};
  auto url = parse_url_with_base(*location, base);
  if (url && url->scheme == "http") {
    url->username.clear();
    url->password.clear();
    url->fragment.reset();
    if (!is_device(*url, device)) return {RedirectTarget::Kind::Elsewhere, {}, serialize_url(*url)};
    return {RedirectTarget::Kind::Device, std::move(*url), {}};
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
  const std::string& device;  // the device's address in dotted decimal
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
  hop.redirect = redirect_target(status, hop.location, hop.url, hop.device);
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
  // libcurl's handle may use the header list until curl_easy_cleanup, so
  // the list is declared first and so freed after the handle.
  std::unique_ptr<curl_slist, ListDeleter> headers;
  std::unique_ptr<CURL, CurlDeleter> handle;
  char error[CURL_ERROR_SIZE] = {};
};

namespace {

using Session = DeviceAdminClient::Session;
using Failure = std::unexpected<AdminFailure>;

// Sets options until one is refused; the first refusal is kept with the
// option's name. libcurl refuses an option when it runs out of memory, and
// when it is older than the option or built without what it needs.
struct Options {
  const CurlLibrary& curl;
  CURL* handle;
  CURLcode result = CURLE_OK;
  std::string_view refused{};

  template <typename T>
  void set(CURLoption option, T value, std::string_view name) {
    if (result != CURLE_OK) return;
    result = curl.easy_setopt(handle, option, value);
    if (result != CURLE_OK) refused = name;
  }
};

// The settings that hold for every request of the client.
Options configure(Session& session) {
  Options options{session.curl, session.handle.get()};
  options.set(CURLOPT_ERRORBUFFER, session.error, "CURLOPT_ERRORBUFFER");
  options.set(CURLOPT_USERAGENT, USER_AGENT, "CURLOPT_USERAGENT");
  // libcurl adds "Expect: 100-continue" to large bodies unless told not to.
  options.set(CURLOPT_HTTPHEADER, session.headers.get(), "CURLOPT_HTTPHEADER");
  // An empty file name starts the cookie engine with an empty jar in memory.
  options.set(CURLOPT_COOKIEFILE, "", "CURLOPT_COOKIEFILE");
  // Devices sit on the local network, where no proxy from the environment
  // reaches; without a proxy no proxy host name is looked up either.
  options.set(CURLOPT_PROXY, "", "CURLOPT_PROXY");
  options.set(CURLOPT_PROTOCOLS_STR, "http", "CURLOPT_PROTOCOLS_STR");
  options.set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1), "CURLOPT_HTTP_VERSION");
  // Paths come already normalized from the URL parser.
  options.set(CURLOPT_PATH_AS_IS, 1L, "CURLOPT_PATH_AS_IS");
  options.set(CURLOPT_NOSIGNAL, 1L, "CURLOPT_NOSIGNAL");
  options.set(CURLOPT_HEADERFUNCTION, on_header, "CURLOPT_HEADERFUNCTION");
  options.set(CURLOPT_WRITEFUNCTION, on_body, "CURLOPT_WRITEFUNCTION");
  options.set(CURLOPT_XFERINFOFUNCTION, on_progress, "CURLOPT_XFERINFOFUNCTION");
  options.set(CURLOPT_NOPROGRESS, 0L, "CURLOPT_NOPROGRESS");
  return options;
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
  // Every URL handed over has the device's own address as its host, which
  // libcurl connects to without asking any resolver.
  options.set(CURLOPT_URL, href.c_str(), "CURLOPT_URL");
  options.set(CURLOPT_REFERER, referer.empty() ? nullptr : referer.c_str(), "CURLOPT_REFERER");
  // Options stay set from one transfer to the next, so each sets its method.
  if (method == Method::Get) {
    options.set(CURLOPT_HTTPGET, 1L, "CURLOPT_HTTPGET");
  } else {
    options.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()),
                "CURLOPT_POSTFIELDSIZE_LARGE");
    options.set(CURLOPT_POSTFIELDS, body.c_str(), "CURLOPT_POSTFIELDS");
  }
  options.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(remaining.count(), 1)),
              "CURLOPT_CONNECTTIMEOUT_MS");
  options.set(CURLOPT_HEADERDATA, &hop, "CURLOPT_HEADERDATA");
  options.set(CURLOPT_WRITEDATA, &hop, "CURLOPT_WRITEDATA");
  options.set(CURLOPT_XFERINFODATA, &hop, "CURLOPT_XFERINFODATA");
  if (options.result != CURLE_OK) {
    const auto cause = fmt::format("{}: {}", options.refused, session.curl.easy_strerror(options.result));
    return Failure(admin_failure(BUILDER_ERROR, href, cause));
  }
  return judge_transfer(session, session.curl.easy_perform(session.handle.get()), hop, href);
}

//--- One exchange: a request with its redirects, judged by its final answer

struct FinalAnswer {
  long status;
  Url url;  // of the last request made
  std::string body;
};

// The client follows redirects itself rather than with CURLOPT_FOLLOWLOCATION:
// libcurl's following parses a Location by RFC 3986 and fails on one it
// cannot read, where a browser's WHATWG parsing applies and an unreadable
// Location is the final answer; and it would decide alone where the body goes.
std::expected<FinalAnswer, AdminFailure> follow_redirects(Session& session, Method method, Url url,
                                                          const std::string& body, bool read_body) {
  const auto deadline = Clock::now() + REQUEST_TIMEOUT;
  const std::string device = to_string(session.address);
  std::string referer;
  for (int followed = 0;; ++followed) {
    Hop hop{session.curl, session.handle.get(), url, device, read_body, deadline};
    if (auto sent = transfer(session, hop, method, body, referer); !sent) return Failure(sent.error());
    if (hop.redirect.kind == RedirectTarget::Kind::None)
      return FinalAnswer{hop.status, std::move(url), std::move(hop.body)};
    if (hop.redirect.kind == RedirectTarget::Kind::OtherScheme)
      return Failure(admin_failure(BUILDER_ERROR, hop.redirect.text, "URL scheme is not allowed"));
    if (hop.redirect.kind == RedirectTarget::Kind::Elsewhere)
      return Failure(admin_failure(REDIRECT_ERROR, hop.redirect.text,
                                   fmt::format("redirect leaves the device {}", device)));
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

// curl_global_init once per process, before the first handle, until it has
// succeeded: a failure (out of memory, say) is tried again by the next
// update, as a library that could not be loaded is. curl_global_init is not
// thread-safe in older libcurl; the lock keeps two first calls apart.
CURLcode initialize(const CurlLibrary& curl) {
  static std::mutex mutex;
  static bool initialized = false;
  std::lock_guard lock{mutex};
  if (initialized) return CURLE_OK;
  const CURLcode result = curl.global_init(CURL_GLOBAL_DEFAULT);
  initialized = result == CURLE_OK;
  return result;
}

}  // namespace

DeviceAdminClient::DeviceAdminClient(std::unique_ptr<Session> session) : session_(std::move(session)) {}
DeviceAdminClient::DeviceAdminClient(DeviceAdminClient&&) noexcept = default;
DeviceAdminClient& DeviceAdminClient::operator=(DeviceAdminClient&&) noexcept = default;
DeviceAdminClient::~DeviceAdminClient() = default;

std::expected<DeviceAdminClient, ClientSetupError> DeviceAdminClient::open(Ipv4Address address) {
  using enum ClientSetupError::Kind;
  auto curl = curl_library();
  if (!curl)
    return std::unexpected(
        ClientSetupError{LibraryUnusable, "couldn't load the HTTP client library", curl.error()});
  if (auto initialized = initialize(**curl); initialized != CURLE_OK)
    return std::unexpected(ClientSetupError{LibraryUnusable, "couldn't initialise the HTTP client library",
                                            (*curl)->easy_strerror(initialized)});
  auto session = std::make_unique<Session>(**curl, address);
  session->headers = {session->curl.slist_append(nullptr, "Expect:"), ListDeleter{&session->curl}};
  session->handle = {session->curl.easy_init(), CurlDeleter{&session->curl}};
  if (!session->handle || !session->headers)
    return std::unexpected(ClientSetupError{NoResources, "failed to set up the HTTP client", ""});
  const Options options = configure(*session);
  if (options.result == CURLE_OUT_OF_MEMORY)
    return std::unexpected(ClientSetupError{NoResources, "failed to set up the HTTP client",
                                            session->curl.easy_strerror(options.result)});
  if (options.result != CURLE_OK)
    return std::unexpected(ClientSetupError{
        LibraryUnusable, fmt::format("the HTTP client library does not support {}", options.refused),
        session->curl.easy_strerror(options.result)});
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
