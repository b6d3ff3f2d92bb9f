#include "upload/part_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace quillfern {
namespace {

std::string os_error(int err) { return std::strerror(err); }

// Closes the descriptor on every path out of read_part.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

PartBytes::PartBytes(std::size_t capacity)
    : data_(capacity ? std::make_unique_for_overwrite<std::uint8_t[]>(capacity) : nullptr),
      size_(capacity),
      capacity_(capacity) {}

Result<PartBytes> read_part(const std::filesystem::path& path, std::uint64_t part_number,
                            std::uint64_t part_size) {
  return read_part(path, part_number, part_size, PartBytes{});
}

Result<PartBytes> read_part(const std::filesystem::path& path, std::uint64_t part_number,
                            std::uint64_t part_size, PartBytes spare) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return fail(os_error(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return fail(os_error(errno));

  std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  // Part 0 has no place in the file; an offset that does not fit lies beyond every file.
  if (part_number == 0) return PartBytes{};
  std::uint64_t index = part_number - 1;
  if (part_size != 0 && index > std::numeric_limits<std::uint64_t>::max() / part_size)
    return PartBytes{};
  std::uint64_t offset = index * part_size;
  if (offset >= size || part_size == 0) return PartBytes{};
  std::uint64_t want = std::min(part_size, size - offset);
  if (want > std::numeric_limits<std::size_t>::max()) return fail(os_error(EFBIG));

  PartBytes bytes = std::move(spare);
  if (bytes.capacity() >= want) bytes.reuse_as(static_cast<std::size_t>(want));
  else bytes = PartBytes(static_cast<std::size_t>(want));
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::pread(f.fd, bytes.data() + got, bytes.size() - got,
                        static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) break;  // the file ended (it may have shrunk since fstat)
    got += static_cast<std::size_t>(n);
  }
  bytes.shrink_to(got);
  return bytes;
}

}  // namespace quillfern
