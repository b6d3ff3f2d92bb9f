// The commands over the processing queue: adding files, the proxy match check, starting and
// pausing processing, and queueing encode-only jobs for upload.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "base/file_io.h"
#include "base/log.h"
#include "base/text.h"
#include "commands/command.h"
#include "events.h"
#include "http/http.h"
#include "lib.h"
#include "pipeline/chosen_folder.h"
#include "pipeline/manager.h"
#include "queue/job.h"
#include "queue/job_batch.h"
#include "upload/lookup.h"
#include "upload/messages.h"
#include "upload/multipart.h"

namespace quillfern::commands {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "quillfern_proxy_client_lib::commands::queue";
constexpr std::string_view kUploadTarget = "quillfern_proxy_client_lib::upload::multipart";

const std::string kNull = "null";

// A path the user gave, resolved and checked: a regular file with its size. Anything else (a
// folder, a FIFO or a device, which would hang the media tools) is no regular file.
struct UsableFile {
  fs::path canonical;
  std::uint64_t size = 0;
};

enum class FileProblem { Missing, NotRegular, NoMetadata };

struct FileCheck {
  std::optional<UsableFile> file;
  FileProblem problem = FileProblem::Missing;
  std::string error;  // the operating system's text for NoMetadata
};

// The verdict on a resolved path from its status: a regular file with its size, or no regular file.
FileCheck by_kind(fs::path canonical, const struct stat& st) {
  FileCheck out;
  if (!S_ISREG(st.st_mode)) {
    out.problem = FileProblem::NotRegular;
    return out;
  }
  out.file = UsableFile{std::move(canonical), static_cast<std::uint64_t>(st.st_size)};
  return out;
}

FileCheck check_file(const std::string& given) {
  FileCheck out;
  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(given), ec);
  if (ec) return out;
  // One stat gives both the kind and the size (a dropped folder of clips makes a thousand).
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0) {
    out.problem = FileProblem::NoMetadata;
    out.error = system_text(errno);
    return out;
  }
  return by_kind(std::move(canonical), st);
}

// The checks of one command's paths. A dropped folder gives many files of the same folder: the
// folder is resolved once, and each file then costs one lstat instead of resolving every part of
// its path again. A path whose last part is a link, or that has no plain last part, is resolved
// whole, so the result is always what check_file gives.
class FileChecks {
 public:
  FileCheck check(const std::string& given) {
    const fs::path path(given);
    const fs::path name = path.filename();
    const fs::path folder = path.parent_path();
    if (name.empty() || name == "." || name == ".." || folder.empty()) return check_file(given);
    auto known = folders_.find(folder.native());
    if (known == folders_.end()) {
      std::error_code ec;
      fs::path canonical = fs::canonical(folder, ec);
      known = folders_.emplace(folder.native(), ec ? std::nullopt : std::optional<fs::path>(std::move(canonical))).first;
    }
    FileCheck out;
    if (!known->second) return out;  // the folder does not resolve, so neither does the file
    fs::path canonical = *known->second / name;
    struct stat st {};
    if (::lstat(canonical.c_str(), &st) != 0) return out;
    if (S_ISLNK(st.st_mode)) return check_file(given);
    return by_kind(std::move(canonical), st);
  }

 private:
  std::unordered_map<std::string, std::optional<fs::path>> folders_;
};

