/*
 * Opens a file once for an upload and cuts it into numbered byte ranges that are read by position.
 * The descriptor and the identity snapshot come from one open, and the parts share that
 * descriptor, so they keep reading the same inode even if the path is renamed or replaced. The
 * upload compares a fresh fstat with the snapshot before and after it sends a part.
 */
#include "upload/part_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace quillfern {
namespace {

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

}  // namespace

Result<UploadFile> UploadFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(system_text(errno));
  auto owned = std::make_shared<const Fd>(fd);  // closes the descriptor on every path out
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(system_text(errno));
  return UploadFile(std::move(owned), identity_of(st), static_cast<std::uint64_t>(st.st_nlink));
}

Status UploadFile::check_unchanged() const {
  struct stat st {};
  if (::fstat(fd_->get(), &st) != 0) return fail(system_text(errno));
  FileIdentity now = identity_of(st);
  // Adding or removing a hard link moves the change time without touching the bytes, so that time
  // is left out when the link count differs; size and modification time still count.
  if (static_cast<std::uint64_t>(st.st_nlink) != links_) now.ctime_ns = identity_.ctime_ns;
  if (now != identity_)
    return fail("The file changed while it was being uploaded");
  return {};
}

Result<PartFile> PartFile::open(const std::filesystem::path& path, std::uint64_t part_number,
                                std::uint64_t part_size) {
  auto file = UploadFile::open(path);
  if (!file) return std::move(file).take_error();
  return of(*file, part_number, part_size);
}

PartFile PartFile::of(const UploadFile& file, std::uint64_t part_number, std::uint64_t part_size) {
  PartFile part(file.fd_, 0, 0);
  const std::uint64_t size = file.size();
  // Part 0 has no place in the file; an offset that does not fit lies beyond every file.
  if (part_number == 0 || part_size == 0) return part;
  const std::uint64_t index = part_number - 1;
  if (index > std::numeric_limits<std::uint64_t>::max() / part_size) return part;
  const std::uint64_t offset = index * part_size;
  // With a 25 MiB file and 10 MiB parts, part 3 starts at 20 MiB and holds 5 MiB; part 4 would
  // start at 30 MiB and stays empty.
  if (offset >= size) return part;
  part.offset_ = offset;
  part.size_ = std::min(part_size, size - offset);
  return part;
}

Result<std::size_t> PartFile::read(std::uint64_t pos, void* buf, std::size_t n) const {
  if (pos >= size_) return std::size_t{0};
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - pos));
  auto* out = static_cast<char*>(buf);
  std::size_t got = 0;
  while (got < want) {
    // pread leaves the descriptor's own position alone, so parts sharing it don't disturb each
    // other; a short read just goes round again.
    const ssize_t r = ::pread(fd_->get(), out + got, want - got, static_cast<off_t>(offset_ + pos + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(system_text(errno));
    }
    if (r == 0) return fail("The file became shorter while it was being uploaded");
    got += static_cast<std::size_t>(r);
  }
  return got;
}

void PartFile::read_ahead(std::uint64_t pos, std::uint64_t n) const {
  // posix_fadvise takes a length of 0 as everything up to the end of the file, so 0 must not reach
  // it.
  if (pos >= size_ || n == 0) return;
  n = std::min(n, size_ - pos);
  (void)::posix_fadvise(fd_->get(), static_cast<off_t>(offset_ + pos), static_cast<off_t>(n), POSIX_FADV_WILLNEED);
}

}  // namespace quillfern
