// The commands over single jobs and the job list: cancel_job, remove_job, retry_job, pause_job,
// resume_job, get_all_jobs, clear_completed_jobs and open_media_in_browser.
#include "commands/job.h"

#include <string>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "commands/command.h"
#include "host/host.h"
#include "http/url_parts.h"
#include "lib.h"
#include "pipeline/manager.h"
#include "queue/job.h"
#include "upload/multipart.h"

namespace quillfern::commands {
namespace {

constexpr std::string_view kTarget = "quillfern_proxy_client_lib::commands::job";
const std::string kNull = "null";
constexpr std::string_view kStillRunning = "Cannot cancel job while it is still being processed";

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
}

// The first job with this id among all jobs (newest first), or the command's error text.
Result<QueueJob> find_job(Database& store, const std::string& id) {
  auto jobs = store.get_all_jobs();
  if (!jobs) return fail("Failed to get jobs: " + jobs.error());
  for (QueueJob& job : *jobs) {
    if (job.id == id) return std::move(job);
  }
  return fail("Job not found: " + id);
}

Result<std::string> cancel_job(Call& call) {
  auto id = text_arg(call, "jobId");
  if (!id) return fail(id.error());
  // The stored row can say pending while its worker still runs (a pause then a start while the
  // upload finishes its media record): the worker's own end decides such a job. A worker picked
  // after this look finds the row cancelled at its first write and stops there.
  if (call.state->queue_manager->lock()->pause_signal_of(*id)) {
    log::warn(kTarget, "Cannot cancel job {}: its worker is still running", *id);
    return fail(std::string(kStillRunning));
  }
  auto store = call.state->db->lock();
  auto job = find_job(*store, *id);
  if (!job) return fail(job.error());
  if (job->status != JobStatus::Pending) {
    log::warn(kTarget, "Cannot cancel job {} in status {}", *id, log_form(job->status));
    return fail(std::string("Cannot cancel job in status ") + std::string(log_form(job->status)));
  }
  job->status = JobStatus::Cancelled;
  if (Status s = store->update_job(*job); !s) return fail("Failed to update job: " + s.error());
  log::info(kTarget, "Cancelled job: {}", *id);
  return kNull;
}

Result<std::string> remove_job(Call& call) {
  auto id = text_arg(call, "jobId");
  if (!id) return fail(id.error());
  auto store = call.state->db->lock();
  // Only the status decides, so only the status is read, by key: the screens clear a queue with
  // one call per job, and a read of every job per call made clearing a long history take minutes.
  auto status = store->job_status(*id);
  if (!status) return fail("Failed to get jobs: " + status.error());
  if (!*status) return fail("Job not found: " + *id);
  if (**status == JobStatus::Encoding || **status == JobStatus::Uploading) {
    return fail("Cannot remove job while it's " + std::string(text_form(**status)) + ". Cancel it first.");
  }
  if (Status s = store->delete_job(*id); !s) return fail("Failed to remove job: " + s.error());
  log::info(kTarget, "Removed job: {}", *id);
  return kNull;
}

Result<std::string> retry_job(Call& call) {
  auto id = text_arg(call, "jobId");
  if (!id) return fail(id.error());
  auto store = call.state->db->lock();
  auto job = find_job(*store, *id);
  if (!job) return fail(job.error());
  if (job->status != JobStatus::Failed) {
    log::warn(kTarget, "Cannot retry job {} in status {}", *id, log_form(job->status));
    return fail(std::string("Cannot retry job in status ") + std::string(log_form(job->status)));
  }
  job->status = JobStatus::Pending;
  job->progress = 0.0;
  job->error_message.reset();
  // A session that the service completed holds the whole file: the retry only makes (or finds)
  // its media record. Any other session starts again.
  const bool keep_session = upload_session_completed(*job);
  if (!keep_session) {
    job->upload_id.reset();
    job->upload_progress.reset();
  }
  if (Status s = store->update_job(*job); !s) return fail("Failed to update job: " + s.error());
  if (keep_session) log::info(kTarget, "Retrying job: {} (kept its completed upload session)", *id);
  else log::info(kTarget, "Retrying job: {} (cleared upload session)", *id);
  return kNull;
}

Result<std::string> pause_job(Call& call) {
  auto id = text_arg(call, "jobId");
  if (!id) return fail(id.error());
  auto manager = call.state->queue_manager->lock();
  manager->pause_job(*id);
  return kNull;
}

Result<std::string> resume_job(Call& call) {
  auto id = text_arg(call, "jobId");
  if (!id) return fail(id.error());
  // A paused job whose upload is still stopping has a worker: its signal is cleared with the
  // store write, under the store lock, so the worker's end sees either both or neither.
  PauseSignal worker = call.state->queue_manager->lock()->pause_signal_of(*id);
  {
    auto store = call.state->db->lock();
    auto found = store->get_job(*id);
    if (!found) return fail("Failed to get job: " + found.error());
    if (!*found) return fail("Job not found: " + *id);
    QueueJob& job = **found;
    if (job.status != JobStatus::Paused) {
      return fail(std::string("Cannot resume job in status ") + std::string(log_form(job.status)));
    }
    job.status = JobStatus::Pending;
    job.progress = 0.0;
    if (Status s = store->update_job(job); !s) return fail("Failed to update job: " + s.error());
    if (worker) worker->set(false);
    log::info(kTarget, "Resumed job: {}", *id);
  }
  auto manager = call.state->queue_manager->lock();
  manager->ensure_running();
  return kNull;
}

Result<std::string> get_all_jobs(Call& call) {
  auto jobs = [&] {
    auto store = call.state->db->lock();
    return store->get_all_jobs();
  }();
  if (!jobs) return fail("Failed to get jobs: " + jobs.error());
  return json::to_text(*jobs);
}

Result<std::string> clear_completed_jobs(Call& call) {
  Status s = [&] {
    auto store = call.state->db->lock();
    return store->delete_finished_jobs();
  }();
  if (!s) return fail("Failed to clear completed jobs: " + s.error());
  return kNull;
}

Result<std::string> open_media_in_browser(Call& call) {
  auto project_id = text_arg(call, "projectId");
  if (!project_id) return fail(project_id.error());
  auto media_id = text_arg(call, "mediaId");
  if (!media_id) return fail(media_id.error());
  std::string endpoint = [&] {
    auto settings = call.state->settings->lock();
    return settings->api_endpoint;
  }();
  auto url = media_page_url(endpoint, *project_id, *media_id);
  if (!url) return fail("Failed to open URL: " + url.error());
  log::info(kTarget, "Opening media URL: {}", *url);
  if (Status s = call.app->open_url(*url); !s) return fail("Failed to open URL: " + s.error());
  return kNull;
}

}  // namespace

