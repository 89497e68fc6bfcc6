// The least a program can do between its exec and its first answered
// GET /heartbeat while it keeps pellory-connect's order of start-up: listen
// on 127.0.0.1:8000, run xdg-open on the URL and wait for it to end, then
// answer each connection's first request with an empty 200. No threads, no
// scan, no parsing, no error handling: startup_time measures it beside the
// program, start for start, to show which part of the program's start-up is
// the machine's own (exec, the dynamic loader, the opener's process).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

int main() {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(8000);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 128) != 0)
    return 1;

  char program[] = "xdg-open";
  char url[] = "http://localhost:8000";
  char* argv[] = {program, url, nullptr};
  pid_t pid = 0;
  int status = 0;
  if (::posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) == 0)
    ::waitpid(pid, &status, 0);

  static const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  for (;;) {
    int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    char request[1024];
    if (::read(connection, request, sizeof request) > 0)
      (void)!::write(connection, answer, sizeof answer - 1);
    ::close(connection);
  }
}
