// The lab's simulated device host: one process per device namespace, which
// answers the discovery query for every device address of its namespace and
// reports every datagram it receives.
//
//   lab_device [ADDRESS HEXPAYLOAD ...]  answer each query with each payload,
//                                        in order, from its address; a
//                                        payload "#N" is a flood of N names
//                                        new with each query (Device::flood)
//   lab_device --hold                    only hold the namespace
//
// Writes "ready\n" to standard output once it listens, then one line
// "<ip>:<port> <payload as lower-case hex>" per datagram it receives.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <fmt/format.h>
#include <string>
#include <string_view>
#include <vector>

#include "common/os_error.hpp"
#include "lab/hex.hpp"
#include "lab/lab.hpp"

namespace pellory::lab {

namespace {

struct Answer {
  in_addr source{};
  std::string payload;
  std::size_t flood = 0;  // in place of the payload
};

std::expected<std::vector<Answer>, std::string> parse_answers(int argc, char** argv) {
  if (argc % 2 == 0) return std::unexpected("expected pairs of ADDRESS HEXPAYLOAD");
  std::vector<Answer> answers;
  for (int i = 1; i < argc; i += 2) {
    Answer answer;
    if (inet_pton(AF_INET, argv[i], &answer.source) != 1)
      return std::unexpected(fmt::format("not an IPv4 address: {}", argv[i]));
    if (argv[i + 1][0] == '#') {
      answer.flood = std::strtoul(argv[i + 1] + 1, nullptr, 10);
      answers.push_back(std::move(answer));
      continue;
    }
    std::optional<std::string> payload = from_hex(argv[i + 1]);
    if (!payload) return std::unexpected(fmt::format("not hex: {}", argv[i + 1]));
    answer.payload = std::move(*payload);
    answers.push_back(std::move(answer));
  }
  return answers;
}

bool write_all(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A socket bound to one unicast address would not receive broadcasts, so it
// listens on the wildcard address and picks each answer's source address.
std::expected<int, std::string> open_socket() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(fmt::format("socket: {}", os_error_text(errno)));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(DEVICE_PORT);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    std::string error = fmt::format("bind to port {}: {}", DEVICE_PORT, os_error_text(errno));
    close(fd);
    return std::unexpected(error);
  }
  return fd;
}

void send_answer(int fd, const sockaddr_in& to, const Answer& answer) {
  iovec payload{const_cast<char*>(answer.payload.data()), answer.payload.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr message{};
  message.msg_name = const_cast<sockaddr_in*>(&to);
  message.msg_namelen = sizeof to;
  message.msg_iov = &payload;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = IPPROTO_IP;
  header->cmsg_type = IP_PKTINFO;
  header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  info.ipi_spec_dst = answer.source;
  std::memcpy(CMSG_DATA(header), &info, sizeof info);
  if (sendmsg(fd, &message, 0) < 0) {
    char source[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &answer.source, source, sizeof source);
    fmt::print(stderr, "lab_device: answer from {}: {}\n", source, os_error_text(errno));
  }
}

void send_flood(int fd, const sockaddr_in& to, const Answer& flood, std::size_t query) {
  Answer answer{flood.source, ""};
  for (std::size_t n = 1; n <= flood.flood; ++n) {
    answer.payload = fmt::format("Pellory;FOUND;flood-{}-{}", query, n);
    send_answer(fd, to, answer);
  }
}

int serve(int fd, const std::vector<Answer>& answers) {
  // Larger than any UDP payload, so every report has the whole datagram.
  std::vector<char> buffer(65536);
  for (std::size_t queries = 0;;) {
    sockaddr_in from{};
    socklen_t from_size = sizeof from;
    ssize_t n = recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                         &from_size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      fmt::print(stderr, "lab_device: recvfrom: {}\n", os_error_text(errno));
      return 1;
    }
    std::string_view payload(buffer.data(), static_cast<std::size_t>(n));
    char source[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, source, sizeof source);
    // Reported before answering: whoever has an answer can already read the
    // query's report.
    if (!write_all(fmt::format("{}:{} {}\n", source, ntohs(from.sin_port), to_hex(payload))))
      return 1;
    if (payload != QUERY) continue;
    ++queries;
    for (const Answer& answer : answers) {
      if (answer.flood > 0) send_flood(fd, from, answer, queries);
      else send_answer(fd, from, answer);
    }
  }
}

int run(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--hold") {
    if (!write_all("ready\n")) return 1;
    for (;;) pause();
  }
  std::expected<std::vector<Answer>, std::string> answers = parse_answers(argc, argv);
  if (!answers) {
    fmt::print(stderr, "lab_device: {}\n", answers.error());
    return 2;
  }
  std::expected<int, std::string> fd = open_socket();
  if (!fd) {
    fmt::print(stderr, "lab_device: {}\n", fd.error());
    return 1;
  }
  if (!write_all("ready\n")) return 1;
  return serve(*fd, *answers);
}

}  // namespace

}  // namespace pellory::lab

int main(int argc, char** argv) { return pellory::lab::run(argc, argv); }
