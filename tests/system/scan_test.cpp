// Discovery as the user's network shows it: the real program scans a lab of
// simulated devices on bridged networks, and its log tells what it found.

#include <sys/wait.h>

#include <algorithm>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "harness.hpp"
#include "http_client.hpp"
#include "lab/lab.hpp"

namespace pellory {
namespace {

using namespace std::chrono_literals;

// "Pellory;DISCOVER" as the responders report it.
constexpr std::string_view QUERY_HEX = "50656c6c6f72793b444953434f564552";
constexpr std::string_view SHUTDOWN_LINE = "[INFO] Server shutting down due to timeout";

struct Listed {
  std::string hostname;  // as the debug notation writes it
  std::string ip;
};

std::string found_hosts_line(const std::vector<Listed>& hosts) {
  std::string line = "[INFO] Found hosts: [";
  for (const Listed& host : hosts) {
    if (line.back() != '[') line += ", ";
    line += fmt::format("Host {{ hostname: \"{}\", ip: {} }}", host.hostname, host.ip);
  }
  return line + "]";
}

// Ten attempts, each followed by the same found-hosts line.
std::vector<std::string> steady_scan(const std::string& found_line) {
  std::vector<std::string> lines;
  for (int attempt = 1; attempt <= 10; ++attempt) {
    lines.push_back(fmt::format("[INFO] Scan attempt {}/10", attempt));
    lines.push_back(found_line);
  }
  return lines;
}

bool is_scan_line(const std::string& line) {
  return line.starts_with("[INFO] Scan attempt ") || line.starts_with("[INFO] Found hosts: ");
}

std::vector<std::string> scan_lines(const Tool& tool) {
  std::vector<std::string> lines;
  for (const std::string& line : tool.lines())
    if (is_scan_line(line)) lines.push_back(line);
  return lines;
}

void expect_exit_zero(Tool& tool, Duration timeout) {
  std::optional<int> status = tool.wait_exit(timeout);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << "wait status " << *status << "\n"
      << tool.transcript();
}

lab::Device device(std::string address, std::string answer) {
  return {std::move(address), {std::move(answer)}};
}

class ScanTest : public SystemTest {
 protected:
  void build_lab(const std::vector<lab::Network>& networks) {
    auto created = lab::Lab::create(networks);
    ASSERT_TRUE(created) << created.error();
    lab_ = std::move(*created);
  }

  static void run_ip(const std::vector<std::string>& args) {
    auto ran = lab::run_ip(args);
    ASSERT_TRUE(ran) << ran.error();
  }

