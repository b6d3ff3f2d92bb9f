/*
 * Wraps descriptor closing and writing so that callers see either complete success or an errno,
 * and turns errors and paths into text for messages.
 */
#include "base/file_io.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/text.h"

namespace quillfern {

void Fd::reset(int fd) {
  (void)close();
  fd_ = fd;
}

int Fd::close() {
  if (fd_ < 0) return 0;
  const int r = ::close(fd_);
  // Forgotten even when close failed: Linux has already released the number, and a second close
  // could hit a descriptor opened since.
  fd_ = -1;
  return r == 0 ? 0 : errno;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

std::string shown(const std::filesystem::path& path) { return text::lossy_utf8(path.native()); }

}  // namespace quillfern
