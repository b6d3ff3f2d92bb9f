// upload_multipart (upload/multipart.h): the upload of one job file, new or resumed, through the
// uploader's requests in their order, and the rules that decide whether an earlier upload can go
// on or is already complete.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "base/content_hash.h"
#include "base/log.h"
#include "base/text.h"
#include "queue/job.h"
#include "upload/lookup.h"
#include "upload/multipart.h"
#include "upload/state_writer.h"

namespace quillfern {
namespace {

constexpr std::string_view kTarget = "quillfern_proxy_client_lib::upload::multipart";

constexpr std::uint64_t kMiB = 1024 * 1024;
// The largest part the agent sends in one request; a service that asks for larger parts (a
// fault or a hostile answer) is refused rather than followed.
constexpr std::uint64_t kMaxPartSize = 512 * kMiB;

// The check of the parts sent reads this much at a time (a pause is seen between two reads),
// asks the drive for this much ahead, and reports after this much.
constexpr std::size_t kCheckRead = 1 << 20;
constexpr std::uint64_t kCheckAhead = 8 * kMiB;
constexpr std::uint64_t kCheckReport = 16 * kMiB;

// Parts of part_size bytes that it takes to hold size bytes; an empty file is one empty part.
std::uint64_t parts_to_hold(std::uint64_t size, std::uint64_t part_size) {
  if (size == 0) return 1;
  return size / part_size + (size % part_size ? 1 : 0);
}

// total parts of part_size bytes reach the end of a file of size bytes (without overflowing).
bool parts_cover(std::uint64_t total, std::uint64_t part_size, std::uint64_t size) {
  if (size == 0) return true;
  return total >= parts_to_hold(size, part_size);
}

// An existing upload can only go on if its parts, cut at part_size, are the parts it was
// started with: the service's part count must be the count the file makes at that size.
bool resume_lines_up(std::uint64_t total, std::uint64_t part_size, std::uint64_t size) {
  if (size == 0) return total <= 1;
  return total == parts_to_hold(size, part_size);
}

// The part size that the job's recorded progress was counted in, when it tells one.
std::optional<std::uint64_t> recorded_part_size(const std::optional<UploadProgress>& p,
                                                std::uint64_t file_size) {
  if (!p || p->completed_parts.empty() || p->total_bytes != file_size) return std::nullopt;
  return p->uploaded_bytes / p->completed_parts.size();
}

UploadProgress progress_of(const std::vector<std::uint64_t>& completed, std::uint64_t part_size,
                           const FileIdentity& file, std::uint64_t current, const PartHashes& hashes = {}) {
  UploadProgress p;
  p.uploaded_bytes = static_cast<std::uint64_t>(completed.size()) * part_size;
  p.total_bytes = file.size;
  p.completed_parts = completed;
  p.current_part = current;
  p.source_file = file;
  // Only a full list is kept: a part without its hash could never be checked at a resume, and
  // the file's identity then decides instead.
  if (!completed.empty() && std::all_of(completed.begin(), completed.end(),
                                        [&](std::uint64_t part) { return hashes.count(part) != 0; })) {
    p.part_hashes.emplace();
    for (std::uint64_t part : completed) p.part_hashes->push_back(hashes.at(part));
  }
  return p;
}

// The recorded progress keeps the hashes of the parts it names.
bool has_part_hashes(const UploadProgress& p) {
  return p.part_hashes && !p.completed_parts.empty() && p.part_hashes->size() == p.completed_parts.size();
}

}  // namespace

Result<SentPartsCheck> check_sent_parts(const UploadFile& file, const UploadProgress& p, const PauseCheck& should_stop,
                                        const SentPartsProgress& on_checked) {
  if (!has_part_hashes(p)) return fail("The upload state keeps no hashes of its parts");
  SentPartsCheck check;
  if (p.total_bytes != file.size()) {
    check.differs = fmt::format("the file holds {} bytes, not the {} it was begun with", file.size(), p.total_bytes);
    return check;
  }
  const std::uint64_t part_size = p.uploaded_bytes / p.completed_parts.size();
  std::vector<PartFile> parts;
  std::uint64_t total = 0;
  for (std::uint64_t part : p.completed_parts) {
    parts.push_back(PartFile::of(file, part, part_size));
    if (parts.back().size() == 0) {
      check.differs = fmt::format("its part {} lies beyond the end of the file", part);
      return check;
    }
    total += parts.back().size();
  }
  if (on_checked) on_checked(0, total);

  // The drive is asked for the next bytes while the ones before are hashed, so it never waits on
  // the hash; a few megabytes only, which it reads in a fraction of a second once a stop comes.
  std::size_t ahead_part = 0;
  std::uint64_t ahead_pos = 0, ahead_to = 0;  // where the advice has reached, within the part and overall
  auto read_ahead = [&](std::uint64_t checked) {
    if (ahead_to >= checked + kCheckAhead / 2) return;
    while (ahead_part < parts.size() && ahead_to < checked + kCheckAhead) {
      const std::uint64_t n = std::min(parts[ahead_part].size() - ahead_pos, checked + kCheckAhead - ahead_to);
      parts[ahead_part].read_ahead(ahead_pos, n);
      ahead_pos += n;
      ahead_to += n;
      if (ahead_pos == parts[ahead_part].size()) {
        ++ahead_part;
        ahead_pos = 0;
      }
    }
  };

  std::vector<char> buffer(kCheckRead);
  std::uint64_t checked = 0, reported = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const PartFile& bytes = parts[i];
    ContentHash hash;
    for (std::uint64_t pos = 0; pos < bytes.size();) {
      if (should_stop && should_stop()) {
        check.same.clear();
        check.stopped = true;
        return check;
      }
      read_ahead(checked);
      auto got = bytes.read(pos, buffer.data(), buffer.size());
      if (!got) return fail("Cannot read the file: " + got.error());
      hash.update(std::string_view(buffer.data(), *got));
      pos += *got;
      checked += *got;
      if (on_checked && checked - reported >= kCheckReport) {
        on_checked(checked, total);
        reported = checked;
      }
    }
    std::string hex = hash.hex();
    if (hex != (*p.part_hashes)[i]) {
      check.differs = fmt::format("its part {} is not what the file holds now", p.completed_parts[i]);
      return check;
    }
    check.same.emplace(p.completed_parts[i], std::move(hex));
  }
  return check;
}

