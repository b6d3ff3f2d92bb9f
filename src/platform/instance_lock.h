// One agent per data folder. Two agents on one store would both recover, pick and encode the
// same jobs: the second start-up's recovery sets the first one's running job back to pending,
// and both then write the same cache file and upload it. The lock is an exclusive flock on a
// file in the data folder, taken before the store is opened and held for the whole run; the
// kernel lets it go when the process ends, however it ends, so a crash never leaves it behind.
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
  // another process holds it: "Another Quillfern Agent is already running with the data folder
  // <folder>. Close it before starting a new one." Other failures give the system's text behind
  // "Cannot lock the data folder <folder>: ". Never waits. `why`, when given, receives the kind
  // of a failure.
  static Result<DataFolderLock> acquire(const std::filesystem::path& folder, LockRefusal* why = nullptr);

  DataFolderLock(DataFolderLock&& other) noexcept;
  DataFolderLock& operator=(DataFolderLock&& other) noexcept;
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;
  // Lets the lock go.
  ~DataFolderLock();

 private:
  explicit DataFolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The lock of the agent's own data folder (app_data_dir()).
Result<DataFolderLock> lock_app_data_dir(LockRefusal* why = nullptr);

}  // namespace quillfern::platform
