// The processing jobs' rows: statements, row decoding with the listing's quick readers, writes.
#include "queue/persistence.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "base/log.h"
#include "base/time.h"
#include "json/json.h"
#include "queue/job.h"
#include "queue/persistence_internal.h"
#include "queue/sql_statement.h"

namespace quillfern {
namespace {

using store_detail::kTarget;
using store_detail::lossy_path;
using store_detail::read_word;
using store_detail::storable_progress;

constexpr const char* kInsertJob = R"sql(
INSERT INTO jobs (id, source_path, proxy_path, file_size, proxy_file_size, status, progress,
    error_message, project_id, upload_id, upload_progress, hardware_encoder, created_at,
    updated_at, media_id, processing_mode, process_with_azure, job_type, matched_proxy_id,
    output_directory, upload_source_after_proxy)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21)
)sql";

constexpr const char* kUpdateJob = R"sql(
UPDATE jobs SET proxy_path = ?1, proxy_file_size = ?2, status = ?3, progress = ?4,
    error_message = ?5, upload_id = ?6, upload_progress = ?7, hardware_encoder = ?8,
    updated_at = ?9, media_id = ?10, processing_mode = ?11, process_with_azure = ?12,
    job_type = ?13, matched_proxy_id = ?14, output_directory = ?15,
    upload_source_after_proxy = ?16, project_id = ?17
WHERE id = ?18
)sql";

constexpr const char* kListJobs = R"sql(
SELECT id, source_path, proxy_path, file_size, proxy_file_size, status, progress,
    error_message, project_id, upload_id, upload_progress, hardware_encoder, created_at,
    updated_at, media_id, processing_mode, process_with_azure, job_type, matched_proxy_id,
    output_directory, upload_source_after_proxy
FROM jobs ORDER BY created_at DESC
)sql";

constexpr const char* kStatusOfJob = "SELECT status FROM jobs WHERE id = ?1";
constexpr const char* kDeleteJob = "DELETE FROM jobs WHERE id = ?1";
constexpr const char* kDeleteFinishedJobs = "DELETE FROM jobs WHERE status IN ('complete', 'failed', 'cancelled')";

template <class E>
const char* enum_text(E value) {
  const auto& texts = json::DescribeEnum<E>::texts;
  const auto i = static_cast<std::size_t>(value);
  return i < texts.size() ? texts[i] : texts[0];
}

inline std::int64_t digit_at(const char* p, unsigned& bad) {
  const unsigned d = static_cast<unsigned char>(*p) - unsigned{'0'};
  bad |= d > 9 ? 1u : 0u;
  return d;
}

inline std::int64_t two_digits(const char* p, unsigned& bad) { return digit_at(p, bad) * 10 + digit_at(p + 1, bad); }

// Reads the form this store writes, "YYYY-MM-DDThh:mm:ss", an optional "." with 3, 6 or 9
// digits, then "+00:00", with the same checks and arithmetic as parse_rfc3339. None for any
// other text, which then goes to parse_rfc3339 itself: this is only the quick road for the
// listing, which reads two timestamps of every job on every pass of the queue.
std::optional<UtcTime> read_store_time(std::string_view s) {
  const std::size_t n = s.size();
  if (n != 25 && n != 29 && n != 32 && n != 35) return std::nullopt;
  const char* p = s.data();
  if (p[4] != '-' || p[7] != '-' || p[10] != 'T' || p[13] != ':' || p[16] != ':' || (n > 25 && p[19] != '.') ||
      std::memcmp(p + n - 6, "+00:00", 6) != 0) {
    return std::nullopt;
  }
  unsigned bad = 0;  // not zero when a digit position holds something else
  const std::int64_t year = two_digits(p, bad) * 100 + two_digits(p + 2, bad);
  const std::int64_t month = two_digits(p + 5, bad), day = two_digits(p + 8, bad);
  const std::int64_t hour = two_digits(p + 11, bad), minute = two_digits(p + 14, bad), second = two_digits(p + 17, bad);
  std::int64_t nanos = 0;
  if (n > 25) {
    for (std::size_t i = 20; i < n - 6; ++i) nanos = nanos * 10 + digit_at(p + i, bad);
    for (std::size_t width = n - 26; width < 9; ++width) nanos *= 10;
  }
  if (bad) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{static_cast<int>(year)},
                                        std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const std::int64_t days = std::chrono::sys_days{ymd}.time_since_epoch().count();
  const __int128 total =
      static_cast<__int128>(days * 86'400 + hour * 3'600 + minute * 60 + second) * 1'000'000'000 + nanos;
  if (total < std::numeric_limits<std::int64_t>::min() || total > std::numeric_limits<std::int64_t>::max()) {
    return std::nullopt;
  }
  return UtcTime{std::chrono::nanoseconds{static_cast<std::int64_t>(total)}};
}

}  // namespace

