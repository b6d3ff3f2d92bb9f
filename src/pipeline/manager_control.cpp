// The queue manager's command-side operations: what start_processing, pause_processing, pause_job
// and resume_job do under AppState's lock of the manager. Lock order: running_jobs (released
// before anything else is taken), then the store.
#include <string>
#include <utility>

#include "base/log.h"
#include "events.h"
#include "pipeline/manager.h"

namespace quillfern {
namespace {

constexpr std::string_view kTarget = "quillfern_proxy_client_lib::queue::manager";

// Sent while the store lock is held, so the page sees the statuses in the order they were stored.
void emit_status(host::EventSink& app, const std::string& id, JobStatus status) {
  // The event is best effort: when the payload cannot be turned into text nothing is sent, and the
  // status already stored stands.
  auto payload = json::to_text(JobStatusPayload{id, status, std::nullopt, std::nullopt, std::nullopt});
  if (payload) app.emit(kJobStatusEvent, std::move(payload).value());
}

}  // namespace

// Signals are cleared before the store is searched for paused rows. In the other order, a worker
// could read its signal as still set after the search and store a pause that this start never
// takes back.
void QueueManager::start() {
  log::info(kTarget, "QueueManager::start() called - is_paused={}, is_running={}", is_paused->load(),
            is_running->load());
  is_paused->store(false);
  {
    auto jobs = running_jobs->lock();
    for (auto& [id, signal] : *jobs) {
      log::info(kTarget, "Clearing pause flag for job {}", id);
      signal->set(false);
    }
  }
  {
    auto store = db->lock();
    // A failed listing resets nothing; the store has logged it.
    if (auto all = store->get_all_jobs()) {
      for (QueueJob& job : filter_jobs_by_status(std::move(all).value(), JobStatus::Paused)) {
        job.status = JobStatus::Pending;
        // Only the shown percentage is reset. A job paused at 60 goes back to pending at 0 with
        // its upload_id and upload_progress untouched, so the upload can go on from its finished
        // parts.
        job.progress = 0.0;
        if (Status s = store->update_job(job); !s) {
          log::error(kTarget, "Failed to resume job {}: {}", job.id, s.error());
          // This job stays paused in the store and no event is sent; the remaining jobs are still
          // tried.
          continue;
        }
        log::info(kTarget, "Resumed paused job: {}", job.id);
        emit_status(*app, job.id, JobStatus::Pending);
      }
    }
  }
  // Comes last, with both locks released, so a pass begun by this call finds the rows already
  // pending.
  start_loop();
}

void QueueManager::pause() {
  log::info(kTarget, "Pausing queue manager...");
  is_paused->store(true);
  std::vector<std::string> ids;
  {
    auto jobs = running_jobs->lock();
    // The ids are copied out so that the map can be unlocked before the store is locked.
    ids = signal_job_pause(*jobs);
  }
  for (const std::string& id : ids) {
    // Locked anew for each job, which lets workers write their own rows in between. The status is
    // therefore read afresh here: a job that completed since the signal matches neither branch and
    // keeps its row.
    auto store = db->lock();
    auto found = store->get_job(id);
    if (!found || !*found) continue;
    QueueJob& job = **found;
    if (job.status == JobStatus::Uploading) {
      job.status = JobStatus::Paused;
      if (Status s = store->update_job(job); !s) {
        log::error(kTarget, "Failed to update job {} status to paused: {}", id, s.error());
        continue;
      }
      log::info(kTarget, "Upload job {} paused immediately", id);
      emit_status(*app, id, JobStatus::Paused);
    } else if (job.status == JobStatus::Encoding) {
      // The row is left encoding. A worker that goes on to the upload reads the signal in
      // pause_check_and_upload and stores the pause itself.
      log::info(kTarget, "Job {} is encoding - will pause after encoding completes", id);
    }
  }
}

void QueueManager::pause_job(std::string_view job_id) {
  bool found = false;
  {
    auto jobs = running_jobs->lock();
    // The map's default comparison only looks up std::string keys, hence the temporary.
    auto it = jobs->find(std::string(job_id));
    if (it != jobs->end()) {
      found = true;
      log::info(kTarget, "Setting pause flag for individual job {}", job_id);
      it->second->set(true);
    }
  }
  if (!found) {
    log::warn(kTarget, "Job {} not found in active jobs (may not be running)", job_id);
    return;
  }
  auto store = db->lock();
  auto read = store->get_job(job_id);
  // The order of the tests matters, as each makes the next dereference valid. For an encoding job
  // this returns with the signal still set for its worker.
  if (!read || !*read || (**read).status != JobStatus::Uploading) return;
  QueueJob& job = **read;
  job.status = JobStatus::Paused;
  if (Status s = store->update_job(job); !s) {
    log::error(kTarget, "Failed to update job {} to paused: {}", job_id, s.error());
    return;
  }
  emit_status(*app, job.id, JobStatus::Paused);
}

PauseSignal QueueManager::pause_signal_of(std::string_view job_id) {
  auto jobs = running_jobs->lock();
  auto it = jobs->find(std::string(job_id));
  // The returned pointer shares ownership, so the signal outlives the removal of its map entry.
  return it == jobs->end() ? nullptr : it->second;
}

void QueueManager::ensure_running() {
  log::info(kTarget, "QueueManager::ensure_running() called - is_running={}", is_running->load());
  // Unlike start(), this leaves the paused flag, the signals and the paused rows as they are.
  start_loop();
}

}  // namespace quillfern
