#include "upload/part_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace quillfern {
namespace {

std::string os_error(int err) { return std::strerror(err); }

}  // namespace

Result<PartFile> PartFile::open(const std::filesystem::path& path, std::uint64_t part_number,
                                std::uint64_t part_size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  PartFile part(fd, 0, 0);  // closes the descriptor on every path out
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(os_error(errno));

  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  // Part 0 has no place in the file; an offset that does not fit lies beyond every file.
  if (part_number == 0 || part_size == 0) return part;
  const std::uint64_t index = part_number - 1;
  if (index > std::numeric_limits<std::uint64_t>::max() / part_size) return part;
  const std::uint64_t offset = index * part_size;
  if (offset >= size) return part;
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return fail(os_error(EFBIG));
  part.offset_ = offset;
  part.size_ = std::min(part_size, size - offset);
  return part;
}

PartFile& PartFile::operator=(PartFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    offset_ = other.offset_;
    size_ = other.size_;
  }
  return *this;
}

PartFile::~PartFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> PartFile::read(std::uint64_t pos, void* buf, std::size_t n) const {
  if (pos >= size_) return std::size_t{0};
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - pos));
  auto* out = static_cast<char*>(buf);
  std::size_t got = 0;
  while (got < want) {
    const ssize_t r = ::pread(fd_, out + got, want - got, static_cast<off_t>(offset_ + pos + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (r == 0) return fail("The file became shorter while it was being uploaded");
    got += static_cast<std::size_t>(r);
  }
  return got;
}

}  // namespace quillfern
