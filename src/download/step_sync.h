// The step syncs of a partial file while its body arrives, one at a time on a task of their own,
// so that the body never waits for the disk: each makes the first n bytes durable and then hands
// the record, with that length, to the download's store. What a run stores as its length is
// therefore always a length the disk holds.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/place_file.h"
#include "download/job.h"

namespace quillfern {

// The descriptor, the sync hook and the hand-over stay valid until wait() returns (the
// destructor waits too).
class StepSyncer {
 public:
  StepSyncer(const files::SyncHook& sync, int fd, const std::function<void(const PartRecord&)>& on_synced,
             std::uint64_t durable);
  ~StepSyncer() { (void)wait(); }
  StepSyncer(const StepSyncer&) = delete;
  StepSyncer& operator=(const StepSyncer&) = delete;

  // Starts a sync of the first n bytes, unless one is under way (false then).
  bool start(std::uint64_t n, PartRecord record);
  // Waits for the sync under way; the errno of the first that failed, 0 when none did.
  int wait();
  int error();
  // Only while no sync is under way.
  std::uint64_t durable();
  void restart_at(std::uint64_t durable);
  // The record the last step sync since the last restart_at handed over, if any. Only while no
  // sync is under way.
  std::optional<PartRecord> stored();

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool busy = false;
    int error = 0;
    std::uint64_t durable = 0;
    std::optional<PartRecord> stored;
  };
  const files::SyncHook& sync_;
  int fd_;
  const std::function<void(const PartRecord&)>& on_synced_;
  std::shared_ptr<State> state_;
};

// One sync of a partial file's data, through the hook when set (0, or the errno).
int sync_data(const files::SyncHook& sync, int fd);

}  // namespace quillfern