namespace store_detail {

// A stored timestamp that does not read becomes the time of reading.
UtcTime read_time_or_now(std::string_view text) {
  if (auto t = read_store_time(text)) return *t;
  if (auto t = parse_rfc3339(text)) return *t;
  return utc_now();
}

}  // namespace store_detail

namespace {

using store_detail::read_time_or_now;

enum JobColumn {
  kJobId,
  kJobSourcePath,
  kJobProxyPath,
  kJobFileSize,
  kJobProxyFileSize,
  kJobStatus,
  kJobProgress,
  kJobErrorMessage,
  kJobProjectId,
  kJobUploadId,
  kJobUploadProgress,
  kJobHardwareEncoder,
  kJobCreatedAt,
  kJobUpdatedAt,
  kJobMediaId,
  kJobProcessingMode,
  kJobProcessWithAzure,
  kJobJobType,
  kJobMatchedProxyId,
  kJobOutputDirectory,
  kJobUploadSourceAfterProxy,
};

std::optional<HardwareEncoder> read_encoder(const std::optional<std::string_view>& text) {
  if (!text) return std::nullopt;
  if (*text == "Nvenc") return HardwareEncoder::Nvenc;
  if (*text == "Qsv") return HardwareEncoder::Qsv;
  if (*text == "VideoToolbox") return HardwareEncoder::VideoToolbox;
  return HardwareEncoder::None;
}

// Reads exactly the text this store writes for an upload state,
//   {"uploaded_bytes":N,"total_bytes":N,"completed_parts":[N,...],"current_part":N|null}
// optionally followed, before the closing brace, by
//   ,"source_file":{"device":N,"inode":N,"size":N,"mtime_ns":N,"ctime_ns":N}
// and then by
//   ,"part_hashes":["<32 lower-case hex digits>",...]
// with plain JSON integers (no sign, no leading zero, at most 19 digits). Anything else is left to
// the JSON reader, which reads this form to the same value: this is only the quick road for the
// listing, which decodes every job on every pass of the queue.
class CanonicalUploadProgress {
 public:
  explicit CanonicalUploadProgress(std::string_view t) : p_(t.data()), end_(t.data() + t.size()) {}

  std::optional<UploadProgress> read() {
    UploadProgress p;
    if (!lit("{\"uploaded_bytes\":") || !number(p.uploaded_bytes) || !lit(",\"total_bytes\":") ||
        !number(p.total_bytes) || !lit(",\"completed_parts\":[")) {
      return std::nullopt;
    }
    if (!lit("]")) {
      // One allocation for the list: count its elements first.
      const void* close = std::memchr(p_, ']', static_cast<std::size_t>(end_ - p_));
      if (!close) return std::nullopt;
      p.completed_parts.reserve(1 + static_cast<std::size_t>(std::count(p_, static_cast<const char*>(close), ',')));
      do {
        std::uint64_t part = 0;
        if (!number(part)) return std::nullopt;
        p.completed_parts.push_back(part);
      } while (lit(","));
      if (!lit("]")) return std::nullopt;
    }
    if (!lit(",\"current_part\":")) return std::nullopt;
    if (!lit("null")) {
      std::uint64_t current = 0;
      if (!number(current)) return std::nullopt;
      p.current_part = current;
    }
    if (lit(",\"source_file\":{\"device\":")) {
      FileIdentity f;
      if (!number(f.device) || !lit(",\"inode\":") || !number(f.inode) || !lit(",\"size\":") ||
          !number(f.size) || !lit(",\"mtime_ns\":") || !signed_number(f.mtime_ns) || !lit(",\"ctime_ns\":") ||
          !signed_number(f.ctime_ns) || !lit("}")) {
        return std::nullopt;
      }
      p.source_file = f;
    }
    if (lit(",\"part_hashes\":[")) {
      std::vector<std::string> hashes;
      hashes.reserve(p.completed_parts.size());
      if (!lit("]")) {
        do {
          std::string h;
          if (!hash(h)) return std::nullopt;
          hashes.push_back(std::move(h));
        } while (lit(","));
        if (!lit("]")) return std::nullopt;
      }
      p.part_hashes = std::move(hashes);
    }
    if (!lit("}") || p_ != end_) return std::nullopt;
    return p;
  }

