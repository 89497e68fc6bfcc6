#include "update/remote_update.hpp"

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/debug_notation.hpp"
#include "common/log.hpp"
#include "update/admin_client.hpp"

namespace pellory {

namespace {

// A failure without a description leaves the text as it is, with no trailing colon.
PageMessage danger(std::string text, const AdminFailure& failure) {
  if (failure.description) text += ": " + *failure.description;
  return {std::move(text), MessageKind::Danger};
}

PageMessage update_device(DeviceAdminClient& client, const RemoteUpdateForm& form) {
  if (auto logged_in = client.login(form.user, form.password); !logged_in)
    return danger("Failed to login with provided credentials", logged_in.error());

  auto offered = client.check_updates();
  if (!offered) return danger("Failed to check for updates", offered.error());

  // The names are moved out of offered, which is not read again, and keep the device's order.
  std::vector<std::string> names;
  names.reserve(offered->packages.size());
  for (auto& package : offered->packages) names.push_back(std::move(package.name));
  // Returning here keeps start_update from being called with an empty list.
  if (names.empty()) return {"No updates available for " + form.hostname, MessageKind::Info};

  log_info("Triggering update for packages: " + package_list_text(names));
  if (auto started = client.start_update(names); !started)
    return danger("Failed to start update", started.error());
  return {"Triggered remote update for " + form.hostname, MessageKind::Success};
}

}  // namespace

std::expected<PageMessage, std::string> run_remote_update(const RemoteUpdateForm& form) {
  log_info("Triggering remote update for " + to_string(form.ip));
  auto client = DeviceAdminClient::open(form.ip);
  if (!client && client.error().kind == ClientSetupError::Kind::LibraryUnusable) {
    // The tool still lists and links devices; only this update cannot run.
    const ClientSetupError& error = client.error();
    std::string problem = error.problem;
    problem[0] = ascii_upper(problem[0]);
    log_error(fmt::format("{}: {}", problem, error.detail));
    return PageMessage{fmt::format("Failed to start remote update: {} ({})", error.problem, error.detail),
                       MessageKind::Danger};
  }
  if (!client) {
    const ClientSetupError& error = client.error();
    return std::unexpected(error.detail.empty() ? error.problem : error.problem + ": " + error.detail);
  }
  return update_device(*client, form);
}

std::string package_list_text(const std::vector<std::string>& names) {
  std::string text = "[";
  for (const std::string& name : names) {
    // A size above 1 means a name already follows the bracket; even an empty name adds two quotes.
    if (text.size() > 1) text += ", ";
    text += '"';
    text += escape_quoted(name);
    text += '"';
  }
  text += ']';
  return text;
}

}  // namespace pellory
