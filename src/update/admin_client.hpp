#pragma once
// The HTTP client for a device's admin interface on port 80: login, update
// check and update start, each judged as success or AdminFailure.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/ipv4.hpp"
#include "update/admin_failure.hpp"
#include "update/check_updates_response.hpp"

namespace pellory {

// Why no client could be made.
struct ClientSetupError {
  enum class Kind {
    // libcurl could not be loaded or initialised, or refuses an option the
    // client needs: this update cannot run, later ones try again.
    LibraryUnusable,
    NoResources,  // the system refused memory or other resources
  } kind;
  std::string problem;  // "couldn't load the HTTP client library"
  std::string detail;   // the loader's or libcurl's own text
};

// One client per remote update: its cookie jar lives in memory and goes
// with it, so the login's session cookie reaches the later requests and no
// other client ever sees it.
class DeviceAdminClient {
 public:
  // Sends nothing. Loads and initialises libcurl until that has worked
  // once. Fails when the library cannot be used or the HTTP client cannot
  // be set up.
  static std::expected<DeviceAdminClient, ClientSetupError> open(Ipv4Address address);

  DeviceAdminClient(DeviceAdminClient&&) noexcept;
  DeviceAdminClient& operator=(DeviceAdminClient&&) noexcept;
  ~DeviceAdminClient();

  // POST /admin/login with the form-encoded user and password. A final URL
  // whose query has the key "failed" is a refusal: a failure without a
  // description.
  std::expected<void, AdminFailure> login(std::string_view user, std::string_view password);

  // GET /admin/settings/check_updates, its body decoded strictly.
  std::expected<CheckUpdatesResponse, AdminFailure> check_updates();

  // POST /admin/settings/update with "packages[]=" + name for each name,
  // the names as the device listed them.
  std::expected<void, AdminFailure> start_update(const std::vector<std::string>& names);

  struct Session;

 private:
  explicit DeviceAdminClient(std::unique_ptr<Session> session);
  std::unique_ptr<Session> session_;
};

}  // namespace pellory
