/*
 * Turns the wanted streams into a list of actions that the child carries out before it runs the
 * program; the caller gets the PID and has to reap the child.
 */
#include "main/helper_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace pellory {

namespace {

// The duplicate made by dup2 lacks close-on-exec, so a pipe end opened with O_CLOEXEC still
// reaches the helper.
void give(posix_spawn_file_actions_t& actions, int fd, int standard_fd, int null_flags) {
  if (fd < 0)
    posix_spawn_file_actions_addopen(&actions, standard_fd, "/dev/null", null_flags, 0);
  else
    posix_spawn_file_actions_adddup2(&actions, fd, standard_fd);
}

}  // namespace

std::expected<pid_t, int> start_helper(const std::vector<std::string>& argv,
                                       HelperStreams streams, bool own_session) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Actions run in the order added: descriptor 7 given as error is first copied to 2, then closed
  // with everything from 3 up.
  give(actions, streams.input, STDIN_FILENO, O_RDONLY);
  give(actions, streams.output, STDOUT_FILENO, O_WRONLY);
  give(actions, streams.error, STDERR_FILENO, O_WRONLY);
  // A descriptor that some thread opened without close-on-exec must not
  // live on in the helper either.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (own_session) posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  std::vector<char*> arguments;
  // These pointers borrow argv's strings, which outlive the call.
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  pid_t pid = 0;
  // The error number is the return value, not errno.
  int failure =
      ::posix_spawnp(&pid, arguments[0], &actions, &attributes, arguments.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (failure != 0) return std::unexpected(failure);
  return pid;
}

}  // namespace pellory
