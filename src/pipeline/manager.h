// The queue manager: the queue loop (a pass every 500 ms that picks at most one stored job),
// one worker per running job, the two flags the queue commands switch, and one pause signal
// per running job. Commands take AppState's lock of the manager; the loop and the workers hold
// clones of the shared members and never take that lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/task.h"
#include "host/event_sink.h"
#include "queue/job.h"
#include "queue/persistence.h"
#include "settings.h"

namespace quillfern {

// Set by the pause commands, read by the worker before the upload and by the uploader between
// parts; a new one is made at every pick.
using PauseSignal = std::shared_ptr<Signal>;
using RunningJobs = std::map<std::string, PauseSignal>;

// What a worker does with its job; process_job unless a test puts something else in.
using JobRunner = std::function<void(QueueJob job, PauseSignal pause_signal)>;

class QueueManager {
 public:
  // QueueManager::new: both flags false, no workers, an empty map. Starts nothing.
  QueueManager(std::shared_ptr<host::EventSink> app, std::shared_ptr<Locked<Database>> db,
               std::shared_ptr<Locked<AppSettings>> settings);

  // Starts the queue loop unless one is alive (or about to be started). Never waits. A start
  // that meets a loop which is just deciding to stop is not lost: that loop takes another pass.
  void start_loop();

  // The command side; each is called with AppState's lock of the manager held.
  // Clears the paused state and every running job's pause signal, sets every paused job in the
  // store back to pending (with "job-status"), then starts the loop.
  void start();
  // Pauses the queue and signals every running job; a running job that is uploading is written
  // paused at once (with "job-status"), an encoding one is left to its worker.
  void pause();
  // Signals one running job; an uploading one is written paused at once (with "job-status"). A
  // job without a worker is only logged.
  void pause_job(std::string_view job_id);
  // Starts the loop unless it runs.
  void ensure_running();
  // The pause signal of the job's worker, or null when the job has none.
  PauseSignal pause_signal_of(std::string_view job_id);

  // Fields in the record's order; shared with the loop and the workers.
  std::shared_ptr<host::EventSink> app;
  std::shared_ptr<Locked<Database>> db;
  std::shared_ptr<Locked<AppSettings>> settings;
  std::shared_ptr<std::atomic<bool>> is_running;
  std::shared_ptr<std::atomic<bool>> is_paused;
  std::shared_ptr<Locked<std::uint64_t>> active_workers;
  std::shared_ptr<Locked<RunningJobs>> running_jobs;

  // Counts the calls of start_loop; a loop about to stop takes one more pass when it moved.
  std::shared_ptr<std::atomic<std::uint64_t>> start_requests;

  // Test seams, read when a loop starts: the clock that sleeps between passes (null: the real
  // one), the worker's body, and a call made after a pass has decided to stop and before
  // is_running is cleared.
  Clock* clock = nullptr;
  JobRunner run_job;
  std::function<void()> before_stop;
};

// Under the running_jobs lock: logs "Signaling job {} to pause", sets each signal, returns the
// ids in the map's order.
std::vector<std::string> signal_job_pause(RunningJobs& running_jobs);

std::vector<QueueJob> filter_jobs_by_status(std::vector<QueueJob> jobs, JobStatus status);
std::vector<QueueJob> filter_jobs_by_type_and_status(std::vector<QueueJob> jobs, JobType type, JobStatus status);
// The first job (in list order) whose id is not in the running-id snapshot.
std::optional<QueueJob> find_not_running(std::vector<QueueJob> jobs, const std::set<std::string>& running);

// The choice of one pass over the job list (newest first): jobs left encoding, then uploading,
// without a worker; then pending proxy jobs; then pending full-resolution jobs once no proxy
// job of an uploading mode is pending and no proxy upload runs. Logs the gate's decision.
std::optional<QueueJob> pick_next_job(const std::vector<QueueJob>& jobs, const std::set<std::string>& running);

}  // namespace quillfern
