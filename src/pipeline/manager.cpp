#include "pipeline/manager.h"


#include "base/log.h"
#include "base/text.h"
#include "pipeline/cache_trim.h"
#include "pipeline/job_events.h"
#include "pipeline/processing.h"

namespace quillfern {
namespace {

constexpr std::chrono::milliseconds kPassInterval{500};

// The shared parts that the loop task holds (its own references; never the manager itself).
struct LoopParts {
  std::shared_ptr<host::EventSink> app;
  SharedDatabase db;
  SharedSettings settings;
  std::shared_ptr<std::atomic<bool>> is_running;
  std::shared_ptr<std::atomic<bool>> is_paused;
  std::shared_ptr<Locked<std::uint64_t>> active_workers;
  std::shared_ptr<Locked<RunningJobs>> running_jobs;
  std::shared_ptr<std::atomic<std::uint64_t>> start_requests;
  Clock* clock;
  JobRunner run_job;
  std::function<void()> before_stop;
};

std::string snapshot_debug_form(const std::set<std::string>& ids) {
  std::string out = "{";
  bool first = true;
  for (const auto& id : ids) {
    if (!first) out += ", ";
    first = false;
    out += text::debug_quote(id);
  }
  return out + "}";
}

void run_job_worker(QueueJob job, PauseSignal pause_signal, const JobRunner& run_job, const SharedDatabase& db,
                    const SharedSettings& settings, std::shared_ptr<Locked<std::uint64_t>> active_workers,
                    std::shared_ptr<Locked<RunningJobs>> running_jobs) {
  const std::string id = job.id;
  try {
    run_job(std::move(job), std::move(pause_signal));
  } catch (const std::exception& e) {
    log::error(kManagerTarget, "Job {} worker stopped by an unexpected error: {}", id, e.what());
  } catch (...) {
    log::error(kManagerTarget, "Job {} worker stopped by an unexpected error", id);
  }
  log::info(kManagerTarget, "Job {} process_job completed, cleaning up", id);
  // Before the worker counts as gone: the loop stops only after the last trim is done.
  try {
    if (db && settings) trim_cache(*db, *settings);
  } catch (const std::exception& e) {
    log::error(kManagerTarget, "Cache trim after job {} stopped by an unexpected error: {}", id, e.what());
  } catch (...) {
    log::error(kManagerTarget, "Cache trim after job {} stopped by an unexpected error", id);
  }
  {
    auto count = active_workers->lock();
    if (*count > 0) --*count;
  }
  running_jobs->lock()->erase(id);
}

// What the last pass that picked nothing saw.
struct IdleState {
  std::uint64_t changes;
  std::set<std::string> running;
};

void queue_loop(LoopParts p) {
  log::info(kManagerTarget, "Queue manager loop started");
  std::optional<IdleState> idle;
  Clock& clock = p.clock ? *p.clock : system_clock();
  auto sleep = [&] { clock.sleep_for(kPassInterval); };
  while (true) {
    if (!p.is_running->load()) {
      log::info(kManagerTarget, "Queue manager stopped");
      return;
    }
    // Every start that happened before this point finds its job stored already, so this pass
    // sees it; a start after it makes the stop rule below look again.
    const std::uint64_t starts_seen = p.start_requests->load();
    if (p.is_paused->load()) {
      sleep();
      continue;
    }
    const std::uint64_t max_jobs = p.settings->lock()->max_concurrent_jobs;
    if (*p.active_workers->lock() >= max_jobs) {
      sleep();
      continue;
    }
    std::set<std::string> running;
    {
      auto map = p.running_jobs->lock();
      for (const auto& [id, signal] : *map) running.insert(id);
    }
    if (!running.empty()) log::info(kManagerTarget, "Active job IDs: {}", snapshot_debug_form(running));

    std::optional<QueueJob> picked;
    {
      auto store = p.db->lock();
      const bool listing = log::enabled(log::Level::Info, kManagerTarget);
      const std::uint64_t changes = store->change_count();
      // The choice depends only on the stored jobs and the running ids. When neither moved since
      // a pass that found nothing, this pass finds nothing too, and the table is not read again
      // (unless the listing is wanted in the log).
      if (!listing && idle && idle->changes == changes && idle->running == running) {
        picked = std::nullopt;
      } else {
        log::info(kManagerTarget, "Looking for next job to process...");
        // One read serves the listing and every step of the choice: the store lock is held
        // throughout, so separate reads could not see anything else.
        auto all = store->get_all_jobs();
        if (all) {
          if (listing) {
            log::info(kManagerTarget, "Total jobs in DB: {}", all->size());
            for (const auto& job : *all)
              log::info(kManagerTarget, "  Job {}: type={}, status={}", job.id, log_form(job.job_type),
                        log_form(job.status));
          }
          picked = pick_next_job(*all, running);
          if (picked) idle.reset();
          else idle = IdleState{changes, running};
        } else {
          log::error(kManagerTarget, "Failed to get all jobs: {}", all.error());
          picked = pick_next_job({}, running);
          idle.reset();
        }
      }
    }

    if (!picked) {
      if (*p.active_workers->lock() != 0) {
        sleep();
        continue;
      }
      log::info(kManagerTarget, "Queue empty and no active workers - stopping queue manager loop");
      if (p.before_stop) p.before_stop();
      p.is_running->store(false);
      // A start that came after this pass began may have seen the flag still set and left its
      // job to us: take it back and pass again, unless that start already runs a new loop.
      if (p.start_requests->load() != starts_seen) {
        bool expected = false;
        if (p.is_running->compare_exchange_strong(expected, true)) continue;
      }
      // Ends here rather than at the top of the pass: a start after the clearing runs a loop of
      // its own, and this one must not pass again beside it.
      log::info(kManagerTarget, "Queue manager stopped");
      return;
    }

    log::info(kManagerTarget, "Picking up job {} with status {}", picked->id, log_form(picked->status));
    ++*p.active_workers->lock();
    auto signal = std::make_shared<Signal>(false);
    (*p.running_jobs->lock())[picked->id] = signal;
    spawn([job = std::move(*picked), signal, run = p.run_job, db = p.db, settings = p.settings,
           workers = p.active_workers, map = p.running_jobs]() mutable {
      run_job_worker(std::move(job), std::move(signal), run, db, settings, std::move(workers), std::move(map));
    });
    sleep();
  }
}

}  // namespace

QueueManager::QueueManager(std::shared_ptr<host::EventSink> app_, std::shared_ptr<Locked<Database>> db_,
                           std::shared_ptr<Locked<AppSettings>> settings_)
    : app(std::move(app_)),
      db(std::move(db_)),
      settings(std::move(settings_)),
      is_running(std::make_shared<std::atomic<bool>>(false)),
      is_paused(std::make_shared<std::atomic<bool>>(false)),
      active_workers(std::make_shared<Locked<std::uint64_t>>(0)),
      running_jobs(std::make_shared<Locked<RunningJobs>>()),
      start_requests(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

void QueueManager::start_loop() {
  start_requests->fetch_add(1);
  if (is_running->exchange(true)) {
    log::info(kManagerTarget, "Queue manager already running, will pick up jobs on next loop iteration");
    return;
  }
  log::info(kManagerTarget, "Queue manager started");
  JobRunner runner = run_job;
  if (!runner) {
    runner = [app = app, db = db, settings = settings](QueueJob job, PauseSignal pause) {
      process_job(std::move(job), app, db, settings, std::move(pause));
    };
  }
  spawn([parts = LoopParts{app, db, settings, is_running, is_paused, active_workers, running_jobs,
                           start_requests, clock, std::move(runner), before_stop}]() mutable {
    queue_loop(std::move(parts));
  });
}

std::vector<std::string> signal_job_pause(RunningJobs& running_jobs) {
  std::vector<std::string> ids;
  for (auto& [id, signal] : running_jobs) {
    log::info(kManagerTarget, "Signaling job {} to pause", id);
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

std::vector<QueueJob> filter_jobs_by_type_and_status(std::vector<QueueJob> jobs, JobType type, JobStatus status) {
  std::vector<QueueJob> out;
  for (auto& job : jobs)
    if (job.job_type == type && job.status == status) out.push_back(std::move(job));
  return out;
}

std::optional<QueueJob> find_not_running(std::vector<QueueJob> jobs, const std::set<std::string>& running) {
  for (auto& job : jobs)
    if (!running.count(job.id)) return std::move(job);
  return std::nullopt;
}

std::optional<QueueJob> pick_next_job(const std::vector<QueueJob>& jobs, const std::set<std::string>& running) {
  auto first_free = [&](auto&& wanted) -> std::optional<QueueJob> {
    for (const auto& job : jobs)
      if (wanted(job) && !running.count(job.id)) return job;
    return std::nullopt;
  };
  if (auto j = first_free([](const QueueJob& x) { return x.status == JobStatus::Encoding; })) return j;
  if (auto j = first_free([](const QueueJob& x) { return x.status == JobStatus::Uploading; })) return j;
  if (auto j = first_free([](const QueueJob& x) {
        return x.job_type == JobType::Proxy && x.status == JobStatus::Pending;
      }))
    return j;

  std::uint64_t pending = 0, uploading = 0;
  for (const auto& job : jobs) {
    if (job.job_type != JobType::Proxy) continue;
    if (job.status == JobStatus::Pending && job.processing_mode != ProcessingMode::ProcessOnly) ++pending;
    if (job.status == JobStatus::Uploading && running.count(job.id)) ++uploading;
  }
  if (pending != 0 || uploading != 0) {
    log::info(kManagerTarget, "Waiting for {} pending and {} active proxy uploads before processing hi-res", pending,
              uploading);
    return std::nullopt;
  }
  log::info(kManagerTarget, "No proxy uploads pending or active, processing hi-res jobs");
  return first_free([](const QueueJob& x) { return x.job_type == JobType::HiRes && x.status == JobStatus::Pending; });
}

}  // namespace quillfern