 private:
  template <std::size_t N>
  bool lit(const char (&s)[N]) {
    constexpr std::size_t n = N - 1;
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, s, n) != 0) return false;
    p_ += n;
    return true;
  }
  // Up to 19 digits, which cannot overflow; longer numbers are left to the JSON reader. What
  // follows a number is checked by the next literal, so a fraction or an exponent fails there.
  [[gnu::always_inline]] bool number(std::uint64_t& out) {
    const char* start = p_;
    std::uint64_t v = 0;
    for (unsigned d; p_ != end_ && (d = static_cast<unsigned char>(*p_) - unsigned{'0'}) < 10; ++p_) v = v * 10 + d;
    const auto n = p_ - start;
    if (n == 0 || n > 19 || (n > 1 && *start == '0')) return false;
    out = v;
    return true;
  }

  // A quoted hash as this store writes it: 32 lower-case hex digits, nothing to unescape.
  bool hash(std::string& out) {
    constexpr std::size_t kDigits = 32;
    if (static_cast<std::size_t>(end_ - p_) < kDigits + 2 || *p_ != '"' || p_[kDigits + 1] != '"') return false;
    for (std::size_t i = 1; i <= kDigits; ++i) {
      const char c = p_[i];
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    out.assign(p_ + 1, kDigits);
    p_ += kDigits + 2;
    return true;
  }

  // A number as above that fits a signed 64-bit integer; a sign is left to the JSON reader.
  bool signed_number(std::int64_t& out) {
    std::uint64_t v = 0;
    if (!number(v) || v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(v);
    return true;
  }

  const char* p_;
  const char* end_;
};

// The stored upload state; any fault in it leaves the job without one.
std::optional<UploadProgress> read_upload_progress(const std::optional<std::string_view>& text) {
  if (!text) return std::nullopt;
  if (auto quick = CanonicalUploadProgress(*text).read()) return quick;
  auto parsed = json::from_text<UploadProgress>(*text);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

// Reads the columns in a fixed order; the first failing read is the row's error. The row is
// decoded in place, into the caller's record.
Status read_job_row(sqlite3_stmt* stmt, QueueJob& job) {
  sql::RowReader r(stmt);
  job.upload_progress = read_upload_progress(r.opt_view(kJobUploadProgress));
  job.hardware_encoder = read_encoder(r.opt_view(kJobHardwareEncoder));
  if (auto p = r.opt_text(kJobProxyPath)) job.proxy_path.emplace(std::move(*p));
  auto mode = r.opt_view(kJobProcessingMode);
  job.processing_mode = mode ? read_word(*mode, &parse_processing_mode) : ProcessingMode::Normal;
  job.process_with_azure = r.opt_int(kJobProcessWithAzure).value_or(0) != 0;
  auto type = r.opt_view(kJobJobType);
  job.job_type = type ? read_word(*type, &parse_job_type) : JobType::Proxy;
  job.matched_proxy_id = r.opt_text(kJobMatchedProxyId);
  if (auto p = r.opt_text(kJobOutputDirectory)) job.output_directory.emplace(std::move(*p));
  job.upload_source_after_proxy = r.opt_int(kJobUploadSourceAfterProxy).value_or(0) != 0;
  job.id = r.text(kJobId);
  job.source_path = std::filesystem::path(r.text(kJobSourcePath));
  job.file_size = r.u64(kJobFileSize);
  job.proxy_file_size = r.opt_u64(kJobProxyFileSize);
  job.status = read_word(r.text_view(kJobStatus), &parse_job_status);
  job.progress = r.real(kJobProgress);
  job.error_message = r.opt_text(kJobErrorMessage);
  job.project_id = r.text(kJobProjectId);
  job.upload_id = r.opt_text(kJobUploadId);
  job.created_at = read_time_or_now(r.text_view(kJobCreatedAt));
  job.updated_at = read_time_or_now(r.text_view(kJobUpdatedAt));
  job.media_id = r.opt_text(kJobMediaId);
  if (r.failed()) return fail(r.error());
  return {};
}

}  // namespace

// ---- Jobs. ----

Status Database::insert_job(const QueueJob& job) {
  auto stmt = sql::Statement::kept(db_, &insert_job_stmt_, kInsertJob);
  if (!stmt) return std::move(stmt).take_error();
  std::optional<std::string> upload_progress;
  if (job.upload_progress) {
    auto t = json::to_text(*job.upload_progress);
    if (!t) return std::move(t).take_error();
    upload_progress = std::move(t).value();
  }
  auto& s = *stmt;
  s.bind_text(1, job.id);
  s.bind_text(2, lossy_path(job.source_path));
  s.bind_opt_text(3, lossy_path(job.proxy_path));
  s.bind_u64(4, job.file_size, "file_size");
  s.bind_opt_u64(5, job.proxy_file_size, "proxy_file_size");
  s.bind_text(6, enum_text(job.status));
  s.bind_real(7, storable_progress(job.progress));
  s.bind_opt_text(8, job.error_message);
  s.bind_text(9, job.project_id);
  s.bind_opt_text(10, job.upload_id);
  s.bind_opt_text(11, upload_progress);
  s.bind_opt_text(12, job.hardware_encoder ? std::optional<std::string>(enum_text(*job.hardware_encoder)) : std::nullopt);
  s.bind_text(13, to_rfc3339_store(job.created_at));
  s.bind_text(14, to_rfc3339_store(job.updated_at));
  s.bind_opt_text(15, job.media_id);
  s.bind_text(16, enum_text(job.processing_mode));
  s.bind_int(17, job.process_with_azure ? 1 : 0);
  s.bind_text(18, enum_text(job.job_type));
  s.bind_opt_text(19, job.matched_proxy_id);
  s.bind_opt_text(20, lossy_path(job.output_directory));
  s.bind_int(21, job.upload_source_after_proxy ? 1 : 0);
  return s.run();
}

Status Database::update_job(const QueueJob& job) {
  auto stmt = sql::Statement::prepare(db_, kUpdateJob);
  if (!stmt) return std::move(stmt).take_error();
  std::optional<std::string> upload_progress;
  if (job.upload_progress) {
    auto t = json::to_text(*job.upload_progress);
    if (!t) return std::move(t).take_error();
    upload_progress = std::move(t).value();
  }
  auto& s = *stmt;
  s.bind_opt_text(1, lossy_path(job.proxy_path));
  s.bind_opt_u64(2, job.proxy_file_size, "proxy_file_size");
  s.bind_text(3, enum_text(job.status));
  s.bind_real(4, storable_progress(job.progress));
  s.bind_opt_text(5, job.error_message);
  s.bind_opt_text(6, job.upload_id);
  s.bind_opt_text(7, upload_progress);
  s.bind_opt_text(8, job.hardware_encoder ? std::optional<std::string>(enum_text(*job.hardware_encoder)) : std::nullopt);
  s.bind_text(9, to_rfc3339_store(job.updated_at));
  s.bind_opt_text(10, job.media_id);
  s.bind_text(11, enum_text(job.processing_mode));
  s.bind_int(12, job.process_with_azure ? 1 : 0);
  s.bind_text(13, enum_text(job.job_type));
  s.bind_opt_text(14, job.matched_proxy_id);
  s.bind_opt_text(15, lossy_path(job.output_directory));
  s.bind_int(16, job.upload_source_after_proxy ? 1 : 0);
  s.bind_text(17, job.project_id);
  s.bind_text(18, job.id);
  return s.run();
}

Status Database::update_job_durably(const QueueJob& job) {
  return synced([&] { return update_job(job); });
}

Status Database::update_job_with_follow_up(const QueueJob& job, const QueueJob& follow_up) {
  return synced([&]() -> Status {
    if (auto s = sql::run_once(db_, "BEGIN IMMEDIATE"); !s) return s;
    const auto rollback = [this](Status failed) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      return failed;
    };
    if (auto s = insert_job(follow_up); !s) return rollback(std::move(s));
    if (auto s = update_job(job); !s) return rollback(std::move(s));
    if (auto s = sql::run_once(db_, "COMMIT"); !s) return rollback(std::move(s));
    return {};
  });
}

