// The processing job record, its enumerations and the resumable upload state, with their text,
// JSON and log forms. The JSON keys are the field names (the page and the stored upload state
// depend on them).
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/file_identity.h"
#include "base/time.h"
#include "json/json.h"
#include "settings.h"

namespace quillfern {

// Stored and JSON form: "pending" ... "processed"; log form: "Pending" ... "Processed".
enum class JobStatus { Pending, Encoding, Uploading, Paused, Complete, Failed, Cancelled, Processed };
// "proxy", "hires"; log form "Proxy", "HiRes".
enum class JobType { Proxy, HiRes };
// "normal", "process_only", "direct_upload"; log form "Normal", "ProcessOnly", "DirectUpload".
enum class ProcessingMode { Normal, ProcessOnly, DirectUpload };

// The stored and JSON words.
std::string_view text_form(JobStatus status);
std::string_view text_form(JobType type);
std::string_view text_form(ProcessingMode mode);

// The capitalised variant names printed by log lines and error texts.
std::string_view log_form(JobStatus status);
std::string_view log_form(JobType type);
std::string_view log_form(ProcessingMode mode);

// Lenient readers of stored words: the whole text is lower-cased (full Unicode, no trimming)
// and compared exactly; any other text gives the first variant.
JobStatus parse_job_status(std::string_view text);
JobType parse_job_type(std::string_view text);
ProcessingMode parse_processing_mode(std::string_view text);

struct UploadProgress {
  std::uint64_t uploaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::vector<std::uint64_t> completed_parts;
  std::optional<std::uint64_t> current_part;
  // The file the session's parts were read from, as it was when the upload opened it; absent
  // in progress stored before it was kept.
  std::optional<FileIdentity> source_file = std::nullopt;
  // The content hash (base/content_hash.h) of the bytes sent for each part of completed_parts,
  // in the same order; absent in progress stored before they were kept, and when a part's bytes
  // were never seen by this agent (a session resumed from such progress).
  std::optional<std::vector<std::string>> part_hashes = std::nullopt;

  bool operator==(const UploadProgress&) const = default;
};

struct QueueJob {
  std::string id;
  std::filesystem::path source_path;
  std::optional<std::filesystem::path> proxy_path;
  std::uint64_t file_size = 0;
  std::optional<std::uint64_t> proxy_file_size;
  JobStatus status = JobStatus::Pending;
  double progress = 0.0;
  std::optional<std::string> error_message;
  std::string project_id;
  UtcTime created_at{};
  UtcTime updated_at{};
  std::optional<std::string> upload_id;
  std::optional<UploadProgress> upload_progress;
  std::optional<HardwareEncoder> hardware_encoder;
  std::optional<nlohmann::json> source_metadata;
  std::optional<std::string> media_id;
  ProcessingMode processing_mode = ProcessingMode::Normal;
  bool process_with_azure = false;
  JobType job_type = JobType::Proxy;
  std::optional<std::string> matched_proxy_id;
  std::optional<std::filesystem::path> output_directory;
  bool upload_source_after_proxy = false;

  // A new pending job: a fresh version-4 id, created_at = updated_at = now, progress 0, and
  // nothing encoded or uploaded yet.
  static QueueJob create(std::filesystem::path source_path, std::uint64_t file_size,
                         std::string project_id, ProcessingMode processing_mode,
                         bool process_with_azure, JobType job_type,
                         std::optional<std::string> matched_proxy_id,
                         std::optional<std::filesystem::path> output_directory);

  // The last component of source_path, or "unknown" when it is no normal name or not UTF-8.
  std::string file_name() const;

  bool operator==(const QueueJob&) const = default;
};

// The name that pairs a full-resolution file with its proxy: the text before the last ".",
// lower-cased, without a trailing "_proxy" ("Clip01.MOV" and "clip01_PROXY.mp4" give "clip01").
std::string base_name(std::string_view file_name);

// "{stem}_proxy.mp4" of the path's last component ("output_proxy.mp4" when it has no stem or
// the stem is not UTF-8).
std::string proxy_file_name(const std::filesystem::path& path);

}  // namespace quillfern

template <>
struct quillfern::json::DescribeEnum<quillfern::JobStatus> {
  static constexpr const char* name = "JobStatus";
  static constexpr std::array<const char*, 8> texts = {
      "pending", "encoding", "uploading", "paused", "complete", "failed", "cancelled", "processed"};
};

template <>
struct quillfern::json::DescribeEnum<quillfern::JobType> {
  static constexpr const char* name = "JobType";
  static constexpr std::array<const char*, 2> texts = {"proxy", "hires"};
};

template <>
struct quillfern::json::DescribeEnum<quillfern::ProcessingMode> {
  static constexpr const char* name = "ProcessingMode";
  static constexpr std::array<const char*, 3> texts = {"normal", "process_only", "direct_upload"};
};

// Stored inside the jobs' upload_progress (and read by the store's quick reader in
// queue/persistence_jobs.cpp): keep the keys and their order.
template <>
struct quillfern::json::Describe<quillfern::FileIdentity> {
  using F = quillfern::FileIdentity;
  static constexpr const char* name = "FileIdentity";
  static constexpr auto fields = std::make_tuple(
      json::required("device", &F::device), json::required("inode", &F::inode),
      json::required("size", &F::size), json::required("mtime_ns", &F::mtime_ns),
      json::required("ctime_ns", &F::ctime_ns));
};

template <>
struct quillfern::json::Describe<quillfern::UploadProgress> {
  using U = quillfern::UploadProgress;
  static constexpr const char* name = "UploadProgress";
  static constexpr auto fields = std::make_tuple(
      json::required("uploaded_bytes", &U::uploaded_bytes),
      json::required("total_bytes", &U::total_bytes),
      json::required("completed_parts", &U::completed_parts),
      json::optional("current_part", &U::current_part),
      json::defaulted("source_file", &U::source_file).skip_if_none(),
      json::defaulted("part_hashes", &U::part_hashes).skip_if_none());
};

template <>
struct quillfern::json::Describe<quillfern::QueueJob> {
  using J = quillfern::QueueJob;
  static constexpr const char* name = "QueueJob";
  static constexpr auto fields = std::make_tuple(
      json::required("id", &J::id),
      json::required("source_path", &J::source_path),
      json::optional("proxy_path", &J::proxy_path),
      json::required("file_size", &J::file_size),
      json::optional("proxy_file_size", &J::proxy_file_size),
      json::required("status", &J::status),
      json::required("progress", &J::progress),
      json::optional("error_message", &J::error_message),
      json::required("project_id", &J::project_id),
      json::required("created_at", &J::created_at),
      json::required("updated_at", &J::updated_at),
      json::optional("upload_id", &J::upload_id),
      json::optional("upload_progress", &J::upload_progress),
      json::optional("hardware_encoder", &J::hardware_encoder),
      json::optional("source_metadata", &J::source_metadata),
      json::optional("media_id", &J::media_id),
      json::required("processing_mode", &J::processing_mode),
      json::required("process_with_azure", &J::process_with_azure),
      json::required("job_type", &J::job_type),
      json::optional("matched_proxy_id", &J::matched_proxy_id),
      json::optional("output_directory", &J::output_directory),
      json::required("upload_source_after_proxy", &J::upload_source_after_proxy));
};
