#include "platform/instance_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <utility>

#include "base/text.h"
#include "platform/paths.h"

namespace quillfern::platform {
namespace {

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

std::string shown(const std::filesystem::path& p) { return text::lossy_utf8(p.native()); }

}  // namespace

Result<DataFolderLock> DataFolderLock::acquire(const std::filesystem::path& folder, LockRefusal* why) {
  const std::string cannot = "Cannot lock the data folder " + shown(folder) + ": ";
  if (why) *why = LockRefusal::Unavailable;
  if (!ensure_private_dir(folder)) return fail(cannot + system_text(errno));
  const std::filesystem::path file = folder / kDataFolderLockName;
  // Close-on-exec: a child (ffmpeg) that outlived the agent must not keep its folder locked.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(cannot + system_text(errno));
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) {
      if (why) *why = LockRefusal::HeldElsewhere;
      return fail("Another Quillfern Agent is already running with the data folder " + shown(folder) +
                  ". Close it before starting a new one.");
    }
    return fail(cannot + system_text(error));
  }
  return DataFolderLock(fd);
}

DataFolderLock::DataFolderLock(DataFolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DataFolderLock& DataFolderLock::operator=(DataFolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DataFolderLock::~DataFolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<DataFolderLock> lock_app_data_dir(LockRefusal* why) { return DataFolderLock::acquire(app_data_dir(), why); }

}  // namespace quillfern::platform
