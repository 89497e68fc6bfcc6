#include "main/http_server.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <concepts>
#include <utility>

namespace pellory {
namespace {

// A request can be answered only by handing it over, and never copied, so
// the compiler refuses a second answer to the same request object.
template <class Request>
concept answerable = requires(HttpServer& server, Request&& request, const HttpAnswer& answer) {
  server.respond(std::forward<Request>(request), answer);
};
static_assert(answerable<HttpRequest>);
static_assert(!answerable<HttpRequest&>);
static_assert(!answerable<const HttpRequest&>);
static_assert(!std::copy_constructible<HttpRequest> && !std::copy_constructible<AnswerHandle>);
static_assert(std::movable<HttpRequest>);

TEST(HttpServer, ARequestWithoutConnectionGetsAnErrorNotACrash) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // port 0: any free one
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  auto server = HttpServer::start(fd);
  ASSERT_TRUE(server) << server.error();

  HttpRequest request;
  std::expected<void, std::string> written =
      (*server)->respond(std::move(request), empty_answer(200));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "the request has no connection to answer on");
}

}  // namespace
}  // namespace pellory