  std::unique_ptr<lab::Lab> lab_;
};

//---------------------------------------------------------------------------

TEST_F(ScanTest, FindsTheDevicesOfEveryNetworkAndListsEachOnce) {
  build_lab({
      {"198.18.1.1", 24, {{lab::pellory_device("198.18.1.10", "alpha")},
                          {lab::pellory_device("198.18.1.11", "beta")}}},
      // alpha again, from its address on the second network
      {"198.18.2.1", 24, {{lab::pellory_device("198.18.2.10", "gamma"),
                           lab::pellory_device("198.18.2.11", "alpha")}}},
  });
  ASSERT_FALSE(HasFatalFailure());
  Tool& tool = start_tool();
  expect_exit_zero(tool, 45s);

  EXPECT_EQ(scan_lines(tool), steady_scan(found_hosts_line({{"alpha", "198.18.1.10"},
                                                            {"alpha", "198.18.2.11"},
                                                            {"beta", "198.18.1.11"},
                                                            {"gamma", "198.18.2.10"}})));
  EXPECT_EQ(tool.count_lines("[DEBUG] Found host alpha at 198.18.1.10"), 10u);
  EXPECT_EQ(tool.count_lines("[DEBUG] Found host gamma at 198.18.2.10"), 10u);
  EXPECT_EQ(tool.count_lines("[ERROR] ", Match::Prefix), 0u);

  // Every query of the scan: the exact bytes, from one port of the
  // network's own address, to that network only.
  for (std::size_t network : {0u, 1u}) {
    std::vector<std::string> queries = lab_->received(network, 0);
    ASSERT_EQ(queries.size(), 10u) << "network " << network;
    std::string source = queries[0].substr(0, queries[0].find(' '));
    EXPECT_TRUE(source.starts_with(fmt::format("198.18.{}.1:", network + 1))) << source;
    for (const std::string& query : queries) EXPECT_EQ(query, source + " " + std::string(QUERY_HEX));
  }
}

TEST_F(ScanTest, ADeviceAnsweringTwoLocalNetworksIsListedOnce) {
  build_lab({{"198.18.1.1", 24, {{lab::pellory_device("198.18.1.10", "alpha")}}}});
  ASSERT_FALSE(HasFatalFailure());
  // A second address on the same link: a second network to probe, whose
  // queries the same device answers from the same address.
  run_ip({"addr", "add", "198.18.1.2/24", "brd", "+", "dev", "lab0"});
  ASSERT_FALSE(HasFatalFailure());
  Tool& tool = start_tool();
  expect_exit_zero(tool, 45s);

  EXPECT_EQ(scan_lines(tool), steady_scan(found_hosts_line({{"alpha", "198.18.1.10"}})));
  EXPECT_EQ(tool.count_lines("[DEBUG] Found host alpha at 198.18.1.10"), 20u);
}

TEST_F(ScanTest, LogsMisbehavingAnswersAndKeepsOnlyValidOnes) {
  // 127 letters, then a two-byte character that the 142-byte read cuts.
  const std::string long_name = std::string(127, 'L') + "\xC3\xA9" + std::string(58, 'z');
  build_lab({{"198.18.1.1", 24, {{
      device("198.18.1.20", "pellory;found;case"),
      device("198.18.1.21", "Pellory;FOUND"),
      device("198.18.1.22", "Pellory;FOUND;"),
      device("198.18.1.23", "Pellory;FOUND;x\n[ERROR] forged"),
      device("198.18.1.24", "Pellory;FOUND;" + long_name),
      device("198.18.1.25", "Pellory;FOUND;bad\xFF\xFEname"),
      {"198.18.1.26", {"Pellory;FOUND;one", "Pellory;FOUND;two"}},
      {"198.18.1.27", {"Pellory;FOUND;twice", "Pellory;FOUND;twice"}},
  }}}});
  ASSERT_FALSE(HasFatalFailure());
  Tool& tool = start_tool();
  expect_exit_zero(tool, 45s);

  const std::string cut_name = std::string(127, 'L') + "\xEF\xBF\xBD";
  EXPECT_EQ(scan_lines(tool), steady_scan(found_hosts_line({
                                  {"", "198.18.1.22"},
                                  {cut_name, "198.18.1.24"},
                                  {"bad\xEF\xBF\xBD\xEF\xBF\xBDname", "198.18.1.25"},
                                  {"one", "198.18.1.26"},
                                  {"twice", "198.18.1.27"},
                                  {"two", "198.18.1.26"},
                                  {"x\\n[ERROR] forged", "198.18.1.23"},
                              })));
  EXPECT_EQ(tool.count_lines("[DEBUG] Host 198.18.1.20:5848 returned unrecognized message "
                              "[112, 101, 108, 108, 111, 114, 121, 59, 102, 111, 117, 110, 100, "
                              "59, 99, 97, 115, 101]"),
            10u);
  EXPECT_EQ(tool.count_lines("[DEBUG] Host 198.18.1.21:5848 returned unrecognized message "
                              "[80, 101, 108, 108, 111, 114, 121, 59, 70, 79, 85, 78, 68]"),
            10u);
  EXPECT_EQ(tool.count_lines("[DEBUG] Found host  at 198.18.1.22"), 10u);
  EXPECT_EQ(tool.count_lines("[DEBUG] Found host x\\n[ERROR] forged at 198.18.1.23"), 10u);
  EXPECT_EQ(tool.count_lines("[DEBUG] Found host " + cut_name + " at 198.18.1.24"), 10u);
  EXPECT_EQ(tool.count_lines("[DEBUG] Found host twice at 198.18.1.27"), 20u);
  EXPECT_EQ(tool.count_lines("[ERROR] ", Match::Prefix), 0u) << tool.output();
}

TEST_F(ScanTest, AFailingNetworkGivesItsErrorAndTheOthersAreStillScanned) {
  build_lab({
      {"198.18.1.1", 24, {{lab::pellory_device("198.18.1.10", "alpha")}}},
      {"198.18.2.1", 24, {}},
      {"198.18.3.1", 24, {}},
  });
  ASSERT_FALSE(HasFatalFailure());
  // Without its local route the address cannot be bound, so the probe of
  // the second network cannot open.
  run_ip({"route", "del", "local", "198.18.2.1", "dev", "lab1", "table", "local"});
  // The third network's broadcast address leads nowhere: every send fails.
  run_ip({"route", "del", "broadcast", "198.18.3.255", "dev", "lab2", "table", "local"});
  run_ip({"route", "add", "prohibit", "198.18.3.255/32"});
  ASSERT_FALSE(HasFatalFailure());
  Tool& tool = start_tool();
  expect_exit_zero(tool, 45s);

  const std::string open_error =
      "[ERROR] While starting scan on network 198.18.2.1/24: "
      "Cannot assign requested address (os error 99)";
  const std::string send_error =
      "[ERROR] While scanning network 198.18.3.1/24: Permission denied (os error 13)";
  const std::string found_line = found_hosts_line({{"alpha", "198.18.1.10"}});
  std::vector<std::string> expected = {open_error};
  for (int attempt = 1; attempt <= 10; ++attempt) {
    expected.push_back(fmt::format("[INFO] Scan attempt {}/10", attempt));
    expected.push_back(send_error);
    expected.push_back(found_line);
  }
  std::vector<std::string> lines;
  for (const std::string& line : tool.lines())
    if (is_scan_line(line) || line.starts_with("[ERROR] ")) lines.push_back(line);
  EXPECT_EQ(lines, expected);
}

TEST_F(ScanTest, RescanStartsOnlyWhenNoScanRunsAndBeginsWithEmptyLists) {
  build_lab({
      {"198.18.1.1", 24, {{lab::pellory_device("198.18.1.10", "alpha")}}},
      {"198.18.2.1", 24, {{lab::pellory_device("198.18.2.10", "gamma")}}},
  });
  ASSERT_FALSE(HasFatalFailure());
  Tool& tool = start_tool();
  std::optional<std::uint16_t> port = tool.wait_for_port();
  ASSERT_TRUE(port);
  auto post_scan = [&] {
    auto answer = fetch(*port, request("POST", "/scan", *port, "Content-Length: 0\r\n"));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 303);
    EXPECT_EQ(answer->header("Location"), "/");
  };
  // Heartbeats keep the program alive until count found-hosts lines came.
  auto keep_alive_until = [&](std::size_t count) {
    for (auto deadline = Clock::now() + 40s; Clock::now() < deadline;) {
      if (tool.count_lines("[INFO] Found hosts: ", Match::Prefix) >= count) return;
      auto beat = fetch(*port, request("GET", "/heartbeat", *port));
      ASSERT_TRUE(beat) << beat.error();
      std::this_thread::sleep_for(500ms);
    }
    FAIL() << "fewer than " << count << " found-hosts lines\n" << tool.transcript();
  };

