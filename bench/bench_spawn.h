// Starting a helper program (the fake cloud, curl) whose standard output a benchmark reads.
#pragma once

#include <spawn.h>
#include <unistd.h>

namespace bench {

// Starts `program` with its standard output on a pipe and gives the pipe's reading end, or -1
// when it cannot be started. `search` looks the program up on the search path.
inline int spawn_reading_output(pid_t& pid, const char* program, char* const argv[], char* const envp[],
                                bool search) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const int failed = search ? posix_spawnp(&pid, program, &actions, nullptr, argv, envp)
                            : posix_spawn(&pid, program, &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (failed) {
    ::close(out[0]);
    return -1;
  }
  return out[0];
}

}  // namespace bench
