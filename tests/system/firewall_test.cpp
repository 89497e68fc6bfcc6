// Scans behind a stateful firewall in the tool's namespace. A device answers
// from its own address to the port the query left from; no outgoing packet
// matches that (the query went to the broadcast address), so a firewall that
// accepts only established and related input drops every answer, until a
// rule accepts UDP from source port 5848. The rules are the README's, for
// the lab's networks.

#include <fmt/format.h>

#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness.hpp"
#include "lab/lab.hpp"

namespace pellory {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view LAB_NETWORKS[] = {"198.18.1.0/24", "198.18.2.0/24"};
constexpr std::string_view README_NETWORK = "192.168.1.0/24";  // the README's example

constexpr std::string_view NOTHING_FOUND = "[INFO] Found hosts: []";
constexpr std::string_view ALL_FOUND =
    "[INFO] Found hosts: [Host { hostname: \"alpha\", ip: 198.18.1.10 }, "
    "Host { hostname: \"beta\", ip: 198.18.1.11 }, Host { hostname: \"gamma\", ip: 198.18.2.10 }]";
constexpr std::string_view FIRST_NETWORK_FOUND =
    "[INFO] Found hosts: [Host { hostname: \"alpha\", ip: 198.18.1.10 }, "
    "Host { hostname: \"beta\", ip: 198.18.1.11 }]";

// What ufw's default policy amounts to: established and related input and
// loopback pass, all other input is dropped.
std::string ufw_ruleset(std::string_view allowed) {
  return fmt::format(R"(table inet filter {{
  chain input {{
    type filter hook input priority filter; policy drop;
    ct state established,related accept
    iif lo accept
{}  }}
}}
)",
                     allowed);
}

// firewalld's public zone: the same, but the rest is rejected.
std::string firewalld_ruleset(std::string_view allowed) {
  return fmt::format(R"(table inet firewalld {{
  chain filter_INPUT {{
    type filter hook input priority filter + 10; policy accept;
    ct state established,related accept
    iifname "lo" accept
    ct state invalid drop
{}    reject with icmpx admin-prohibited
  }}
}}
)",
                     allowed);
}

// The README's `ufw allow proto udp from NETWORK port 5848`, as ufw writes it.
std::string ufw_rule(std::string_view network) {
  return fmt::format("    ip saddr {} udp sport 5848 accept\n", network);
}

// The README's firewalld rich rule (source address, source port 5848/udp),
// as firewalld writes it.
std::string firewalld_rule(std::string_view network) {
  return fmt::format("    meta nfproto ipv4 ip saddr {} udp sport 5848 accept\n", network);
}

// The README's ufw commands (without `sudo`), one for each lab network in
// place of the README's example network.
std::vector<std::string> readme_ufw_commands() {
  std::ifstream readme{PELLORY_README};
  std::vector<std::string> commands;
  for (std::string line; std::getline(readme, line);) {
    if (!line.starts_with("sudo ufw allow ")) continue;
    const std::size_t at = line.find(README_NETWORK);
    EXPECT_NE(at, std::string::npos) << line;
    if (at == std::string::npos) continue;
    for (std::string_view network : LAB_NETWORKS) {
      std::string command = line.substr(5);
      commands.push_back(command.replace(at - 5, README_NETWORK.size(), network));
    }
  }
  return commands;
}

// ufw keeps its rules and its enabled flag in /etc/ufw and /etc/default/ufw,
// read again at boot. Here it works on copies of them in a directory of its
// own (its --rootdir and --datadir, which its own tests use), so the
// machine's ufw stays as it was, even where a mount namespace could not
// keep a bind mount from reaching the parent's (in a chroot). Its rules go
// into the network namespace it runs in, the tool's, and vanish with it.
std::expected<std::string, std::string> run_ufw(const std::vector<std::string>& commands) {
  std::string script = R"(set -e
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/etc/default" "$root/lib/ufw" "$root/usr/share"
cp -a /etc/ufw "$root/etc/ufw"
cp -a /etc/default/ufw "$root/etc/default/ufw"
ln -s /lib/ufw/ufw-init /lib/ufw/ufw-init-functions "$root/lib/ufw/"
ln -s /usr/share/ufw "$root/usr/share/ufw"
ufw() { command ufw --rootdir="$root" --datadir="$root" "$@"; }
ufw --force reset
ufw default deny incoming
ufw --force enable
)";
  for (const std::string& command : commands) script += command + "\n";
  return lab::run_program({"sh", "-c", script});
}