  post_scan();  // during the first scan: changes nothing
  keep_alive_until(10);
  EXPECT_EQ(tool.count_lines("[INFO] Scan attempt 1/10"), 1u);
  EXPECT_EQ(scan_lines(tool), steady_scan(found_hosts_line({{"alpha", "198.18.1.10"},
                                                            {"gamma", "198.18.2.10"}})));

  // gamma's network goes away: a scan that kept the old lists would still
  // list it. Two quick requests start one scan.
  run_ip({"link", "set", "lab1", "down"});
  post_scan();
  post_scan();
  keep_alive_until(20);
  EXPECT_EQ(tool.count_lines("[INFO] Scan attempt 1/10"), 2u);
  std::vector<std::string> second = scan_lines(tool);
  second.erase(second.begin(), second.begin() + 20);
  EXPECT_EQ(second, steady_scan(found_hosts_line({{"alpha", "198.18.1.10"}})));
  expect_exit_zero(tool, 20s);
}

TEST_F(ScanTest, IdleShutdownWaitsForTheRunningScan) {
  // Three silent networks: the scan takes about 15 s, longer than the idle
  // time-out.
  build_lab({{"198.18.1.1", 24, {}}, {"198.18.2.1", 24, {}}, {"198.18.3.1", 24, {}}});
  ASSERT_FALSE(HasFatalFailure());
  Tool& tool = start_tool();
  ASSERT_TRUE(tool.wait_for_line(SHUTDOWN_LINE, 15s));
  EXPECT_TRUE(tool.running());
  EXPECT_LT(tool.count_lines("[INFO] Found hosts: ", Match::Prefix), 10u);
  expect_exit_zero(tool, 20s);
  std::vector<std::string> lines = tool.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "[INFO] Found hosts: []");
  EXPECT_EQ(tool.count_lines("[INFO] Found hosts: []"), 10u);
}

TEST_F(ScanTest, NoUsableNetworkGivesTenEmptyAttempts) {
  // A link that is down with an IPv4 address, and one that is up with IPv6
  // only; loopback is up too. None of them is probed.
  run_ip({"link", "add", "x0", "type", "veth", "peer", "name", "x1"});
  run_ip({"addr", "add", "198.18.9.1/24", "dev", "x0"});
  run_ip({"link", "set", "x1", "up"});
  run_ip({"addr", "add", "2001:db8::1/64", "dev", "x1"});
  ASSERT_FALSE(HasFatalFailure());
  Tool& tool = start_tool();
  ASSERT_TRUE(tool.wait_for_lines("[INFO] Found hosts: ", 10, 10s, Match::Prefix));
  EXPECT_EQ(scan_lines(tool), steady_scan("[INFO] Found hosts: []"));
  for (const std::string& line : tool.lines()) {
    EXPECT_FALSE(line.starts_with("[ERROR] ")) << line;
    EXPECT_FALSE(line.starts_with("[DEBUG] ") && !line.starts_with("[DEBUG] Request: ")) << line;
  }
}

