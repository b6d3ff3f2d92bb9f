// One agent per data folder. Two agents on one store would both recover, pick and encode the
// same jobs: the second start-up's recovery sets the first one's running job back to pending,
// and both then write the same cache file and upload it. The lock is an exclusive flock on the
// data folder itself, which the agent can always open once the folder is its own, and on the
// lock file in it (which earlier agents lock; a file left by a run as another user may not open).
// Both are taken before the store is opened and held for the whole run; the kernel lets them go
// when the process ends, however it ends, so a crash never leaves them behind.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace quillfern::platform {

// The name of the lock file inside the data folder.
inline constexpr const char* kDataFolderLockName = "agent.lock";

// Why a lock was not taken.
enum class LockRefusal {
  HeldElsewhere,  // another process holds it
  Unavailable,    // the folder or the lock file cannot be made, or the file system has no locks
};

class DataFolderLock {
 public:
  // Takes the lock of the folder (created 0700 when missing; the lock file is made 0600). When
  // another process holds either: "Another Quillfern Agent is already running with the data
  // folder <folder>. Close it before starting a new one." One of the two that cannot be taken
  // (a lock file that does not open) is no failure while the other is held. When neither can be
  // taken, the system's text behind "Cannot lock the data folder <folder>: " (the lock file's
  // when it has one). Never waits. `why`, when given, receives the kind of a failure.
  static Result<DataFolderLock> acquire(const std::filesystem::path& folder, LockRefusal* why = nullptr);

  DataFolderLock(DataFolderLock&& other) noexcept;
  DataFolderLock& operator=(DataFolderLock&& other) noexcept;
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;
  // Lets the lock go.
  ~DataFolderLock();

 private:
  DataFolderLock(int folder_fd, int file_fd) : folder_fd_(folder_fd), file_fd_(file_fd) {}
  void let_go();
  int folder_fd_ = -1;
  int file_fd_ = -1;
};

// The lock of the agent's own data folder (app_data_dir()).
Result<DataFolderLock> lock_app_data_dir(LockRefusal* why = nullptr);

}  // namespace quillfern::platform
