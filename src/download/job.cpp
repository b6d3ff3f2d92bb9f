#include "download/job.h"

#include <utility>

#include "base/text.h"
#include "base/uuid.h"

namespace quillfern {

std::string_view download_status_text(DownloadStatus status) {
  const auto& texts = json::DescribeEnum<DownloadStatus>::texts;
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
  if (!record) return std::nullopt;
  return std::move(record).value();
}

namespace {

DownloadJob new_pending(std::string media_id, std::string project_id, std::string filename,
                        std::filesystem::path destination_path, std::string download_type,
                        std::optional<std::string> share_token) {
  DownloadJob job;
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