TEST_F(ScanTest, TwoHundredFiftyDevicesAnsweringAtOnceAreAllFoundInTheFirstAttempt) {
  // Five device namespaces of 50 addresses each answer every query at once.
  lab::Network network{"198.18.0.1", 16, {}};
  std::vector<Listed> expected;
  for (int host = 0; host < 5; ++host) {
    std::vector<lab::Device> devices;
    for (int index = 0; index < 50; ++index) {
      std::string address = fmt::format("198.18.{}.{}", host + 1, index + 1);
      std::string name = fmt::format("dev-{}-{:02}", host, index);
      devices.push_back(lab::pellory_device(address, name));
      expected.push_back({name, address});
    }
    network.device_hosts.push_back(std::move(devices));
  }
  build_lab({network});
  ASSERT_FALSE(HasFatalFailure());
  Tool& tool = start_tool();
  ASSERT_TRUE(tool.wait_for_lines("[INFO] Found hosts: ", 1, 10s, Match::Prefix));
  std::vector<std::string> lines = scan_lines(tool);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], found_hosts_line(expected));
  expect_exit_zero(tool, 30s);
}

// A device that answers every query with 60,000 names new each time: the
// scan lists 16 of them, says once that it dropped the rest, and the page,
// the log and the program's memory stay small.
TEST_F(ScanTest, AFloodOfNamesFromOneAddressIsCutAndReportedOnce) {
  constexpr const char* FLOODER = "198.18.1.3";
  lab::Device flooder{FLOODER, {}, 60'000};
  // alpha on a network of its own: on the flooder's, the flood may fill the
  // socket's buffer before alpha's answer arrives.
  build_lab({{"198.18.1.1", 24, {{flooder}}},
             {"198.18.2.1", 24, {{lab::pellory_device("198.18.2.10", "alpha")}}}});
  ASSERT_FALSE(HasFatalFailure());
  Tool& tool = start_tool();
  std::optional<std::uint16_t> port = tool.wait_for_port();
  ASSERT_TRUE(port);
  // The page reloads itself while the scan runs, which keeps the program alive.
  std::size_t largest_page = 0;
  std::string page;
  for (auto deadline = Clock::now() + 40s; Clock::now() < deadline;) {
    auto answer = fetch(*port, request("GET", "/", *port));
    ASSERT_TRUE(answer) << answer.error();
    page = answer->body;
    largest_page = std::max(largest_page, page.size());
    if (tool.count_lines("[INFO] Found hosts: ", Match::Prefix) == 10 &&
        page.find("Scan again") != std::string::npos)
      break;
    std::this_thread::sleep_for(500ms);
  }
  const std::uintmax_t peak_memory = tool.peak_memory_bytes();
  expect_exit_zero(tool, 20s);

  const std::string report = fmt::format(
      "Host {} answered with more than 16 names: the others are not listed", FLOODER);
  EXPECT_EQ(tool.count_lines("[ERROR] " + report), 1u);
  EXPECT_NE(page.find(report), std::string::npos);
  EXPECT_NE(page.find("alpha"), std::string::npos);
  EXPECT_EQ(tool.count_lines("[DEBUG] Found host alpha at 198.18.2.10"), 10u);
  // Sixteen names of the first query are listed, none of the later ones.
  const std::string last_found = scan_lines(tool).back();
  std::size_t listed = 0;
  for (std::size_t at = last_found.find("flood-"); at != std::string::npos; at = last_found.find("flood-", at + 1)) {
    ++listed;
    EXPECT_TRUE(last_found.substr(at).starts_with("flood-1-")) << last_found.substr(at, 20);
  }
  EXPECT_EQ(listed, 16u);
  EXPECT_EQ(lab_->received(0, 0).size(), 10u);

  const std::size_t log_size = tool.output().size();
  std::cout << fmt::format("flood of 60,000 names a query: largest page {} bytes, log {} bytes, peak memory {} KiB\n",
                           largest_page, log_size, peak_memory / 1024);
  EXPECT_LT(largest_page, 64u * 1024);
  EXPECT_LT(log_size, 256u * 1024);
  EXPECT_LT(peak_memory, 256u * 1024 * 1024);
}

}  // namespace
}  // namespace pellory
