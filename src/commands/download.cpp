// The commands of the download list. Each takes AppState's lock of the download manager first
// and keeps it until it answers, so they run one at a time and never beside a queue pass.
#include <sys/stat.h>

#include "base/log.h"
#include "commands/command.h"
#include "download/manager.h"
#include "lib.h"

namespace quillfern::commands {
namespace {

// Reads the arguments of the download list's calls, hands the work to the shared download manager,
// and turns what comes back into the JSON text or error text that a command answers with. The two
// queueing commands check the destination on disk before they touch the manager. Pause, resume,
// retry and cancel share one template and differ in the manager method and the log line. The table
// at the end ties the command names to these bodies.
constexpr std::string_view kTarget = "quillfern_proxy_client_lib::commands::download";

// Maps a manager's Status to a command's answer: success becomes the JSON text "null", and a
// failure passes its error text on unchanged.
Result<std::string> null_or(Status status) {
  if (!status) return std::move(status).take_error();
  return std::string("null");
}

// The arguments are read in a fixed order, items, projectId, destination, downloadType, and the
// first that fails to read decides the error text; nothing is logged or queued before all four are
// read.
Result<std::string> queue_downloads(Call& call) {
  auto items = record_arg<std::vector<QueueDownloadItem>>(call, "items");
  if (!items) return std::move(items).take_error();
  auto project_id = text_arg(call, "projectId");
  if (!project_id) return std::move(project_id).take_error();
  auto destination = text_arg(call, "destination");
  if (!destination) return std::move(destination).take_error();
  auto download_type = text_arg(call, "downloadType");
  if (!download_type) return std::move(download_type).take_error();
  log::info(kTarget, "Queueing {} {} downloads to {} for project {}", items->size(), *download_type, *destination,
            *project_id);
  struct stat st {};
  // Checked before the lock is taken, so a missing destination is answered without waiting for the
  // manager and leaves the list untouched.
  if (::stat(destination->c_str(), &st) != 0) return fail("Destination directory does not exist: " + *destination);
  auto manager = call.state->download_manager->lock();
  return json::to_text(manager->queue_downloads(*items, *project_id, *destination, *download_type));
}

Result<std::string> queue_shared_downloads(Call& call) {
  auto items = record_arg<std::vector<QueueSharedDownloadItem>>(call, "items");
  if (!items) return std::move(items).take_error();
  auto share_token = text_arg(call, "shareToken");
  if (!share_token) return std::move(share_token).take_error();
  auto destination = text_arg(call, "destination");
  if (!destination) return std::move(destination).take_error();
  auto download_type = text_arg(call, "downloadType");
  if (!download_type) return std::move(download_type).take_error();
  log::info(kTarget, "Queueing {} shared downloads ({}) to {}", items->size(), *download_type, *destination);
  // The struct keyword is needed: the function stat hides the type of the same name.
  struct stat st {};
  if (::stat(destination->c_str(), &st) != 0) return fail("Destination directory does not exist: " + *destination);
  auto manager = call.state->download_manager->lock();
  return json::to_text(manager->queue_shared_downloads(*items, *share_token, *destination, *download_type));
}

Result<std::string> get_download_jobs(Call& call) {
  auto manager = call.state->download_manager->lock();
  auto jobs = manager->get_download_jobs();
  if (!jobs) return std::move(jobs).take_error();
  // The list is turned into text while the guard still lives; it is released after the answer is
  // built.
  return json::to_text(*jobs);
}

Result<std::string> start_downloads(Call& call) {
  auto manager = call.state->download_manager->lock();
  manager->process_download_queue();
  return std::string("null");
}

// pause, resume, retry and cancel: the log line, then the manager's method under its lock.
template <Status (DownloadManager::*Method)(const std::string&)>
Result<std::string> control(Call& call, const char* line) {
  // Method is a template argument, so each row fixes its manager call at compile time. The line
  // arrives as a plain pointer, which fmt cannot check while compiling; it must therefore hold one
  // placeholder that fits the job id.
  auto job_id = text_arg(call, "jobId");
  if (!job_id) return std::move(job_id).take_error();
  log::info(kTarget, fmt::runtime(line), *job_id);
  auto manager = call.state->download_manager->lock();
  return null_or(((*manager).*Method)(*job_id));
}

Result<std::string> clear_completed_downloads(Call& call) {
  log::info(kTarget, "Clearing completed downloads");
  auto manager = call.state->download_manager->lock();
  return null_or(manager->clear_completed_downloads());
}

Result<std::string> clear_pending_downloads(Call& call) {
  log::info(kTarget, "Clearing pending downloads");
  auto manager = call.state->download_manager->lock();
  return null_or(manager->clear_pending_downloads());
}

}  // namespace

// The four job controls are wrapped in lambdas because control takes a log line as well, while a
// Body receives just the Call.
std::vector<Row> download_commands() {
  return {
      {"queue_downloads", queue_downloads},
      {"queue_shared_downloads", queue_shared_downloads},
      {"get_download_jobs", get_download_jobs},
      {"start_downloads", start_downloads},
      {"pause_download", [](Call& c) { return control<&DownloadManager::pause_download>(c, "Pausing download: {}"); }},
      {"resume_download",
       [](Call& c) { return control<&DownloadManager::resume_download>(c, "Resuming download: {}"); }},
      {"retry_download", [](Call& c) { return control<&DownloadManager::retry_download>(c, "Retrying download: {}"); }},
      {"cancel_download",
       [](Call& c) { return control<&DownloadManager::cancel_download>(c, "Cancelling download: {}"); }},
      {"clear_completed_downloads", clear_completed_downloads},
      {"clear_pending_downloads", clear_pending_downloads},
  };
}

}  // namespace quillfern::commands