Result<std::vector<QueueJob>> Database::get_all_jobs() {
  auto stmt = sql::Statement::prepare(db_, kListJobs);
  if (!stmt) {
    log::error(kTarget, "Failed to prepare get_all_jobs query: {}", stmt.error());
    return std::move(stmt).take_error();
  }
  std::vector<QueueJob> jobs;
  jobs.reserve(last_job_count_);
  for (;;) {
    auto step = stmt->step();
    if (!step) {
      log::error(kTarget, "Failed to collect jobs: {}", step.error());
      return std::move(step).take_error();
    }
    if (!*step) break;
    if (auto read = read_job_row(stmt->handle(), jobs.emplace_back()); !read) {
      log::error(kTarget, "Failed to collect jobs: {}", read.error());
      return std::move(read).take_error();
    }
  }
  last_job_count_ = jobs.size();
  return jobs;
}

Result<std::optional<QueueJob>> Database::get_job(std::string_view id) {
  auto jobs = get_all_jobs();
  if (!jobs) return std::move(jobs).take_error();
  for (auto& job : *jobs) {
    if (job.id == id) return std::optional<QueueJob>(std::move(job));
  }
  return std::optional<QueueJob>();
}

Result<std::optional<JobStatus>> Database::job_status(std::string_view id) {
  auto stmt = sql::Statement::prepare(db_, kStatusOfJob);
  if (!stmt) return std::move(stmt).take_error();
  stmt->bind_text(1, id);
  auto step = stmt->step();
  if (!step) return std::move(step).take_error();
  if (!*step) return std::optional<JobStatus>();
  sql::RowReader r(stmt->handle());
  const JobStatus status = read_word(r.text_view(0), &parse_job_status);
  if (r.failed()) return fail(r.error());
  return std::optional<JobStatus>(status);
}

