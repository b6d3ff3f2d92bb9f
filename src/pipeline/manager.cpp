#include "pipeline/manager.h"

namespace quillfern {

QueueManager::QueueManager(std::shared_ptr<host::EventSink> app_, std::shared_ptr<Locked<Database>> db_,
                           std::shared_ptr<Locked<AppSettings>> settings_)
    : app(std::move(app_)),
      db(std::move(db_)),
      settings(std::move(settings_)),
      is_running(std::make_shared<std::atomic<bool>>(false)),
      is_paused(std::make_shared<std::atomic<bool>>(false)),
      active_workers(std::make_shared<Locked<std::uint64_t>>(0)),
      running_jobs(std::make_shared<Locked<RunningJobs>>()) {}

void QueueManager::start_loop() {}

std::vector<std::string> signal_job_pause(RunningJobs& running_jobs) {
  std::vector<std::string> ids;
  for (auto& [id, signal] : running_jobs) {
    signal->set(true);
    ids.push_back(id);
  }
  return ids;
}

std::vector<QueueJob> filter_jobs_by_status(std::vector<QueueJob> jobs, JobStatus status) {
  std::vector<QueueJob> out;
  for (auto& job : jobs)
    if (job.status == status) out.push_back(std::move(job));
  return out;
}

}  // namespace quillfern
