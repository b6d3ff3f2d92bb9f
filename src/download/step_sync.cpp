/*
 * Moves the disk flushes of a growing partial file off the caller's path. start() takes the single
 * busy slot and spawns a task; that task flushes, hands the record on, then publishes its result
 * and frees the slot under the shared mutex. wait() sleeps until the slot is free, after which the
 * length and record can be read.
 */
#include "download/step_sync.h"

#include "base/log.h"
#include "base/task.h"
#include "download/partial_file.h"

namespace quillfern {
namespace {

constexpr std::string_view kTarget = "quillfern_proxy_client_lib::download::downloader";

}  // namespace

int sync_data(const files::SyncHook& sync, int fd) { return files::sync_descriptor(fd, files::SyncDepth::Data, sync); }

StepSyncer::StepSyncer(const files::SyncHook& sync, int fd, const std::function<void(const PartRecord&)>& on_synced,
                       std::uint64_t durable)
    : sync_(sync), fd_(fd), on_synced_(on_synced), state_(std::make_shared<State>()) {
  state_->durable = durable;
}

bool StepSyncer::start(std::uint64_t n, PartRecord record) {
  {
    std::lock_guard lock(state_->mutex);
    // A refused request is dropped, not queued; a later start() with a larger n covers its bytes
    // too.
    if (state_->busy) return false;
    state_->busy = true;
  }
  spawn([state = state_, sync = &sync_, fd = fd_, on_synced = &on_synced_, n, record]() mutable {
    const int err = sync_data(*sync, fd);
    if (err == 0) {
      refresh_record(record, fd);
      record.size = n;
      // A store that throws loses this record, never the download: the next one follows.
      try {
        if (*on_synced) (*on_synced)(record);
      } catch (...) {
        log::error(kTarget, "Failed to store the synced length of a partial file");
      }
    }
    // Taken only after the flush and the hand-over, so error() and durable() don't block behind
    // the disk, and wait() can't return while the callback still runs.
    std::lock_guard lock(state->mutex);
    if (err == 0) {
      state->durable = n;
      state->stored = std::move(record);
    } else {
      // On failure durable and stored keep their earlier values.
      state->error = err;
    }
    state->busy = false;
    state->cv.notify_all();
  });
  return true;
}

int StepSyncer::wait() {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [&] { return !state_->busy; });
  return state_->error;
}

int StepSyncer::error() {
  std::lock_guard lock(state_->mutex);
  return state_->error;
}

std::uint64_t StepSyncer::durable() {
  std::lock_guard lock(state_->mutex);
  return state_->durable;
}

void StepSyncer::restart_at(std::uint64_t durable) {
  std::lock_guard lock(state_->mutex);
  state_->durable = durable;
  state_->stored.reset();
}

std::optional<PartRecord> StepSyncer::stored() {
  std::lock_guard lock(state_->mutex);
  return state_->stored;
}

}  // namespace quillfern