// ---- Removals. ----

namespace {

// Lowers the connection's sync level to NORMAL for one autocommit statement and puts it back
// after. In write-ahead-log mode NORMAL syncs only at checkpoints, so the commit costs a write to
// the log instead of a sync of it: clearing a history of thousands of jobs row by row would
// otherwise wait for a sync per row.
class UnsyncedCommit {
 public:
  explicit UnsyncedCommit(sqlite3* db) : db_(db) {
    if (!sqlite3_get_autocommit(db_)) return;  // inside a transaction its commit decides
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, "PRAGMA synchronous", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
      level_ = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
    if (level_ > kNormal) sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  }
  ~UnsyncedCommit() {
    if (level_ <= kNormal) return;
    const std::string restore = "PRAGMA synchronous=" + std::to_string(level_);
    sqlite3_exec(db_, restore.c_str(), nullptr, nullptr, nullptr);
  }
  UnsyncedCommit(const UnsyncedCommit&) = delete;
  UnsyncedCommit& operator=(const UnsyncedCommit&) = delete;

 private:
  static constexpr int kNormal = 1;
  sqlite3* db_;
  int level_ = kNormal;
};

}  // namespace

Status Database::delete_job(std::string_view id) {
  auto stmt = sql::Statement::prepare(db_, kDeleteJob);
  if (!stmt) return std::move(stmt).take_error();
  stmt->bind_text(1, id);
  UnsyncedCommit unsynced(db_);
  return stmt->run();
}

Status Database::delete_finished_jobs() { return sql::run_once(db_, kDeleteFinishedJobs); }

}  // namespace quillfern