namespace {

// The progress of a session that the service has completed: every part in, and no current part,
// which no state of a running upload has (a part in flight or the next one is always named).
UploadProgress completed_progress(const std::vector<std::uint64_t>& completed, std::uint64_t part_size,
                                  const FileIdentity& file) {
  UploadProgress p = progress_of(completed, part_size, file, 0);
  p.current_part.reset();
  return p;
}

// The same for a session whose parts this agent may not have recorded: the service said it is
// complete. The recorded parts stay, and the bytes count the whole file.
UploadProgress completed_progress(const std::optional<UploadProgress>& recorded, const FileIdentity& file) {
  UploadProgress p;
  if (recorded) p = *recorded;
  p.total_bytes = file.size;
  p.uploaded_bytes = std::max(p.uploaded_bytes, file.size);
  p.current_part.reset();
  p.source_file = file;
  return p;
}

bool session_completed(const std::optional<UploadProgress>& p, std::uint64_t file_size) {
  return p && !p->current_part && p->total_bytes == file_size && p->uploaded_bytes >= file_size;
}

// Every part of the file is stored as taken by the service, at the recorded part size: the
// completion may have been asked for, and its answer lost.
bool every_part_recorded(const std::optional<UploadProgress>& p, std::uint64_t file_size) {
  const auto part_size = recorded_part_size(p, file_size);
  if (!part_size || *part_size == 0) return false;
  const std::set<std::uint64_t> parts(p->completed_parts.begin(), p->completed_parts.end());
  const std::uint64_t total = parts_to_hold(file_size, *part_size);
  return parts.size() == total && *parts.begin() == 1 && *parts.rbegin() == total;
}

// The service's refusal of a request for a session it already completed, in the wordings it
// uses ("Upload already completed", "Upload has already been completed").
bool says_already_completed(const std::string& text) {
  const std::string lower = text::to_lower(text);
  return lower.find("already completed") != std::string::npos ||
         lower.find("already been completed") != std::string::npos;
}

// The project's media record for an uploaded file; its metadata is the "media" member of the
// source metadata, when there is one.
Result<UploadOutcome> create_media(MultipartUploader& uploader, const http::Client& client,
                                   const TokenCallback& cb, const std::string& project_id,
                                   const std::string& upload_name,
                                   const std::optional<nlohmann::json>& source_metadata,
                                   bool process_with_azure) {
  std::optional<nlohmann::json> media;
  if (source_metadata && source_metadata->is_object()) {
    if (auto it = source_metadata->find("media"); it != source_metadata->end()) media = *it;
  }
  auto record = uploader.create_media_record(client, cb, project_id, upload_name, media, process_with_azure);
  if (!record) return std::move(record).take_error();
  log::info(kTarget, "Media record created/updated: {}", record->data.id);
  return UploadOutcome::Completed(record->data.id);
}

// The media record of an upload that an earlier run completed. That run may have sent the
// record's request and ended before its answer came: the project is searched for a record of
// the upload's name first, and one is created only when there is none. The service's record
// carries only its id and file name, so a record of the same name counts as this upload's
// unless another job already holds it (two cards both have a C0001.MP4). A failed search
// creates nothing: the call fails, and the job keeps its completed session, so that the next
// attempt asks again instead of making a second record.
Result<UploadOutcome> media_after_restart(MultipartUploader& uploader, const http::Client& client,
                                          const TokenCallback& cb, const std::string& project_id,
                                          const std::string& upload_name,
                                          const std::optional<nlohmann::json>& source_metadata,
                                          bool process_with_azure, const MediaHeldCheck& held_elsewhere) {
  const std::size_t dot = upload_name.find('.');
  auto found = uploader.search_media(client, cb, project_id, upload_name.substr(0, dot));
  if (!found) {
    log::warn(kTarget, "Could not look for the media record of {}: {}", upload_name, found.error());
    return fail(fmt::format("Could not look for the media record of {}: {}; retry to finish the upload", upload_name,
                            found.error()));
  }
  if (auto id = find_media_record(found->data, upload_name, held_elsewhere)) {
    log::info(kTarget, "Media record of {} already exists: {}", upload_name, *id);
    return UploadOutcome::Completed(*id);
  }
  return create_media(uploader, client, cb, project_id, upload_name, source_metadata, process_with_azure);
}

}  // namespace

