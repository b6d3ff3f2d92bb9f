/* Preloaded into the agent by the power-cut test: every fsync and fdatasync that succeeds is
 * appended to the file named by QUILLFERN_SYNC_LOG as "<size> <path>\n" (the size of the file at
 * the sync, the path of its descriptor). What a power cut keeps of a file is what its last sync
 * wrote; the test cuts each file back to that.
 *
 * A test that kills the agent at one sync names it: QUILLFERN_SYNC_HOLD_AT, the path synced, and
 * QUILLFERN_SYNC_HOLD_IF, a path that must exist by then. That sync, once logged, never returns:
 * the file "<log>.held" is made and the thread waits for the kill. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static void note(int fd) {
  const char* log = getenv("QUILLFERN_SYNC_LOG");
  if (!log || !*log) return;
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return;
  path[n] = '\0';
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  char line[4200];
  int len = snprintf(line, sizeof line, "%lld %s\n", (long long)st.st_size, path);
  if (len <= 0 || (size_t)len >= sizeof line) return;
  /* One write with O_APPEND: lines of concurrent syncs never mix. */
  int out = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (out < 0) return;
  (void)!write(out, line, (size_t)len);
  close(out);
  const char* at = getenv("QUILLFERN_SYNC_HOLD_AT");
  const char* only_if = getenv("QUILLFERN_SYNC_HOLD_IF");
  if (!at || strcmp(at, path) != 0 || !only_if || access(only_if, F_OK) != 0) return;
  char held[4200];
  snprintf(held, sizeof held, "%s.held", log);
  int h = open(held, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (h >= 0) close(h);
  for (;;) pause();
}

int fsync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  int rc = real(fd);
  if (rc == 0) note(fd);
  return rc;
}

int fdatasync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  int rc = real(fd);
  if (rc == 0) note(fd);
  return rc;
}
