/* Preloaded into ffmpeg by the encoder tests: a source whose reads start failing midway, as a
 * card's do when it is pulled or its last sectors go bad. The file named by
 * QUILLFERN_FAILING_PATH fails its reads in one of two ways:
 *   - QUILLFERN_FAILING_AFTER=N: once N bytes have been read from it, in whatever order;
 *   - QUILLFERN_FAILING_FROM=N: every read at or past the byte offset N (a read that reaches it
 *     returns the bytes before it first), wherever the reader seeks.
 * A failed read sets QUILLFERN_FAILING_ERRNO ("EIO"; otherwise ENOTCONN, "Transport endpoint
 * is not connected"). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static int watched = -1;
static long long delivered = 0;

static int is_failing_path(const char* path) {
  const char* want = getenv("QUILLFERN_FAILING_PATH");
  return want && path && strcmp(path, want) == 0;
}

static int opened(int fd, const char* path) {
  if (fd >= 0 && is_failing_path(path)) watched = fd;
  return fd;
}

static int failure(void) {
  const char* name = getenv("QUILLFERN_FAILING_ERRNO");
  return name && strcmp(name, "EIO") == 0 ? EIO : ENOTCONN;
}

int open(const char* path, int flags, ...) {
  static int (*real)(const char*, int, ...);
  if (!real) real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
  va_list ap;
  va_start(ap, flags);
  mode_t mode = (mode_t)va_arg(ap, int);
  va_end(ap);
  return opened(real(path, flags, mode), path);
}

int open64(const char* path, int flags, ...) {
  static int (*real)(const char*, int, ...);
  if (!real) real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open64");
  va_list ap;
  va_start(ap, flags);
  mode_t mode = (mode_t)va_arg(ap, int);
  va_end(ap);
  return opened(real(path, flags, mode), path);
}

ssize_t read(int fd, void* buf, size_t n) {
  static ssize_t (*real)(int, void*, size_t);
  if (!real) real = (ssize_t (*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
  if (fd < 0 || fd != watched) return real(fd, buf, n);
  const char* from = getenv("QUILLFERN_FAILING_FROM");
  if (from) {
    const long long limit = atoll(from);
    const off_t at = lseek(fd, 0, SEEK_CUR);
    if (at >= limit) {
      errno = failure();
      return -1;
    }
    if (at >= 0 && (long long)n > limit - at) n = (size_t)(limit - at);
    return real(fd, buf, n);
  }
  const char* after = getenv("QUILLFERN_FAILING_AFTER");
  if (delivered >= (after ? atoll(after) : 0)) {
    errno = failure();
    return -1;
  }
  ssize_t r = real(fd, buf, n);
  if (r > 0) delivered += r;
  return r;
}