double sent_percent(const UploadProgress& p) {
  if (p.completed_parts.empty()) return 0.0;
  const std::uint64_t part_size = p.uploaded_bytes / p.completed_parts.size();
  if (part_size == 0) return 0.0;
  const std::set<std::uint64_t> parts(p.completed_parts.begin(), p.completed_parts.end());
  const std::uint64_t total = parts_to_hold(p.total_bytes, part_size);
  return std::min(100.0, static_cast<double>(parts.size()) / static_cast<double>(total) * 100.0);
}

bool upload_session_completed(const QueueJob& job) {
  return job.upload_id && job.upload_progress &&
         session_completed(job.upload_progress, job.upload_progress->total_bytes);
}

std::uint64_t resume_part_size(std::uint64_t file_size) {
  if (file_size <= 500 * kMiB) return 10 * kMiB;
  if (file_size <= 2048 * kMiB) return 20 * kMiB;
  return 50 * kMiB;
}

namespace {

struct Session {
  std::string upload_id;
  std::uint64_t part_size = 0;
  std::uint64_t total = 0;
  std::vector<PresignedUrl> batch;
  std::vector<std::uint64_t> completed;
  PartHashes hashes;  // of the parts in `completed` whose bytes this agent sent or checked
};

}  // namespace

Result<UploadOutcome> upload_multipart(QueueJob& job, std::string_view base_url,
                                       std::string_view access_token,
                                       TokenCallback on_token_refreshed, PauseCheck should_pause,
                                       ProgressCallback on_progress,
                                       std::optional<nlohmann::json> source_metadata,
                                       bool process_with_azure, const UploadTuning& tuning,
                                       UploadStateCallback on_upload_state, MediaHeldCheck held_elsewhere,
                                       SentPartsProgress on_sent_parts_checked) {
  http::ClientOptions client_options;
  client_options.timeout = tuning.request_timeout;
  auto made = http::Client::create(std::move(client_options));
  if (!made) return std::move(made).take_error();
  const http::Client& client = *made;
  auto uploader = std::make_shared<MultipartUploader>(base_url, std::string(access_token), tuning);
  const TokenCallback& cb = on_token_refreshed;

  if (!job.proxy_path) return fail("No proxy path set");
  // One descriptor for the whole upload: the size declared to the service and every part come
  // from the file as it was opened here, and a file changed in place meanwhile ends the upload
  // before another part goes out.
  auto opened = UploadFile::open(*job.proxy_path);
  if (!opened) return std::move(opened).take_error();
  const UploadFile& file = *opened;
  const std::uint64_t file_size = file.size();
  const FileIdentity& identity = file.identity();

  const std::string upload_name =
      job.matched_proxy_id ? job.file_name() : proxy_file_name(job.file_name());

  // The service completed this session on an earlier run, which ended before the job was stored
  // complete: only the media record is missing. A resume request cannot work for a completed
  // session, and a new upload would put the file into the project twice.
  if (job.upload_id && session_completed(job.upload_progress, file_size)) {
    log::info(kTarget, "Upload {} was completed before; creating its media record", *job.upload_id);
    return media_after_restart(*uploader, client, cb, job.project_id, upload_name, source_metadata,
                               process_with_azure, held_elsewhere);
  }

  // The session's parts were read from the file as it was then. A file written since (while the
  // agent was not running, or by a tool that puts the modification time back) would be joined
  // from old and new parts: a new upload sends the file as it is now. The parts sent are read
  // again and compared by their hashes, whatever device, inode or times the file has now: a
  // card put back through another reader, or whose driver numbers its files anew, is the same
  // file, and one rewritten in place on a drive that keeps no change time is not. Progress
  // stored before the hashes were kept is judged by the file's identity; before the identity
  // was kept, it tells nothing, and the upload goes on as before.
  PartHashes sent;
  bool content_checked = false;
  if (job.upload_id && job.upload_progress && has_part_hashes(*job.upload_progress) &&
      !session_completed(job.upload_progress, file_size)) {
    auto check = check_sent_parts(file, *job.upload_progress, should_pause, on_sent_parts_checked);
    if (!check) return std::move(check).take_error();
    if (check->stopped) {
      // The job keeps its session and parts as they were: the next resume reads them again.
      log::info(kTarget, "Upload paused while its sent parts were checked: {}", *job.upload_id);
      return UploadOutcome::Paused();
    }
    if (!check->differs.empty()) {
      log::info(kTarget, "Upload {} cannot be resumed: {}; starting a new upload", *job.upload_id, check->differs);
      job.upload_id.reset();
      job.upload_progress.reset();
    } else {
      content_checked = true;
      sent = std::move(check->same);
    }
  } else if (job.upload_id && job.upload_progress && job.upload_progress->source_file &&
      *job.upload_progress->source_file != identity) {
    log::info(kTarget, "Upload {} was begun from another state of the file; starting a new upload",
              *job.upload_id);
    job.upload_id.reset();
    job.upload_progress.reset();
  }

  // Every part was taken on an earlier run, which may have asked for the completion and ended
  // before its answer came (a resume request is refused for a completed session). The
  // completion is asked for again, and the service's "already completed" is its answer. Any
  // other refusal goes on with a resume, which sends whatever the service turns out to lack.
  if (job.upload_id && every_part_recorded(job.upload_progress, file_size)) {
    log::info(kTarget, "Upload {} has every part; completing it", *job.upload_id);
    auto completed = uploader->complete_upload(client, cb, *job.upload_id, job.project_id);
    if (completed || says_already_completed(completed.error())) {
      if (completed) log::info(kTarget, "S3 upload complete: {}", completed->location);
      else log::info(kTarget, "Upload {} was already completed", *job.upload_id);
      const UploadProgress& p = *job.upload_progress;
      job.upload_progress = completed_progress(p.completed_parts, p.uploaded_bytes / p.completed_parts.size(), identity);
      if (on_upload_state) on_upload_state(job);
      return media_after_restart(*uploader, client, cb, job.project_id, upload_name, source_metadata,
                                 process_with_azure, held_elsewhere);
    }
    log::info(kTarget, "Upload {} could not be completed ({}); resuming it", *job.upload_id, completed.error());
  }

  std::optional<Session> session;
  if (job.upload_id) {
    log::info(kTarget, "Resuming upload: {}", *job.upload_id);
    auto resume = uploader->get_resume_urls(client, cb, *job.upload_id, job.project_id);
    // The service completed the session on an earlier run (a repeated completion may have been
    // refused on its way, or its answer lost): only the media record can be missing.
    if (!resume && says_already_completed(resume.error())) {
      log::info(kTarget, "Upload {} was already completed", *job.upload_id);
      job.upload_progress = completed_progress(job.upload_progress, identity);
      if (on_upload_state) on_upload_state(job);
      return media_after_restart(*uploader, client, cb, job.project_id, upload_name, source_metadata,
                                 process_with_azure, held_elsewhere);
    }
    if (!resume) return std::move(resume).take_error();
    const std::uint64_t part_size = resume_part_size(file_size);
    // Parts cut at the resume size must be the parts the upload was started with, or the
    // assembled file would be wrong. The service's part count must be the one the file makes
    // at that size, and the part size an earlier call recorded (if any) must be that size.
    const auto earlier = recorded_part_size(job.upload_progress, file_size);
    if (!resume_lines_up(resume->total_chunks, part_size, file_size)) {
      log::info(kTarget,
                "Upload {} cannot be resumed: its part count {} does not fit {}-byte parts of "
                "this {}-byte file; starting a new upload",
                *job.upload_id, resume->total_chunks, part_size, file_size);
    } else if (earlier && *earlier != part_size) {
      log::info(kTarget,
                "Upload {} cannot be resumed: it was sent in {}-byte parts, a resume sends "
                "{}-byte parts; starting a new upload",
                *job.upload_id, *earlier, part_size);
    } else if (auto unchecked = std::find_if(resume->uploaded_parts.begin(), resume->uploaded_parts.end(),
                                             [&](std::uint64_t part) { return !sent.count(part); });
               content_checked && unchecked != resume->uploaded_parts.end()) {
      // A part the service took whose report was answered after the last stored state (the
      // agent ended in that window): its bytes were never recorded, so they cannot be shown to
      // be this file's.
      log::info(kTarget,
                "Upload {} cannot be resumed: the service holds its part {}, whose bytes were never "
                "recorded; starting a new upload",
                *job.upload_id, *unchecked);
    } else if (!earlier && !resume->uploaded_parts.empty()) {
      // The service took parts whose size this agent never recorded (it ended while a part's
      // report was answered): they may be cut at another size than a resume cuts.
      log::info(kTarget,
                "Upload {} cannot be resumed: the service holds {} of its parts, of a size that "
                "was never recorded; starting a new upload",
                *job.upload_id, resume->uploaded_parts.size());
    } else {
      session = Session{*job.upload_id, part_size, resume->total_chunks,
                        std::move(resume->missing_parts), std::move(resume->uploaded_parts), std::move(sent)};
    }
  }
  if (!session) {
    log::info(kTarget, "Starting new upload for: {}", upload_name);
    auto started = uploader->start_upload(client, cb, job.project_id, upload_name, file_size);
    if (!started) return std::move(started).take_error();
    std::uint64_t chunk = started->dynamic_config.chunk_size;
    if (chunk == 0) return fail("The upload service gave a part size of 0 bytes");
    if (chunk > kMaxPartSize)
      return fail(fmt::format("The upload service gave a part size of {} bytes, above the limit of {} bytes", chunk,
                              kMaxPartSize));
    if (!parts_cover(started->total_chunks, chunk, file_size))
      return fail(fmt::format(
          "The upload service gave {} parts of {} bytes, too few for a file of {} bytes",
          started->total_chunks, chunk, file_size));
    job.upload_id = started->upload_id;
    if (on_upload_state) on_upload_state(job);
    session = Session{started->upload_id, chunk, started->total_chunks,
                      std::move(started->presigned_urls), {}, {}};
  }

  Session& s = *session;
  std::set<std::uint64_t> done(s.completed.begin(), s.completed.end());
  bool has_more = s.total > s.completed.size() + s.batch.size();

  // A part's state is synced to the disk while the next part is sent, instead of before it: the
  // sync waits for the drive, the send for the link, and neither needs the other. The state is
  // handed over only once the service has taken the part's report, so the store never names a
  // part the service does not count; and the next report waits until that state is on the disk,
  // so that, as with a write made in line, a crash leaves at most one reported part unrecorded
  // (the window between a report's answer and its sync, which no order of the two can close: a
  // resume then finds that part's bytes unrecorded and starts anew). Every road out of the upload
  // waits for the write in flight (the writer's destructor), so the caller's own write of the job
  // comes after it.
  StateWriter writer(on_upload_state);
  std::optional<PartTimes> writing;  // the times of the part whose state is being written
  const auto settle = [&] {
    const auto waited = writer.wait();
    if (!writing) return;
    writing->store_wait = waited;
    writing->store = writer.last_write();
    tuning.on_part_timed(*writing);
    writing.reset();
  };

  while (!s.batch.empty() || has_more) {
    std::vector<PresignedUrl> batch = std::move(s.batch);
    s.batch.clear();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const PresignedUrl& target = batch[i];
      if (should_pause && should_pause()) {
        log::info(kTarget, "Upload paused at part {}/{}", s.completed.size(), s.total);
        job.upload_progress = progress_of(s.completed, s.part_size, identity, target.part_number, s.hashes);
        return UploadOutcome::Paused();
      }
      if (done.count(target.part_number)) continue;
      PartTimes times;
      times.part_number = target.part_number;
      {
        if (auto same = file.check_unchanged(); !same) return std::move(same).take_error();
        const PartFile part = PartFile::of(file, target.part_number, s.part_size);
        std::string hash;
        auto etag = uploader->upload_part(client, target.url, part, MAX_PART_RETRIES, &hash,
                                          tuning.on_part_timed ? &times : nullptr);
        if (!etag) return std::move(etag).take_error();
        s.hashes[target.part_number] = std::move(hash);
        // A part read while the file was being written may mix old and new bytes: it is not
        // reported, so the service never counts it.
        if (auto same = file.check_unchanged(); !same) return std::move(same).take_error();
        settle();
        const auto report_from = std::chrono::steady_clock::now();
        auto reported = uploader->update_chunk_status(client, cb, s.upload_id, target.part_number,
                                                      *etag, job.project_id);
        if (!reported) return std::move(reported).take_error();
        times.report = std::chrono::steady_clock::now() - report_from;
      }
      s.completed.push_back(target.part_number);
      done.insert(target.part_number);
      if (on_progress)
        on_progress(s.total ? static_cast<double>(s.completed.size()) /
                                  static_cast<double>(s.total) * 100.0
                            : 100.0);
      job.upload_progress = progress_of(s.completed, s.part_size, identity, target.part_number, s.hashes);
      writer.start(job);
      if (tuning.on_part_timed) writing = times;
    }
    // What the write of the last part tells the caller (the job was withdrawn meanwhile) is heard
    // at this check, before the service is asked to complete the session. Within the upload it
    // is heard at the check before the part after the next.
    if (!has_more || s.completed.size() >= s.total) settle();
    if (should_pause && should_pause()) {
      log::info(kTarget, "Upload paused after batch, {} parts complete", s.completed.size());
      return UploadOutcome::Paused();
    }
    if (has_more && s.completed.size() < s.total) {
      auto next = uploader->get_next_batch(client, cb, s.upload_id, job.project_id);
      if (!next) return std::move(next).take_error();
      s.batch = std::move(next->presigned_urls);
      has_more = next->has_more_batches;
      bool brings_new = std::any_of(s.batch.begin(), s.batch.end(),
                                    [&](const PresignedUrl& u) { return !done.count(u.part_number); });
      if (has_more && !brings_new)
        return fail("The upload service announced more part URLs but sent none that are still missing");
    } else {
      has_more = false;
    }
  }
  settle();  // done already, unless the last batch brought no part

  // Complete only a whole file: every part 1..total must be in. Otherwise the upload id stays in
  // the job, so that a retry resumes with the parts the service holds.
  std::uint64_t held = std::count_if(done.begin(), done.end(),
                                     [&](std::uint64_t n) { return n >= 1 && n <= s.total; });
  if (held < s.total)
    return fail(fmt::format(
        "Only {} of {} parts reached the upload service; retry to resume the upload", held,
        s.total));

  auto completed = uploader->complete_upload(client, cb, s.upload_id, job.project_id);
  if (!completed) return std::move(completed).take_error();
  log::info(kTarget, "S3 upload complete: {}", completed->location);
  job.upload_progress = completed_progress(s.completed, s.part_size, identity);
  if (on_upload_state) on_upload_state(job);

  return create_media(*uploader, client, cb, job.project_id, upload_name, source_metadata,
                      process_with_azure);
}

}  // namespace quillfern