class FirewallTest : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto created = lab::Lab::create({
        {"198.18.1.1", 24, {{lab::pellory_device("198.18.1.10", "alpha")},
                            {lab::pellory_device("198.18.1.11", "beta")}}},
        {"198.18.2.1", 24, {{lab::pellory_device("198.18.2.10", "gamma")}}},
    });
    ASSERT_TRUE(created) << created.error();
    lab_ = std::move(*created);
  }

  void expect_scan_behind(const std::string& ruleset, std::string_view found) {
    auto loaded = lab::run_program({"nft", "-f", "-"}, ruleset);
    ASSERT_TRUE(loaded) << loaded.error() << "\n" << ruleset;
    expect_scan_finds(found);
  }

  // Runs one scan: its ten found-hosts lines all equal `found`, and every
  // device was asked (and so answered) each time.
  void expect_scan_finds(std::string_view found) {
    Tool& tool = start_tool();
    ASSERT_TRUE(tool.wait_for_lines("[INFO] Found hosts: ", 10, 30s, Match::Prefix));
    std::vector<std::string> lines;
    for (const std::string& line : tool.lines())
      if (line.starts_with("[INFO] Found hosts: ")) lines.push_back(line);
    EXPECT_EQ(lines, std::vector<std::string>(10, std::string(found))) << tool.transcript();
    EXPECT_EQ(tool.count_lines("[ERROR] ", Match::Prefix), 0u) << tool.transcript();
    for (auto [network, host] : {std::pair{0u, 0u}, {0u, 1u}, {1u, 0u}})
      EXPECT_EQ(lab_->received(network, host).size(), 10u)
          << "network " << network << " host " << host;
  }

  std::unique_ptr<lab::Lab> lab_;
};

// The nftables forms of the rules.

TEST_F(FirewallTest, UfwDefaultDropsEveryAnswer) {
  expect_scan_behind(ufw_ruleset(""), NOTHING_FOUND);
}

TEST_F(FirewallTest, UfwRuleForEachNetworkFindsEveryDevice) {
  expect_scan_behind(ufw_ruleset(ufw_rule(LAB_NETWORKS[0]) + ufw_rule(LAB_NETWORKS[1])), ALL_FOUND);
}

// The rule names the source network: answers from elsewhere stay dropped.
TEST_F(FirewallTest, UfwRuleForOneNetworkFindsOnlyItsDevices) {
  expect_scan_behind(ufw_ruleset(ufw_rule(LAB_NETWORKS[0])), FIRST_NETWORK_FOUND);
}

TEST_F(FirewallTest, FirewalldDefaultRejectsEveryAnswer) {
  expect_scan_behind(firewalld_ruleset(""), NOTHING_FOUND);
}

TEST_F(FirewallTest, FirewalldRuleForEachNetworkFindsEveryDevice) {
  expect_scan_behind(
      firewalld_ruleset(firewalld_rule(LAB_NETWORKS[0]) + firewalld_rule(LAB_NETWORKS[1])),
      ALL_FOUND);
}

// ufw itself, which drives iptables in the tool's namespace.

TEST_F(FirewallTest, UfwEnabledWithItsDefaultsHidesEveryDevice) {
  auto ran = run_ufw({});
  ASSERT_TRUE(ran) << ran.error();
  expect_scan_finds(NOTHING_FOUND);
}

TEST_F(FirewallTest, TheReadmesUfwCommandShowsEveryDevice) {
  const std::vector<std::string> commands = readme_ufw_commands();
  ASSERT_EQ(commands.size(), 2u) << "one `sudo ufw allow` line in " << PELLORY_README;
  auto ran = run_ufw(commands);
  ASSERT_TRUE(ran) << ran.error();
  expect_scan_finds(ALL_FOUND);
}

}  // namespace
}  // namespace pellory