// Direct uploads: a file whose name (before its last ".", lower-cased) ends in "_proxy" is a proxy.
JobType direct_upload_type(const fs::path& canonical) {
  std::string name = canonical.filename().string();
  if (!text::is_valid_utf8(name)) name.clear();
  if (auto dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
  return text::to_lower(name).ends_with("_proxy") ? JobType::Proxy : JobType::HiRes;
}

Result<std::string> add_files_to_queue(Call& call) {
  auto paths = texts_arg(call, "paths");
  if (!paths) return fail(paths.error());
  auto project_id = text_arg(call, "projectId");
  if (!project_id) return fail(project_id.error());
  auto mode_word = text_arg(call, "processingMode");
  if (!mode_word) return fail(mode_word.error());
  auto azure = flag_arg(call, "processWithAzure");
  if (!azure) return fail(azure.error());
  auto output_directory = optional_text_arg(call, "outputDirectory");
  if (!output_directory) return fail(output_directory.error());
  auto after_proxy = optional_flag_arg(call, "uploadSourceAfterProxy");
  if (!after_proxy) return fail(after_proxy.error());

  const ProcessingMode mode = parse_processing_mode(*mode_word);

  {
    auto settings = call.state->settings->lock();
    settings->last_used_project_id = *project_id;
    Status saved = [&] {
      auto store = call.state->db->lock();
      return store->save_settings(*settings);
    }();
    if (!saved) log::warn(kTarget, "Failed to save last used project: {}", saved.error());
  }

  std::optional<fs::path> out_dir;
  if (*output_directory) out_dir = fs::path(**output_directory);
  // The drive the folder is on now, unless one is already remembered for it: the user may pick a
  // folder from earlier choices while its drive is out.
  if (out_dir) note_chosen_folder(*call.state->db, *out_dir, false);

  // The file checks run without a lock; the new jobs are then stored under one hold of the
  // store, in the order of the paths. A file whose metadata cannot be read ends the command
  // there: the jobs before it are stored, as they would have been one by one.
  std::vector<QueueJob> jobs;
  std::optional<std::string> metadata_error;
  FileChecks checks;
  for (const std::string& given : *paths) {
    FileCheck checked = checks.check(given);
    if (!checked.file) {
      if (checked.problem == FileProblem::Missing) {
        log::warn(kTarget, "File does not exist or invalid path: {}", given);
        continue;
      }
      if (checked.problem == FileProblem::NotRegular) {
        log::warn(kTarget, "Path is not a regular file: {}", given);
        continue;
      }
      metadata_error = "Failed to read file metadata: " + checked.error;
      break;
    }
    JobType type = mode == ProcessingMode::DirectUpload ? direct_upload_type(checked.file->canonical) : JobType::Proxy;
    QueueJob job = QueueJob::create(checked.file->canonical, checked.file->size, *project_id, mode, *azure, type,
                                    std::nullopt, out_dir);
    if (mode == ProcessingMode::Normal) {
      job.upload_source_after_proxy = after_proxy->value_or(false);
      log::info(kTarget, "Job {} upload_source_after_proxy set to {}", job.id, job.upload_source_after_proxy);
    }
    jobs.push_back(std::move(job));
  }

  std::size_t stored = 0;
  std::optional<std::string> insert_error;
  if (!jobs.empty()) {
    auto store = call.state->db->lock();
    Status s = insert_jobs(*store, jobs, stored);
    if (!s) insert_error = "Failed to insert job: " + s.error();
  }
  if (insert_error) return fail(*insert_error);
  if (metadata_error) return fail(*metadata_error);

  log::info(kTarget, "Added {} jobs to queue (mode: {}, azure: {})", jobs.size(), log_form(mode), *azure);
  return json::to_text(jobs);
}

Result<std::string> add_hires_file_to_queue(Call& call) {
  auto path = text_arg(call, "path");
  if (!path) return fail(path.error());
  auto project_id = text_arg(call, "projectId");
  if (!project_id) return fail(project_id.error());
  auto matched = optional_text_arg(call, "matchedProxyId");
  if (!matched) return fail(matched.error());
  auto azure = flag_arg(call, "processWithAzure");
  if (!azure) return fail(azure.error());

  FileCheck checked = check_file(*path);
  if (!checked.file) {
    switch (checked.problem) {
      case FileProblem::Missing: return fail("File does not exist or invalid path: " + *path);
      case FileProblem::NotRegular: return fail("Path is not a regular file: " + *path);
      case FileProblem::NoMetadata: return fail("Failed to read file metadata: " + checked.error);
    }
  }
  QueueJob job = QueueJob::create(checked.file->canonical, checked.file->size, *project_id,
                                  ProcessingMode::DirectUpload, *azure, JobType::HiRes, *matched, std::nullopt);
  Status s = [&] {
    auto store = call.state->db->lock();
    return store->insert_job(job);
  }();
  if (!s) return fail("Failed to insert job: " + s.error());
  log::info(kTarget, "Added hi-res job to queue: {} (matched_proxy: {})", job.file_name(), text::debug_option(*matched));
  return json::to_text(job);
}

// ---- Proxy match check ----

ProxyMatchResult no_match() { return ProxyMatchResult{false, std::nullopt, std::nullopt, true}; }

std::vector<MediaItem> media_items(const http::Response& answer) {
  auto text = answer.text();
  if (!text) return {};
  auto list = json::from_text<upload::MediaListResponse>(*text);
  if (!list) return {};
  return std::move(list).value().data;
}

Result<std::string> check_hires_proxy_match(Call& call) {
  auto project_id = text_arg(call, "projectId");
  if (!project_id) return fail(project_id.error());
  auto filename = text_arg(call, "filename");
  if (!filename) return fail(filename.error());

  std::string endpoint;
  std::string api_key;
  {
    auto settings = call.state->settings->lock();
    endpoint = settings->api_endpoint;
    if (settings->api_key.empty()) return fail("Not signed in. Please sign in from Settings.");
    api_key = settings->api_key;
  }

  http::ClientOptions options;
  options.timeout = std::chrono::seconds(30);
  auto client = http::Client::create(options);
  if (!client) return fail(client.error());
  MultipartUploader uploader(endpoint, api_key);

  const std::string base = base_name(*filename);
  log::info(kUploadTarget, "Checking proxy match for '{}', base name: '{}'", *filename, base);
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  // The project id is encoded as one path segment, so no id can reach another route.
  const std::string url = endpoint + "/api/project/" + text::percent_encode_path_segment(*project_id) +
                          "/media?search=" + text::percent_encode_query_value(base);
  log::info(kUploadTarget, "Searching for media at: {}", url);

  auto search = [&](const std::string& token) {
    http::Request request(http::Method::Get, url);
    request.header("Authorization", "Bearer " + token);
    return client->send(request);
  };

  http::Outcome first = search(uploader.current_token());
  if (!first) return fail(first.error());

  if (first->status == 401) {
    auto renewed = uploader.refresh_upload_token();
    if (!renewed) return fail("Authentication expired. Please sign in again.");
    http::Outcome second = search(*renewed);
    if (!second) return fail(second.error());
    if (!second->success()) return json::to_text(no_match());
    return json::to_text(find_proxy_match(media_items(*second), base));
  }
  if (!first->success()) {
    log::warn(kUploadTarget, "Failed to check proxy match: {}", first->status_text());
    return json::to_text(no_match());
  }
  std::vector<MediaItem> items = media_items(*first);
  log::info(kUploadTarget, "Search returned {} media items", items.size());
  for (const MediaItem& item : items) {
    log::info(kUploadTarget, "  - {} (id: {})", text::debug_option(item.filename), text::debug_option(item.id));
  }
  return json::to_text(find_proxy_match(items, base));
}

// ---- Processing control ----

Result<std::string> start_processing(Call& call) {
  log::info(kTarget, "start_processing command called");
  auto manager = call.state->queue_manager->lock();
  manager->start();
  log::info(kTarget, "start_processing command completed");
  return kNull;
}

Result<std::string> pause_processing(Call& call) {
  log::info(kTarget, "pause_processing command called");
  auto manager = call.state->queue_manager->lock();
  manager->pause();
  log::info(kTarget, "pause_processing command completed");
  return kNull;
}

// ---- Uploading processed jobs ----

struct UploadSettings {
  std::string project_id;
  bool process_with_azure = false;
};

void queue_processed_jobs(Call& call, const std::vector<std::string>& ids, const std::optional<UploadSettings>& with) {
  auto store = call.state->db->lock();
  for (const std::string& id : ids) {
    auto found = store->get_job(id);
    if (!found || !*found) continue;
    QueueJob& job = **found;
    if (job.status != JobStatus::Processed) {
      log::warn(kTarget, "Cannot upload job {} - not in Processed status (current: {})", id, log_form(job.status));
      continue;
    }
    job.status = JobStatus::Pending;
    job.processing_mode = ProcessingMode::DirectUpload;
    job.progress = 0.0;
    if (with) {
      job.project_id = with->project_id;
      job.process_with_azure = with->process_with_azure;
    }
    if (Status s = store->update_job(job); !s) {
      log::error(kTarget, "Failed to update job {} for upload: {}", id, s.error());
      continue;
    }
    if (with) {
      log::info(kTarget, "Queued processed job {} for upload (project: {}, azure: {})", id, with->project_id,
                with->process_with_azure);
    } else {
      log::info(kTarget, "Queued processed job {} for upload", id);
    }
  }
  if (with) {
    log::info(kTarget, "Queued {} jobs for upload with project {} and azure={}", ids.size(), with->project_id,
              with->process_with_azure);
  } else {
    log::info(kTarget, "Queued {} jobs for upload", ids.size());
  }
}

Result<std::string> upload_processed_jobs(Call& call) {
  auto ids = texts_arg(call, "jobIds");
  if (!ids) return fail(ids.error());
  queue_processed_jobs(call, *ids, std::nullopt);
  return kNull;
}

Result<std::string> upload_processed_jobs_with_settings(Call& call) {
  auto ids = texts_arg(call, "jobIds");
  if (!ids) return fail(ids.error());
  auto project_id = text_arg(call, "projectId");
  if (!project_id) return fail(project_id.error());
  auto azure = flag_arg(call, "processWithAzure");
  if (!azure) return fail(azure.error());
  queue_processed_jobs(call, *ids, UploadSettings{*project_id, *azure});
  return kNull;
}

}  // namespace

std::vector<Row> queue_commands() {
  return {
      {"add_files_to_queue", add_files_to_queue},
      {"add_hires_file_to_queue", add_hires_file_to_queue},
      {"check_hires_proxy_match", check_hires_proxy_match},
      {"start_processing", start_processing},
      {"pause_processing", pause_processing},
      {"upload_processed_jobs", upload_processed_jobs},
      {"upload_processed_jobs_with_settings", upload_processed_jobs_with_settings},
  };
}

}  // namespace quillfern::commands
