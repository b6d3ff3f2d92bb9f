/*
 * Takes up to two non-blocking flocks, on the data folder and then on a file inside it, and hands
 * them to a move-only owner. A lock held elsewhere on either one refuses the whole attempt, while
 * any other error only drops that descriptor, so one lock is enough to succeed. The descriptors
 * are the only state: -1 means not held, and closing one releases its lock.
 */
#include "platform/instance_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "base/file_io.h"
#include "platform/paths.h"

namespace quillfern::platform {
namespace {

// An exclusive flock without waiting: 0, or the errno.
int lock_now(int fd) {
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  return locked == 0 ? 0 : errno;
}

}  // namespace

Result<DataFolderLock> DataFolderLock::acquire(const std::filesystem::path& folder, LockRefusal* why) {
  const std::string cannot = "Cannot lock the data folder " + shown(folder) + ": ";
  // Preset for the plain failure returns; held_elsewhere overwrites it. It also stays set on
  // success, so read it only after a failure.
  if (why) *why = LockRefusal::Unavailable;
  if (!ensure_private_dir(folder)) return fail(cannot + system_text(errno));
  const auto held_elsewhere = [&](int a, int b) -> Result<DataFolderLock> {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
    if (why) *why = LockRefusal::HeldElsewhere;
    return fail("Another Quillfern Agent is already running with the data folder " + shown(folder) +
                ". Close it before starting a new one.");
  };

  // Close-on-exec, both: a child (ffmpeg) that outlived the agent must not keep its folder locked.
  int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int folder_error = folder_fd < 0 ? errno : lock_now(folder_fd);
  if (folder_error == EWOULDBLOCK) return held_elsewhere(folder_fd, -1);
  if (folder_error != 0 && folder_fd >= 0) {
    ::close(folder_fd);
    // A closed number may be reused by another open, so it must not reach the destructor.
    folder_fd = -1;
  }

  const std::filesystem::path file = folder / kDataFolderLockName;
  // With O_NOFOLLOW a symbolic link at this name fails to open, leaving the folder's lock to stand
  // alone.
  int file_fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  int file_error = file_fd < 0 ? errno : lock_now(file_fd);
  if (file_error == EWOULDBLOCK) return held_elsewhere(folder_fd, file_fd);
  if (file_error != 0 && file_fd >= 0) {
    ::close(file_fd);
    file_fd = -1;
  }
  if (folder_fd < 0 && file_fd < 0) return fail(cannot + system_text(file_error));
  return DataFolderLock(folder_fd, file_fd);
}

void DataFolderLock::let_go() {
  if (folder_fd_ >= 0) ::close(folder_fd_);
  if (file_fd_ >= 0) ::close(file_fd_);
  folder_fd_ = file_fd_ = -1;
}

DataFolderLock::DataFolderLock(DataFolderLock&& other) noexcept
    : folder_fd_(std::exchange(other.folder_fd_, -1)), file_fd_(std::exchange(other.file_fd_, -1)) {}

DataFolderLock& DataFolderLock::operator=(DataFolderLock&& other) noexcept {
  // Without this test, a self-move would close the locks it is meant to keep.
  if (this != &other) {
    let_go();
    folder_fd_ = std::exchange(other.folder_fd_, -1);
    file_fd_ = std::exchange(other.file_fd_, -1);
  }
  return *this;
}

DataFolderLock::~DataFolderLock() { let_go(); }

Result<DataFolderLock> lock_app_data_dir(LockRefusal* why) { return DataFolderLock::acquire(app_data_dir(), why); }

}  // namespace quillfern::platform