std::string web_app_url(std::string_view api_url) {
  std::string url(api_url);
  if (url.find("localhost:8080") != std::string::npos) {
    replace_all(url, ":8080", ":3000");
    replace_all(url, "/api", "");
    return url;
  }
  if (url.find("://api.") != std::string::npos) {
    replace_all(url, "://api.", "://app.");
    return url;
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

Result<std::string> media_page_url(std::string_view api_url, std::string_view project_id, std::string_view media_id) {
  std::string url = web_app_url(api_url) + "/projects/" + text::percent_encode_path_segment(project_id) + "/media/" +
                    text::percent_encode_path_segment(media_id);
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return fail("invalid URL");
  }
  // The text itself must name the scheme and a host: a lenient parser would read "https:/x" as
  // the host "x".
  std::string_view rest = url;
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    return fail("invalid URL");
  }
  if (rest.empty() || rest.front() == '/') return fail("invalid URL");
  auto parts = http::detail::parse_url(url);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty()) return fail("invalid URL");
  return url;
}

std::vector<Row> job_commands() {
  return {
      {"retry_job", retry_job},
      {"pause_job", pause_job},
      {"cancel_job", cancel_job},
      {"remove_job", remove_job},
      {"resume_job", resume_job},
      {"get_all_jobs", get_all_jobs},
      {"clear_completed_jobs", clear_completed_jobs},
      {"open_media_in_browser", open_media_in_browser},
  };
}

}  // namespace quillfern::commands
