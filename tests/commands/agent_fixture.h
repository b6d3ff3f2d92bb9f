// The agent in this process: a host over a recording backend with its own data folder, set up
// as at start, so a test can store jobs, call commands and look at the rows and events.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "host/recording_backend.h"
#include "lib.h"
#include "pipeline/manager.h"
#include "queue/job.h"
#include "queue/persistence.h"
#include "support/test_support.h"

namespace quillfern::test {

class Agent {
 public:
  Agent() : home_env_("HOME", home_.path().c_str()), data_env_("XDG_DATA_HOME", (home_ / "data").c_str()), t_(host_options()) {
    Status s = t_.host->run_setup();
    if (!s) throw std::runtime_error(s.error());
    state = t_.host->state().try_get<AppState>();
  }

  host::Answer call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    return t_.call(name, std::move(args));
  }

  // A stored job in the given status, with an upload session, an error text and a proxy path.
  QueueJob store(JobStatus status, std::string id = {}) {
    QueueJob job = QueueJob::create("/clips/take.mov", 1000, "proj-1", ProcessingMode::Normal, false, JobType::Proxy,
                                    std::nullopt, std::nullopt);
    if (!id.empty()) job.id = std::move(id);
    job.status = status;
    job.progress = 40.0;
    job.error_message = "earlier failure";
    job.upload_id = "upload-1";
    job.upload_progress = UploadProgress{500, 1000, {1, 2}, 3};
    job.proxy_path = "/cache/take_proxy.mp4";
    auto db = state->db->lock();
    Status s = db->insert_job(job);
    if (!s) throw std::runtime_error(s.error());
    return job;
  }

  std::optional<QueueJob> job(const std::string& id) {
    auto db = state->db->lock();
    auto j = db->get_job(id);
    return j ? *j : std::nullopt;
  }

  // Keeps the queue loop from picking anything (a paused loop only waits), so a command's own
  // writes and events can be checked without the pipeline acting on the jobs it leaves pending.
  void hold_queue() { state->queue_manager->lock()->is_paused->store(true); }

  // A worker's entry in the running-job map, as the queue loop makes it when it picks a job.
  PauseSignal add_running(const std::string& id) {
    auto manager = state->queue_manager->lock();
    auto signal = std::make_shared<Signal>(false);
    (*manager->running_jobs->lock())[id] = signal;
    return signal;
  }

  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(t_.backend->mutex);
    return t_.backend->events;
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(t_.backend->mutex);
    return t_.backend->opened;
  }
  void set_open_error(std::string e) {
    std::lock_guard lock(t_.backend->mutex);
    t_.backend->open_error = std::move(e);
  }

  const TempDir& home() const { return home_; }
  std::shared_ptr<AppState> state;

 private:
  TempDir home_;
  ScopedEnv home_env_;
  ScopedEnv data_env_;
  host::test::TestHost t_;
};

}  // namespace quillfern::test
