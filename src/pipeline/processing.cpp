#include "pipeline/processing.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/file_io.h"
#include "base/log.h"
#include "base/text.h"
#include "events.h"
#include "ffmpeg/encoder.h"
#include "json/json.h"
#include "metadata.h"
#include "pipeline/cache_trim.h"
#include "pipeline/chosen_folder.h"
#include "pipeline/duplicate_check.h"
#include "pipeline/proxy_copy.h"

namespace quillfern {
namespace {

using log::Level;

constexpr std::chrono::seconds kSearchTimeout{30};


bool says_sign_in_expired(const std::string& text) {
  return text.find("Authentication expired") != std::string::npos || text.find("sign in") != std::string::npos;
}

// Only a proxy that is certainly not there any more: any other trouble reaching it is the
// upload's to report.
bool proxy_is_gone(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found;
}

std::optional<std::uint64_t> size_of(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

// A proxy whose size is not the one it was made with was cut short (a power cut takes what was
// not on the disk yet) or changed since: uploading it would make a damaged object. The size
// when no size was stored, or the file cannot be looked at, is the upload's to judge.
std::optional<std::uint64_t> proxy_size_differs(const std::filesystem::path& path,
                                                const std::optional<std::uint64_t>& made) {
  if (!made) return std::nullopt;
  auto size = size_of(path);
  if (!size || *size == *made) return std::nullopt;
  return size;
}

// Makes the cache folder ready for an encode. The default folder is the agent's own, made with
// its parents; a folder the user chose is never made (see chosen_folder.h).
Status prepare_cache_folder(Locked<Database>& db, const std::filesystem::path& folder) {
  if (folder.empty()) return {};  // the working folder
  if (folder.lexically_normal() == AppSettings::defaults().cache_directory.lexically_normal()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(ec.message());
    return {};
  }
  return check_chosen_folder(db, folder, "The cache folder");
}

class JobRun {
 public:
  JobRun(QueueJob job, std::shared_ptr<host::EventSink> app, SharedDatabase db, SharedSettings settings,
         PauseSignal pause, const UploadTuning& tuning)
      : job_(std::move(job)),
        app_(std::move(app)),
        db_(std::move(db)),
        settings_(std::move(settings)),
        pause_(std::move(pause)),
        tuning_(tuning) {}

  void run();
  // Records a failure that escaped the stages (nothing below throws on purpose).
  void fail_unexpectedly(const std::string& what);

 private:
  // Road stages; each returns false when the job ended.
  bool duplicate_check();
  void metadata_step();
  bool encode();
  // False when the job ended: the copy is an encode-only job's product.
  bool local_copy();
  void finish_process_only();
  void pause_check_and_upload();
  // Stores the job complete, with its follow-up full-resolution job when it asks for one.
  void write_complete();
  std::optional<QueueJob> follow_up_job() const;

  // The status write: false (and nothing written) when the stored row was cancelled or removed
  // by a command meanwhile, so the worker leaves it as the command stored it.
  bool write_status();
  // `durable`: the write records a step of the service (see Database::update_job_durably).
  bool write_status(Database& store, bool durable = false);
  // Stores a stopped upload as paused, unless the pause was taken back while the upload was
  // stopping: the job then stays pending, and the queue takes it up again from its finished parts.
  void write_paused();
  // True when the stored row is gone or cancelled. A failed read is no reason to stop.
  bool withdrawn(Database& db);
  // Stores the upload's session id and finished parts into the stored row, without an event.
  void store_upload_state(const QueueJob& job);
  // True when another stored job has this media record as its own. A failed read says yes: a
  // record that cannot be shown to be free is not taken.
  bool held_by_another_job(const std::string& media_id);
  // Records the encoder's output path as the cache's own before the encode writes it: true when
  // it is (nothing is at the path, or only an earlier file of the encoder's). A file at the path
  // that the encoder did not record is left unrecorded, so the trim never takes it.
  bool claim_cache_file(const std::filesystem::path& output);
  // Records what the encode left at the claimed path (a proxy, or what a failed encode did not
  // remove), so the trim can tell it is still the encoder's; a path left empty is forgotten.
  void record_cache_file(const std::filesystem::path& output);
  // Opens the source before it is encoded, so that a file the agent cannot read fails with the
  // system's reason instead of the encoder's. False when the job ended.
  bool source_readable();

  QueueJob job_;
  std::shared_ptr<host::EventSink> app_;
  SharedDatabase db_;
  SharedSettings settings_;
  PauseSignal pause_;
  UploadTuning tuning_;
  std::string name_ = job_.file_name();
  std::atomic<bool> withdrawn_{false};
};

bool JobRun::withdrawn(Database& db) {
  auto row = db.get_job(job_.id);
  if (!row) return false;
  return !*row || (*row)->status == JobStatus::Cancelled;
}

bool JobRun::write_status() {
  auto store = db_->lock();
  return write_status(*store);
}

bool JobRun::write_status(Database& store, bool durable) {
  if (withdrawn(store)) {
    log::info(kManagerTarget, "Job {} was cancelled or removed while it ran; its worker stops", job_.id);
    withdrawn_ = true;
    return false;
  }
  if (!durable) {
    update_job_and_emit(*app_, store, job_);
    return true;
  }
  if (auto written = store.update_job_durably(job_); !written)
    log::error(kManagerTarget, "Failed to update job in database: {}", written.error());
  emit_job_status(*app_, job_);
  return true;
}

void JobRun::write_paused() {
  auto store = db_->lock();
  // The signal holds the last word of the commands: the pause commands set it, start_processing
  // and resume_job clear it (and store the job pending). The stored row cannot tell: a pause_job
  // that finds the row pending (a start came between) only sets the signal. The signal is read
  // under the store lock; resume_job clears it under the same lock.
  if (!pause_->get()) {
    log::info(kManagerTarget, "Job {} was resumed while it paused; it stays pending", job_.id);
    auto row = store->get_job(job_.id);
    if (row && *row && (*row)->status == JobStatus::Pending) return;
    job_.status = JobStatus::Pending;
    job_.progress = 0.0;
    write_status(*store);
    return;
  }
  job_.status = JobStatus::Paused;
  write_status(*store);
}

void JobRun::store_upload_state(const QueueJob& job) {
  auto store = db_->lock();
  auto row = store->get_job(job.id);
  if (!row) {
    log::error(kManagerTarget, "Failed to update job in database: {}", row.error());
    return;
  }
  if (!*row || (*row)->status == JobStatus::Cancelled) {
    withdrawn_ = true;  // the uploader stops at its next pause check
    return;
  }
  // Only the upload's own fields change; whatever a command stored meanwhile stays.
  QueueJob stored = std::move(**row);
  stored.upload_id = job.upload_id;
  stored.upload_progress = job.upload_progress;
  // The session id, a part the service took, its completion: on the disk before the next request.
  if (auto written = store->update_job_durably(stored); !written)
    log::error(kManagerTarget, "Failed to update job in database: {}", written.error());
}

bool JobRun::held_by_another_job(const std::string& media_id) {
  auto store = db_->lock();
  auto jobs = store->get_all_jobs();
  if (!jobs) {
    log::error(kManagerTarget, "Failed to read jobs: {}", jobs.error());
    return true;
  }
  for (const QueueJob& other : *jobs)
    if (other.id != job_.id && other.media_id == media_id) return true;
  return false;
}

bool JobRun::claim_cache_file(const std::filesystem::path& output) {
  auto store = db_->lock();
  auto known = store->get_cache_file(output);
  if (!known) {
    log::error(kManagerTarget, "Failed to read the cache's records: {}", known.error());
    return false;
  }
  std::error_code ec;
  if (!*known && std::filesystem::symlink_status(output, ec).type() != std::filesystem::file_type::not_found) {
    log::warn(kManagerTarget, "{} is not in the cache's records; the proxy encoded there is left out of the cache trim",
              shown(output));
    return false;
  }
  if (auto claimed = store->claim_cache_file(output); !claimed) {
    log::error(kManagerTarget, "Failed to record cache file {}: {}", shown(output), claimed.error());
    return false;
  }
  return true;
}

void JobRun::record_cache_file(const std::filesystem::path& output) {
  std::error_code ec;
  const bool left_nothing = std::filesystem::symlink_status(output, ec).type() == std::filesystem::file_type::not_found;
  std::optional<CacheFile> made;
  if (!left_nothing) {
    auto described = describe_cache_file(output);
    if (!described) {
      // The claim stays: the file is the encoder's, only its trim waits for a record.
      log::warn(kManagerTarget, "Failed to record cache file {}: {}", shown(output), described.error());
      return;
    }
    made = std::move(described).value();
  }
  auto store = db_->lock();
  const Status written = made ? store->record_cache_file(*made) : store->forget_cache_file(output);
  if (!written) log::error(kManagerTarget, "Failed to record cache file {}: {}", shown(output), written.error());
}

bool JobRun::source_readable() {
  const int fd = ::open(job_.source_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  const std::string reason = system_text(errno);
  const std::string text =
      fmt::format("Cannot read the source file {}: {}", text::lossy_utf8(job_.source_path.native()), reason);
  mirrored(*app_, Level::Error, "encoding", "Encoding failed for {}: {}", name_, text);
  job_.status = JobStatus::Failed;
  job_.error_message = text;
  write_status();
  return false;
}

void JobRun::fail_unexpectedly(const std::string& what) {
  log::error(kManagerTarget, "Job {} failed unexpectedly: {}", job_.id, what);
  job_.status = JobStatus::Failed;
  job_.error_message = what;
  write_status();
}

void JobRun::run() {
  mirrored(*app_, Level::Info, "queue", "Processing job: {} ({}) - mode={}", name_, job_.id,
           log_form(job_.processing_mode));

  const bool direct = job_.processing_mode == ProcessingMode::DirectUpload || job_.job_type == JobType::HiRes;
  if (direct) {
    const char* label = job_.job_type == JobType::HiRes ? "HiRes" : "DirectUpload";
    mirrored(*app_, Level::Info, "queue", "{}: uploading {} directly (no encoding)", label, name_);
    if (!job_.proxy_path) job_.proxy_path = job_.source_path;
    if (job_.job_type == JobType::HiRes) job_.process_with_azure = false;
    metadata_step();
    pause_check_and_upload();
    return;
  }
  if (job_.proxy_path && proxy_is_gone(*job_.proxy_path)) {
    // The cache was cleaned (or the file removed) since the encode: the upload could never
    // succeed. The proxy is made again, and a session begun for the old file is not resumed
    // with the new one's bytes.
    log::warn(kManagerTarget, "Proxy of job {} is gone ({}); encoding again from the source", job_.id,
              text::lossy_utf8(job_.proxy_path->native()));
    job_.proxy_path.reset();
    job_.proxy_file_size.reset();
    job_.upload_id.reset();
    job_.upload_progress.reset();
  } else if (job_.proxy_path) {
    if (auto size = proxy_size_differs(*job_.proxy_path, job_.proxy_file_size)) {
      log::warn(kManagerTarget, "Proxy of job {} is {} bytes, not the {} it was made with ({}); encoding again from the source",
                job_.id, *size, *job_.proxy_file_size, text::lossy_utf8(job_.proxy_path->native()));
      job_.proxy_path.reset();
      job_.proxy_file_size.reset();
      job_.upload_id.reset();
      job_.upload_progress.reset();
    }
  }
  if (job_.proxy_path) {
    log::info(kManagerTarget, "Encoding already complete for job: {}, skipping to upload", job_.id);
    if (job_.processing_mode == ProcessingMode::ProcessOnly) {
      // A copy that failed before is made again from the cached proxy; one made before stays.
      if (!local_copy()) return;
      return finish_process_only();
    }
    return pause_check_and_upload();
  }
  if (job_.processing_mode == ProcessingMode::Normal && !duplicate_check()) return;
  if (!source_readable()) return;
  metadata_step();
  if (!encode()) return;
  if (!local_copy()) return;
  if (job_.processing_mode == ProcessingMode::ProcessOnly) return finish_process_only();
  pause_check_and_upload();
}

bool JobRun::duplicate_check() {
  std::string endpoint, key;
  {
    auto s = settings_->lock();
    endpoint = s->api_endpoint;
    key = s->api_key;
  }
  if (endpoint.empty() || key.empty()) return true;

  DuplicateAnswer answer;
  http::ClientOptions options;
  options.timeout = kSearchTimeout;
  auto client = http::Client::create(std::move(options));
  if (!client) {
    answer = {DuplicateAnswer::Kind::Error, "Failed to create HTTP client: " + client.error()};
  } else {
    MultipartUploader uploader(endpoint, key, tuning_);
    auto on_token = on_token_refreshed(settings_, db_, TokenOrigin::DuplicateCheck);
    answer = check_duplicate(*client, uploader, endpoint, job_.project_id, proxy_file_name(name_), on_token);
  }

  switch (answer.kind) {
    case DuplicateAnswer::Kind::None:
      log::info(kManagerTarget, "No duplicate found, proceeding with encoding");
      return true;
    case DuplicateAnswer::Kind::Found:
      log::error(kManagerTarget, "Duplicate file found: '{}'. Skipping job.", answer.text);
      job_.status = JobStatus::Failed;
      job_.error_message =
          fmt::format("File already exists on Quillfern: '{}'. Skipping to avoid duplicate.", answer.text);
      write_status();
      return false;
    case DuplicateAnswer::Kind::Error:
      if (says_sign_in_expired(answer.text)) {
        log::error(kManagerTarget, "Authentication failed: {}", answer.text);
        job_.status = JobStatus::Failed;
        job_.error_message = answer.text;
        app_->emit(kAuthExpiredEvent, "null");
        write_status();
        return false;
      }
      log::warn(kManagerTarget, "Failed to check for duplicates: {}. Proceeding anyway.", answer.text);
      return true;
  }
  return true;
}

void JobRun::metadata_step() {
  mirrored(*app_, Level::Info, "metadata", "Extracting metadata from: {}",
           text::lossy_utf8(job_.source_path.native()));
  auto metadata = extract_metadata(job_.source_path);
  if (metadata) {
    mirrored(*app_, Level::Info, "metadata", "Metadata extracted successfully");
    job_.source_metadata = std::move(metadata).value();
  } else {
    mirrored(*app_, Level::Warn, "metadata", "Failed to extract metadata: {}", metadata.error());
  }
}

bool JobRun::encode() {
  job_.status = JobStatus::Encoding;
  job_.progress = 0.0;
  if (!write_status()) return false;

  // The settings are copied out first: the probe runs ffmpeg up to twice, and nobody else should
  // wait for the settings meanwhile.
  bool auto_detect = false;
  HardwareEncoder chosen = HardwareEncoder::None;
  std::filesystem::path cache_directory;
  {
    auto s = settings_->lock();
    auto_detect = s->auto_detect_hardware;
    chosen = s->hardware_encoder;
    cache_directory = s->cache_directory;
  }
  if (auto_detect) chosen = detect_hardware_encoder();
  job_.hardware_encoder = chosen;

  if (auto ready = prepare_cache_folder(*db_, cache_directory); !ready) {
    mirrored(*app_, Level::Error, "encoding", "Encoding failed for {}: {}", name_, ready.error());
    job_.status = JobStatus::Failed;
    job_.error_message = "Encoding failed: " + ready.error();
    write_status();
    return false;
  }

  mirrored(*app_, Level::Info, "encoding", "Starting proxy encoding: {} (encoder: {})", name_, log_form(chosen));
  const std::string id = job_.id;
  host::EventSink& app = *app_;
  auto on_progress = [&app, id](double percent) { emit_job_progress(app, id, percent, JobStatus::Encoding); };
  const std::filesystem::path output = proxy_output_path(job_, cache_directory);
  const bool recorded = claim_cache_file(output);
  auto result = encode_with_fallback(job_, cache_directory, chosen, on_progress);
  if (recorded) record_cache_file(output);
  if (!result) {
    mirrored(*app_, Level::Error, "encoding", "Encoding failed for {}: {}", name_, result.error());
    job_.status = JobStatus::Failed;
    job_.error_message = "Encoding failed: " + result.error();
    write_status();
    return false;
  }
  // The store names the proxy from the next write on, and a restart uploads what it names: the
  // proxy is on the disk, whole, before that.
  if (auto synced = sync_file_and_folder(*result); !synced) {
    mirrored(*app_, Level::Error, "encoding", "Encoding failed for {}: {}", name_, synced.error());
    job_.status = JobStatus::Failed;
    job_.error_message = "Encoding failed: " + synced.error();
    write_status();
    return false;
  }
  job_.proxy_path = *result;
  job_.progress = 100.0;
  std::string size_text = "unknown";
  if (auto size = size_of(*result)) {
    job_.proxy_file_size = *size;
    size_text = format_bytes(*size);
  }
  mirrored(*app_, Level::Info, "encoding", "Encoding complete: {} \u2192 {} (proxy size: {})", name_,
           text::lossy_utf8(result->native()), size_text);
  emit_job_progress(*app_, job_.id, 100.0, JobStatus::Encoding);
  return true;
}

bool JobRun::local_copy() {
  std::optional<std::filesystem::path> folder;
  // A folder beside the source is there with the source; one the user named may be on a drive
  // that is out.
  bool chosen = false;
  if (job_.output_directory) {
    folder = *job_.output_directory;
    chosen = true;
  } else if (job_.processing_mode == ProcessingMode::ProcessOnly) {
    // An encode-only job makes the proxy for the user's own use, and its screen promises it next
    // to the source when no output folder is chosen; the hidden cache is no place for it.
    auto parent = job_.source_path.parent_path();
    if (parent.empty()) return true;
    folder = parent;
  } else {
    bool save = false;
    ProxySaveLocation where = ProxySaveLocation::SameAsSource;
    std::optional<std::filesystem::path> custom;
    {
      auto s = settings_->lock();
      save = s->save_proxy_locally;
      where = s->proxy_save_location;
      custom = s->custom_proxy_folder;
    }
    if (!save) return true;
    if (where == ProxySaveLocation::SameAsSource) {
      auto parent = job_.source_path.parent_path();
      if (parent.empty()) return true;
      folder = parent;
    } else {
      if (!custom) return true;
      folder = *custom;
      chosen = true;
    }
  }
  const std::string name = proxy_file_name(name_);
  Status ready = chosen ? check_chosen_folder(*db_, *folder, "The folder") : Status{};
  auto copied = ready ? copy_proxy_to(*job_.proxy_path, *folder, name)
                      : Result<std::filesystem::path>(std::move(ready).take_error());
  if (!copied) {
    log::error(kManagerTarget, "Failed to save proxy locally: {}", copied.error());
    // The encode-only job's copy is what the user asked for. The proxy stays in the cache, so a
    // retry copies it again without encoding.
    if (job_.processing_mode != ProcessingMode::ProcessOnly) return true;
    job_.status = JobStatus::Failed;
    job_.error_message = "Failed to save proxy locally: " + copied.error();
    write_status();
    return false;
  }
  if (copied->filename() != name) {
    log::warn(kManagerTarget, "{} in {} is not a copy this agent made; the proxy is saved as {}", name,
              text::lossy_utf8(folder->native()), text::lossy_utf8(copied->filename().native()));
  }
  log::info(kManagerTarget, "Proxy saved locally: {}", text::lossy_utf8(copied->native()));
  return true;
}

void JobRun::finish_process_only() {
  log::info(kManagerTarget, "ProcessOnly mode: encoding complete for job {}, not uploading", job_.id);
  job_.status = JobStatus::Processed;
  job_.progress = 100.0;
  write_status();
}

void JobRun::pause_check_and_upload() {
  std::string size_text = "unknown";
  if (job_.proxy_path)
    if (auto size = size_of(*job_.proxy_path)) size_text = format_bytes(*size);
  // The signal is read and the pause or the upload's start stored under one hold of the store,
  // as in write_paused. The pause commands set the signal and then write an uploading row
  // paused, so they come either before the read (the job is stored paused here) or after the
  // "uploading" write (they find it and store the pause); the row never stays uploading under a
  // pause it missed. A start_processing or resume_job clears the signal before it looks for
  // paused rows, so it either comes before the read (no pause) or finds the stored pause and
  // takes it back.
  bool paused = false, started = false;
  {
    auto store = db_->lock();
    paused = pause_->get();
    if (paused) {
      job_.status = JobStatus::Paused;
      write_status(*store);
    } else {
      job_.status = JobStatus::Uploading;
      job_.progress = 0.0;
      started = write_status(*store);
    }
  }
  log::info(kManagerTarget, "Job {} pause check before upload: is_paused={}", job_.id, paused);
  if (paused) {
    log::info(kManagerTarget, "Job {} paused before upload", job_.id);
    return;
  }
  if (!started) return;
  mirrored(*app_, Level::Info, "upload", "Starting upload: {} ({}) to project {}", name_, size_text,
           job_.project_id);

  const std::string id = job_.id;
  host::EventSink& app = *app_;
  auto on_progress = [&app, id](double percent) { emit_job_progress(app, id, percent, JobStatus::Uploading); };
  std::string endpoint, key;
  {
    auto s = settings_->lock();
    endpoint = s->api_endpoint;
    key = s->api_key;
  }
  auto on_token = on_token_refreshed(settings_, db_, TokenOrigin::Upload);
  PauseSignal pause = pause_;
  auto should_pause = [pause, this] { return pause->get() || withdrawn_.load(); };
  mirrored(*app_, Level::Info, "upload", "Source metadata for upload: {}",
           job_.source_metadata ? "present" : "missing");
  // A resume reads the parts sent before again first; meanwhile the card shows what they were
  // (the percentage the upload goes on from), not 0.
  const double sent = job_.upload_progress ? sent_percent(*job_.upload_progress) : 0.0;
  auto result = upload_multipart(job_, endpoint, key, on_token, should_pause, on_progress, job_.source_metadata,
                                 job_.process_with_azure, tuning_,
                                 [this](const QueueJob& j) { store_upload_state(j); },
                                 [this](const std::string& media_id) { return held_by_another_job(media_id); },
                                 [&app, id, sent](std::uint64_t checked, std::uint64_t total) {
                                   emit_sent_parts_check(app, id, sent, checked, total);
                                 });

  if (!result) {
    mirrored(*app_, Level::Error, "upload", "Upload failed: {} - {}", name_, result.error());
    job_.status = JobStatus::Failed;
    job_.error_message = "Upload failed: " + result.error();
    if (says_sign_in_expired(result.error())) app_->emit(kAuthExpiredEvent, "null");
    write_status();
    return;
  }
  if (result->paused()) {
    if (withdrawn_) return;
    mirrored(*app_, Level::Info, "upload", "Upload paused: {}", name_);
    write_paused();
    return;
  }
  std::optional<std::string> media_id;
  if (!result->media_id().empty()) media_id = result->media_id();
  mirrored(*app_, Level::Info, "upload", "Upload complete: {} (media_id: {})", name_, text::debug_option(media_id));
  job_.status = JobStatus::Complete;
  job_.progress = 100.0;
  job_.media_id = media_id;
  write_complete();
}

std::optional<QueueJob> JobRun::follow_up_job() const {
  log::info(kManagerTarget, "Job {} upload_source_after_proxy={}", job_.id, job_.upload_source_after_proxy);
  if (!job_.upload_source_after_proxy || !job_.media_id) return std::nullopt;
  log::info(kManagerTarget, "Creating hi-res upload job for source file after proxy upload");
  return QueueJob::create(job_.source_path, size_of(job_.source_path).value_or(0), job_.project_id,
                          ProcessingMode::DirectUpload, job_.process_with_azure, JobType::HiRes, job_.media_id,
                          std::nullopt);
}

void JobRun::write_complete() {
  const std::optional<QueueJob> hires = follow_up_job();
  auto store = db_->lock();
  // A proxy job that a command took away meanwhile gets no follow-up either.
  if (!hires || withdrawn(*store)) {
    write_status(*store, true);
    return;
  }
  // The follow-up and the completion in one commit: a proxy job left uploading beside its
  // follow-up would be taken up again after a crash and make a second one.
  if (auto stored = store->update_job_with_follow_up(job_, *hires); !stored) {
    mirrored(*app_, Level::Error, "queue", "Failed to create hi-res upload job: {}", stored.error());
    write_status(*store, true);
    return;
  }
  mirrored(*app_, Level::Info, "queue", "Queued hi-res source upload: {} ({})", name_, format_bytes(hires->file_size));
  if (auto payload = json::to_text(*hires)) app_->emit(kJobCreatedEvent, std::move(payload).value());
  emit_job_status(*app_, job_);
}

}  // namespace

void process_job(QueueJob job, std::shared_ptr<host::EventSink> app, SharedDatabase db, SharedSettings settings,
                 PauseSignal pause_signal, const UploadTuning& tuning) {
  JobRun run(std::move(job), std::move(app), std::move(db), std::move(settings), std::move(pause_signal), tuning);
  try {
    run.run();
  } catch (const std::exception& e) {
    run.fail_unexpectedly(e.what());
  } catch (...) {
    run.fail_unexpectedly("unknown error");
  }
}

}  // namespace quillfern
