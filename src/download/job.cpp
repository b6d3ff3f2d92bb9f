/*
 * Turns download statuses and partial-file records into stored text and back, builds new jobs and
 * works out the progress of a paused one. Both status functions rest on the words declared with
 * the enum in the header, so a word written by one is read back by the other. Both public
 * factories go through one helper, so they differ only in the ids and the share token. Nothing
 * here touches the store: callers save the jobs they get or change.
 */
#include "download/job.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "base/uuid.h"

namespace quillfern {

std::string_view download_status_text(DownloadStatus status) {
  const auto& texts = json::DescribeEnum<DownloadStatus>::texts;
  // The enum's value is the index into the texts, so both lists must keep the same order; Paused
  // is 2 and gives "paused". A value past the end gives "pending".
  const auto i = static_cast<std::size_t>(status);
  return i < texts.size() ? texts[i] : texts[0];
}

DownloadStatus parse_download_status(std::string_view text) {
  const std::string word = text::to_lower(text);
  if (word == "downloading") return DownloadStatus::Downloading;
  if (word == "paused") return DownloadStatus::Paused;
  if (word == "completed") return DownloadStatus::Completed;
  if (word == "failed") return DownloadStatus::Failed;
  return DownloadStatus::Pending;
}

std::string part_record_text(const PartRecord& record) {
  // Only a path can fail the writer; a record holds none.
  auto text = json::to_text(record);
  return text ? std::move(text).value() : std::string();
}

std::optional<PartRecord> parse_part_record(std::string_view text) {
  auto record = json::from_text<PartRecord>(text);
  // Unreadable text gives no record rather than an error, so a caller can't tell damage from
  // absence by the result.
  if (!record) return std::nullopt;
  PartRecord r = std::move(record).value();
  // A record stored before every validator was kept names only the If-Range one; which of the
  // two it is shows in its form (an ETag is quoted, a date never is).
  if (!r.etag && !r.last_modified && !r.validator.empty()) {
    // The validator itself stays set; only the returned copy gains the field, and the stored text
    // is unchanged until someone writes it again.
    if (r.validator.starts_with('"')) r.etag = r.validator;
    else r.last_modified = r.validator;
  }
  return r;
}

void keep_paused_count(DownloadJob& job, std::uint64_t bytes) {
  job.bytes_downloaded = bytes;
  // This must precede the fraction, which divides by the total. With 50 bytes and a recorded total
  // of 200, progress is 0.25; a recorded total of 0 leaves the job's earlier total in use.
  if (job.part && job.part->total > 0) job.total_bytes = job.part->total;
  job.progress = job.total_bytes > 0
                     ? std::min(1.0, static_cast<double>(bytes) / static_cast<double>(job.total_bytes))
                     : 0.0;
}

namespace {

DownloadJob new_pending(std::string media_id, std::string project_id, std::string filename,
                        std::filesystem::path destination_path, std::string download_type,
                        std::optional<std::string> share_token) {
  DownloadJob job;
  // One reading of the clock serves both times, so a new job has them equal. Status, progress and
  // byte counts keep the struct's defaults: Pending and zero.
  const UtcTime now = utc_now();
  job.created_at = now;
  job.updated_at = now;
  job.id = new_uuid_v4();
  job.media_id = std::move(media_id);
  job.project_id = std::move(project_id);
  job.filename = std::move(filename);
  job.destination_path = std::move(destination_path);
  job.download_type = std::move(download_type);
  job.share_token = std::move(share_token);
  return job;
}

}  // namespace

DownloadJob DownloadJob::create(std::string media_id, std::string project_id, std::string filename,
                                std::filesystem::path destination_path, std::string download_type) {
  return new_pending(std::move(media_id), std::move(project_id), std::move(filename), std::move(destination_path),
                     std::move(download_type), std::nullopt);
}

DownloadJob DownloadJob::create_shared(std::string filename, std::filesystem::path destination_path,
                                       std::string share_token, std::string download_type) {
  return new_pending("", "", std::move(filename), std::move(destination_path), std::move(download_type),
                     std::move(share_token));
}

}  // namespace quillfern
