#pragma once
// The remote update of one device: log in, check for updates, start them,
// and tell the user the outcome.

#include <expected>
#include <string>
#include <vector>

#include "update/remote_update_form.hpp"
#include "web/messages.hpp"

namespace pellory {

// Runs the whole procedure on the calling thread with a client of its own,
// discarded at the end. Every device failure is a Danger message, and so
// is a libcurl that cannot be loaded or initialised or that refuses an
// option the client needs (which is logged too); the error is only for a
// client that the system refuses resources for, which the program cannot
// go on without. The password goes into the login body and
// nowhere else.
std::expected<PageMessage, std::string> run_remote_update(const RemoteUpdateForm& form);

// ["core", "web ui"]: each name in double quotes, escaped so that it stays
// on the log line.
std::string package_list_text(const std::vector<std::string>& names);

}  // namespace pellory
