// Helpers of the tests that run child processes: /bin/sh scripts written into a test's folder,
// and a check that a child is gone and reaped.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace quillfern::test {

inline std::filesystem::path write_script(const std::filesystem::path& dir, const std::string& name,
                                          const std::string& body) {
  auto path = dir / name;
  write_file(path, "#!/bin/sh\n" + body);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// True when this process has no child left, running or zombie (one found as a zombie is reaped
// by the check, which then still says false).
inline bool no_child_left() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

// True once the pid names no process of ours, running or zombie.
inline bool gone_and_reaped(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD && ::kill(pid, 0) < 0 && errno == ESRCH;
}

}  // namespace quillfern::test
