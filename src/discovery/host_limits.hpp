#pragma once
// How much one scan lists, so that answers in any number (a device may
// answer one query with tens of thousands of names) cannot make the page,
// the log and the program's memory grow without end.

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "common/ipv4.hpp"
#include "discovery/host.hpp"

namespace pellory {

// Four times the largest network the program is measured with (1,000
// devices): a page of this many hosts is still a few megabytes.
inline constexpr std::size_t MAX_HOSTS = 4096;
// A device answers with one name; one that was renamed during a scan, or
// a few devices behind one address, give a handful.
inline constexpr std::size_t MAX_NAMES_PER_ADDRESS = 16;

// The hosts one scan has listed so far.
class HostLimits {
 public:
  struct Decision {
    bool keep;
    // The error text, the first time answers are dropped for this reason.
    std::optional<std::string> report;
  };

  // A host listed before is kept; a new one only while the scan lists
  // fewer than MAX_HOSTS and its address fewer than MAX_NAMES_PER_ADDRESS.
  Decision admit(const Host& host);

 private:
  std::set<Host> listed_;
  std::map<Ipv4Address, std::size_t> names_;
  bool hosts_reported_ = false;
  std::set<Ipv4Address> addresses_reported_;
};

}  // namespace pellory
