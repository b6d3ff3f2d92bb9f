/*
 * Turns the job enumerations into stored and logged words and back, builds new job records, and
 * derives the file names that label a job or pair a clip with its proxy. Stored words come from
 * the DescribeEnum tables in the header, indexed by enumerator value, so each table must keep the
 * order of its enumeration. Names read from paths go through last_name and a UTF-8 check before
 * use, with a fixed word as the fallback.
 */
#include "queue/job.h"

#include "base/text.h"
#include "base/uuid.h"

namespace quillfern {
namespace {

template <class E>
std::string_view enum_text(E value) {
  // The index is not checked, so the value must be a declared enumerator.
  return json::DescribeEnum<E>::texts[static_cast<std::size_t>(value)];
}

bool is_valid_utf8(std::string_view s) { return text::is_valid_utf8(s); }

// The path's last component when it is a name: trailing separators and "." steps are not
// components ("/media/clip.mov/" ends in clip.mov), while a root or ".." is no name.
std::optional<std::string> last_name(const std::filesystem::path& path) {
  std::optional<std::string> last;
  // relative_path() drops the root, so "/" leaves nothing to visit and the result stays empty.
  for (const auto& part : path.relative_path()) {
    const std::string& s = part.native();
    if (s.empty() || s == ".") continue;
    last = s;
  }
  // Only a final ".." is refused: "a/../b" still gives "b".
  if (last == "..") return std::nullopt;
  return last;
}

}  // namespace

std::string_view text_form(JobStatus status) { return enum_text(status); }
std::string_view text_form(JobType type) { return enum_text(type); }
std::string_view text_form(ProcessingMode mode) { return enum_text(mode); }

std::string_view log_form(JobStatus status) {
  // Indexed by enumerator value: a new status needs its name here at the same position as in
  // JobStatus.
  static constexpr std::array<std::string_view, 8> names = {
      "Pending", "Encoding", "Uploading", "Paused", "Complete", "Failed", "Cancelled", "Processed"};
  return names[static_cast<std::size_t>(status)];
}

std::string_view log_form(JobType type) { return type == JobType::HiRes ? "HiRes" : "Proxy"; }

std::string_view log_form(ProcessingMode mode) {
  switch (mode) {
    case ProcessingMode::ProcessOnly: return "ProcessOnly";
    case ProcessingMode::DirectUpload: return "DirectUpload";
    case ProcessingMode::Normal: break;
  }
  return "Normal";
}

JobStatus parse_job_status(std::string_view text) {
  const std::string lower = text::to_lower(text);
  const auto& texts = json::DescribeEnum<JobStatus>::texts;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The reverse of enum_text: "Paused" is lower-cased, matches at index 3 and becomes
    // JobStatus::Paused.
    if (lower == texts[i]) return static_cast<JobStatus>(i);
  }
  return JobStatus::Pending;
}

JobType parse_job_type(std::string_view text) {
  return text::to_lower(text) == "hires" ? JobType::HiRes : JobType::Proxy;
}

ProcessingMode parse_processing_mode(std::string_view text) {
  const std::string lower = text::to_lower(text);
  // These words are spelled out here, so they must change together with the header's table.
  if (lower == "process_only") return ProcessingMode::ProcessOnly;
  if (lower == "direct_upload") return ProcessingMode::DirectUpload;
  return ProcessingMode::Normal;
}

QueueJob QueueJob::create(std::filesystem::path source_path, std::uint64_t file_size,
                          std::string project_id, ProcessingMode processing_mode,
                          bool process_with_azure, JobType job_type,
                          std::optional<std::string> matched_proxy_id,
                          std::optional<std::filesystem::path> output_directory) {
  // Read once, so that both timestamps are equal.
  const UtcTime now = utc_now();
  QueueJob job;
  job.id = new_uuid_v4();
  job.source_path = std::move(source_path);
  job.file_size = file_size;
  job.status = JobStatus::Pending;
  job.progress = 0.0;
  job.project_id = std::move(project_id);
  job.created_at = now;
  job.updated_at = now;
  job.processing_mode = processing_mode;
  job.process_with_azure = process_with_azure;
  job.job_type = job_type;
  job.matched_proxy_id = std::move(matched_proxy_id);
  job.output_directory = std::move(output_directory);
  job.upload_source_after_proxy = false;
  return job;
}

std::string QueueJob::file_name() const {
  auto name = last_name(source_path);
  if (!name || !is_valid_utf8(*name)) return "unknown";
  return *name;
}

std::string base_name(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  std::string stem = text::to_lower(dot == std::string_view::npos ? file_name : file_name.substr(0, dot));
  constexpr std::string_view suffix = "_proxy";
  // The size test comes first because the subtraction would wrap on a shorter stem. One suffix is
  // removed: "clip_proxy_proxy.mp4" gives "clip_proxy".
  if (stem.size() >= suffix.size() && stem.compare(stem.size() - suffix.size(), suffix.size(), suffix) == 0)
    stem.resize(stem.size() - suffix.size());
  return stem;
}

std::string proxy_file_name(const std::filesystem::path& path) {
  std::string stem;
  // Going through last_name lets "/media/Clip.mov/" give "Clip_proxy.mp4", where the stem of the
  // whole path would be empty. Case is kept here, unlike in base_name.
  if (auto name = last_name(path)) stem = std::filesystem::path(*name).stem().native();
  if (stem.empty() || !is_valid_utf8(stem)) stem = "output";
  return stem + "_proxy.mp4";
}

}  // namespace quillfern
