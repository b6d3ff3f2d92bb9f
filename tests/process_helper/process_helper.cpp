// Helper program of the process-layer tests.
//   args ...          writes each argument back, each followed by a NUL byte
//   env NAME          writes the value of NAME (or "<unset>")
//   stdin             writes "null" when standard input is /dev/null, then how many bytes it read
//   grandchild        starts "sleep 60" through the process layer, writes its pid and a line
//                     feed, and waits for ever
//   fds               writes the number of every descriptor it holds open, one a line
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/process.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "args") {
    for (int i = 2; i < argc; ++i) fwrite(argv[i], 1, strlen(argv[i]) + 1, stdout);
    return 0;
  }
  if (mode == "env" && argc == 3) {
    const char* v = getenv(argv[2]);
    fputs(v ? v : "<unset>", stdout);
    return 0;
  }
  if (mode == "stdin") {
    struct stat in {}, null {};
    bool is_null = fstat(0, &in) == 0 && stat("/dev/null", &null) == 0 && in.st_rdev == null.st_rdev &&
                   S_ISCHR(in.st_mode);
    char buf[256];
    ssize_t total = 0, n;
    while ((n = read(0, buf, sizeof buf)) > 0) total += n;
    printf("%s %zd\n", is_null ? "null" : "other", total);
    return 0;
  }
  if (mode == "fds") {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return 1;
    for (dirent* e; (e = readdir(dir));) {
      if (e->d_name[0] == '.' || atoi(e->d_name) == dirfd(dir)) continue;
      printf("%s\n", e->d_name);
    }
    closedir(dir);
    return 0;
  }
  if (mode == "grandchild") {
    auto child = quillfern::platform::Process::start({"sleep", {"60"}, {}});
    if (!child) {
      fprintf(stderr, "%s\n", child.error().c_str());
      return 1;
    }
    printf("%d\n", child->pid());
    fflush(stdout);
    for (;;) pause();
  }
  return 2;
}
