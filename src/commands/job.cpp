// The commands over single jobs and the job list: cancel_job, remove_job, retry_job, pause_job,
// resume_job, get_all_jobs, clear_completed_jobs and open_media_in_browser.
#include <string>
#include <vector>

#include "base/log.h"
#include "commands/command.h"
#include "lib.h"
#include "pipeline/manager.h"
#include "queue/job.h"

namespace quillfern::commands {
namespace {

constexpr std::string_view kTarget = "quillfern_proxy_client_lib::commands::job";

template <class T>
Result<std::string> answer(const T& value) {
  return json::to_text(value);
}

Result<std::string> get_all_jobs(Call& call) {
  auto jobs = [&] {
    auto store = call.state->db->lock();
    return store->get_all_jobs();
  }();
  if (!jobs) return fail("Failed to get jobs: " + jobs.error());
  return answer(*jobs);
}

Result<std::string> clear_completed_jobs(Call& call) {
  Status s = [&] {
    auto store = call.state->db->lock();
    return store->delete_finished_jobs();
  }();
  if (!s) return fail("Failed to clear completed jobs: " + s.error());
  return std::string("null");
}

}  // namespace

std::vector<Row> job_commands() {
  return {
      {"get_all_jobs", get_all_jobs},
      {"clear_completed_jobs", clear_completed_jobs},
  };
}

}  // namespace quillfern::commands
