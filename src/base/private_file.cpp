/*
 * Writes go whole through write_replacing with mode 0600, while reads gather chunks of up to 4096
 * bytes until end of file, a failure or the size limit.
 */
#include "base/private_file.h"

#include "base/file_io.h"
#include "base/place_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quillfern::files {

Status write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  return write_replacing(path, bytes, 0600);
}

Result<std::optional<std::string>> read_small_file(const std::filesystem::path& path, std::size_t max_bytes) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.get() < 0) {
    // A missing file is a success with no value, while an existing empty one gives an empty
    // string.
    if (errno == ENOENT) return std::optional<std::string>();
    return fail("Failed to read " + path.string() + ": " + system_text(errno));
  }
  std::string content;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("Failed to read " + path.string() + ": " + system_text(errno));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    // Counts bytes actually read, so a file growing meanwhile is still bounded: with max_bytes
    // 4096, 4096 bytes pass and 4097 fail.
    if (content.size() > max_bytes) return fail("Failed to read " + path.string() + ": the file is too large");
  }
  return std::optional<std::string>(std::move(content));
}

}  // namespace quillfern::files
