#include "queue/persistence.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include "base/base64.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "download/job.h"
#include "download/recovery.h"
#include "events.h"
#include "json/json.h"
#include "platform/data_protection.h"
#include "platform/paths.h"
#include "queue/job.h"
#include "queue/sql_statement.h"
#include "settings.h"

namespace quillfern {
namespace {

constexpr std::string_view kTarget = "quillfern_proxy_client_lib::queue::persistence";
constexpr const char* kDatabaseFileName = "quillfern.db";
// Marks an api_key stored in its protected form.
constexpr std::string_view kProtectedPrefix = "dpapi:";


// ---- Schema. Every statement is safe to run again on an up-to-date file. ----

constexpr const char* kBatchA = R"sql(
CREATE TABLE IF NOT EXISTS jobs (
    id TEXT PRIMARY KEY,
    source_path TEXT NOT NULL,
    proxy_path TEXT,
    file_size INTEGER NOT NULL,
    status TEXT NOT NULL,
    progress REAL NOT NULL DEFAULT 0.0,
    error_message TEXT,
    project_id TEXT NOT NULL,
    upload_id TEXT,
    upload_progress TEXT,
    hardware_encoder TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    media_id TEXT
);
CREATE INDEX IF NOT EXISTS idx_status ON jobs(status);
CREATE INDEX IF NOT EXISTS idx_created_at ON jobs(created_at);
CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
)sql";

// Added one by one; each fails harmlessly (duplicate column) on a file that already has it.
constexpr const char* kJobColumnSteps[] = {
    "ALTER TABLE jobs ADD COLUMN media_id TEXT",
    "ALTER TABLE jobs ADD COLUMN processing_mode TEXT DEFAULT 'normal'",
    "ALTER TABLE jobs ADD COLUMN process_with_azure INTEGER DEFAULT 0",
    "ALTER TABLE jobs ADD COLUMN job_type TEXT DEFAULT 'proxy'",
    "ALTER TABLE jobs ADD COLUMN matched_proxy_id TEXT",
    "CREATE INDEX IF NOT EXISTS idx_job_type ON jobs(job_type)",
    "ALTER TABLE jobs ADD COLUMN output_directory TEXT",
    "ALTER TABLE jobs ADD COLUMN proxy_file_size INTEGER",
    "ALTER TABLE jobs ADD COLUMN upload_source_after_proxy INTEGER DEFAULT 0",
};

constexpr const char* kBatchB = R"sql(
CREATE TABLE IF NOT EXISTS project_cache (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    role TEXT,
    can_edit INTEGER NOT NULL DEFAULT 1,
    cached_at TEXT NOT NULL
);
)sql";

constexpr const char* kBatchC = R"sql(
CREATE TABLE IF NOT EXISTS download_jobs (
    id TEXT PRIMARY KEY,
    media_id TEXT NOT NULL,
    project_id TEXT NOT NULL DEFAULT '',
    filename TEXT NOT NULL,
    destination_path TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    progress REAL NOT NULL DEFAULT 0.0,
    bytes_downloaded INTEGER NOT NULL DEFAULT 0,
    total_bytes INTEGER NOT NULL DEFAULT 0,
    download_url TEXT,
    url_expires_at TEXT,
    error_message TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_download_status ON download_jobs(status);
CREATE INDEX IF NOT EXISTS idx_download_created_at ON download_jobs(created_at);
)sql";

constexpr const char* kDownloadColumnSteps[] = {
    "ALTER TABLE download_jobs ADD COLUMN project_id TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE download_jobs ADD COLUMN download_type TEXT NOT NULL DEFAULT 'original'",
    "ALTER TABLE download_jobs ADD COLUMN share_token TEXT",
    "ALTER TABLE download_jobs ADD COLUMN part_record TEXT",
};

// ---- Statements. ----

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

constexpr const char* kLoadSettings = "SELECT value FROM settings WHERE key = 'app_settings'";
constexpr const char* kSaveSettings = "INSERT OR REPLACE INTO settings (key, value) VALUES ('app_settings', ?1)";

constexpr const char* kClearCache = "DELETE FROM project_cache";
constexpr const char* kCacheProject =
    "INSERT INTO project_cache (id, name, role, can_edit, cached_at) VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr const char* kListCache =
    "SELECT id, name, role, can_edit, cached_at FROM project_cache ORDER BY name ASC";

constexpr const char* kInsertDownload = R"sql(
INSERT INTO download_jobs (id, media_id, project_id, filename, destination_path, status,
    progress, bytes_downloaded, total_bytes, download_url, url_expires_at, error_message,
    created_at, updated_at, download_type, share_token, part_record)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)
)sql";

constexpr const char* kUpdateDownload = R"sql(
UPDATE download_jobs SET status = ?1, progress = ?2, bytes_downloaded = ?3, total_bytes = ?4,
    download_url = ?5, url_expires_at = ?6, error_message = ?7, updated_at = ?8, part_record = ?9
WHERE id = ?10
)sql";

constexpr const char* kUpdateDownloadPart = "UPDATE download_jobs SET part_record = ?1 WHERE id = ?2";

constexpr const char* kListDownloads = R"sql(
SELECT id, media_id, project_id, filename, destination_path, status, progress,
    bytes_downloaded, total_bytes, download_url, url_expires_at, error_message, created_at,
    updated_at, download_type, share_token, part_record
FROM download_jobs ORDER BY created_at DESC
)sql";

constexpr const char* kDeleteJob = "DELETE FROM jobs WHERE id = ?1";
constexpr const char* kDeleteFinishedJobs = "DELETE FROM jobs WHERE status IN ('complete', 'failed', 'cancelled')";
constexpr const char* kDeleteDownload = "DELETE FROM download_jobs WHERE id = ?1";
constexpr const char* kDeletePendingDownloads = "DELETE FROM download_jobs WHERE status = 'pending'";
constexpr const char* kDeleteCompletedDownloads = "DELETE FROM download_jobs WHERE status = 'completed'";

template <class E>
const char* enum_text(E value) {
  const auto& texts = json::DescribeEnum<E>::texts;
  const auto i = static_cast<std::size_t>(value);
  return i < texts.size() ? texts[i] : texts[0];
}

std::string lossy_path(const std::filesystem::path& p) { return text::lossy_utf8(p.native()); }

std::optional<std::string> lossy_path(const std::optional<std::filesystem::path>& p) {
  if (!p) return std::nullopt;
  return lossy_path(*p);
}

std::optional<std::string> stored_part(const std::optional<PartRecord>& part) {
  if (!part) return std::nullopt;
  return part_record_text(*part);
}

std::optional<std::string> store_time(const std::optional<UtcTime>& t) {
  if (!t) return std::nullopt;
  return to_rfc3339_store(*t);
}

// SQLite turns a NaN into NULL, which the NOT NULL progress columns refuse: the whole status
// write would be lost. A progress that is not a number is kept as 0.
double storable_progress(double p) { return std::isfinite(p) ? p : 0.0; }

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

// A stored timestamp that does not read becomes the time of reading.
UtcTime read_time_or_now(std::string_view text) {
  if (auto t = read_store_time(text)) return *t;
  if (auto t = parse_rfc3339(text)) return *t;
  return utc_now();
}

Status exec_batch(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(sqlite3_errmsg(db));
  return {};
}

// A column step fails harmlessly on a file that already has its column. Any other failure (a
// read-only or full disk, a locked file) would only show later, as a missing column in some
// statement: it is logged here, and opening goes on as it always has.
void run_column_step(sqlite3* db, const char* step) {
  if (sqlite3_exec(db, step, nullptr, nullptr, nullptr) == SQLITE_OK) return;
  const std::string_view message = sqlite3_errmsg(db);
  if (message.starts_with("duplicate column name")) return;
  log::error(kTarget, "Failed to update the store's schema ({}): {}", step, message);
}

// The write-ahead log lets a commit append to one file instead of syncing the journal and the
// database each time, and synchronous=NORMAL syncs only at checkpoints: a crash of the agent
// loses nothing; a power loss may lose the last commits but never corrupts the file. A file
// that cannot switch (read-only, a file system without shared memory) keeps its journal.
void use_write_ahead_log(sqlite3* db) {
  auto mode = sql::Statement::prepare(db, "PRAGMA journal_mode=WAL");
  std::string got;
  if (mode) {
    if (auto row = mode->step(); row && *row) {
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(mode->handle(), 0));
      got = t ? t : "";
    } else if (!row) {
      got = row.error();
    }
  } else {
    got = mode.error();
  }
  if (got != "wal") log::warn(kTarget, "The store keeps its rollback journal: {}", got);
  sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
}

// The first problem PRAGMA quick_check finds, as SQLite's text for a damaged file; or the
// engine's error when the file cannot be read as a store at all ("file is not a database").
Status check_store(sqlite3* db) {
  auto check = sql::Statement::prepare(db, "PRAGMA quick_check(1)");
  if (!check) return std::move(check).take_error();
  auto row = check->step();
  if (!row) return std::move(row).take_error();
  const auto* t = *row ? reinterpret_cast<const char*>(sqlite3_column_text(check->handle(), 0)) : nullptr;
  if (!t || std::string_view(t) != "ok") return fail(sqlite3_errstr(SQLITE_CORRUPT));
  return {};
}

// Creates the file 0600 before SQLite opens it (SQLite gives its journal files the mode of the
// main file) and narrows an existing one. When this fails, the open reports SQLite's own error.
void make_private_file(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    ::close(fd);
  }
}

// ---- Row decoding. ----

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

// A stored word as written by this store reads without the full lower-casing of the parsers;
// any other text goes through them.
template <class E>
E read_word(std::string_view word, E (*parse)(std::string_view)) {
  static constexpr auto words = [] {
    constexpr auto& texts = json::DescribeEnum<E>::texts;
    std::array<std::string_view, texts.size()> out{};
    for (std::size_t i = 0; i < texts.size(); ++i) out[i] = texts[i];
    return out;
  }();
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (word.size() == words[i].size() && std::memcmp(word.data(), words[i].data(), word.size()) == 0) {
      return static_cast<E>(i);
    }
  }
  return parse(word);
}

std::optional<HardwareEncoder> read_encoder(const std::optional<std::string_view>& text) {
  if (!text) return std::nullopt;
  if (*text == "Nvenc") return HardwareEncoder::Nvenc;
  if (*text == "Qsv") return HardwareEncoder::Qsv;
  if (*text == "VideoToolbox") return HardwareEncoder::VideoToolbox;
  return HardwareEncoder::None;
}

// Reads exactly the text this store writes for an upload state,
//   {"uploaded_bytes":N,"total_bytes":N,"completed_parts":[N,...],"current_part":N|null}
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

enum DownloadColumn {
  kDlId,
  kDlMediaId,
  kDlProjectId,
  kDlFilename,
  kDlDestinationPath,
  kDlStatus,
  kDlProgress,
  kDlBytesDownloaded,
  kDlTotalBytes,
  kDlDownloadUrl,
  kDlUrlExpiresAt,
  kDlErrorMessage,
  kDlCreatedAt,
  kDlUpdatedAt,
  kDlDownloadType,
  kDlShareToken,
  kDlPartRecord,
};

std::string unprotect_secret(const std::string& stored);

Result<DownloadJob> read_download_row(sqlite3_stmt* stmt) {
  sql::RowReader r(stmt);
  DownloadJob job;
  if (auto t = r.opt_view(kDlUrlExpiresAt)) job.url_expires_at = parse_rfc3339(*t);
  job.id = r.text(kDlId);
  job.media_id = r.text(kDlMediaId);
  job.project_id = r.text(kDlProjectId);
  job.filename = r.text(kDlFilename);
  job.destination_path = std::filesystem::path(r.text(kDlDestinationPath));
  job.status = read_word(r.text_view(kDlStatus), &parse_download_status);
  job.progress = r.real(kDlProgress);
  job.bytes_downloaded = r.u64(kDlBytesDownloaded);
  job.total_bytes = r.u64(kDlTotalBytes);
  job.download_url = r.opt_text(kDlDownloadUrl);
  job.error_message = r.opt_text(kDlErrorMessage);
  job.created_at = read_time_or_now(r.text_view(kDlCreatedAt));
  job.updated_at = read_time_or_now(r.text_view(kDlUpdatedAt));
  // These two came with later versions of the table: whatever they hold never fails the row.
  job.download_type = r.lenient_text(kDlDownloadType).value_or("original");
  job.share_token = r.lenient_text(kDlShareToken);
  if (job.share_token) job.share_token = unprotect_secret(*job.share_token);
  if (auto part = r.lenient_text(kDlPartRecord)) job.part = parse_part_record(*part);
  if (r.failed()) return fail(r.error());
  return job;
}

Result<CachedProject> read_project_row(sqlite3_stmt* stmt) {
  sql::RowReader r(stmt);
  CachedProject p;
  p.id = r.text(0);
  p.name = r.text(1);
  p.role = r.opt_text(2);
  p.can_edit = r.i32(3) != 0;
  if (r.failed()) return fail(r.error());
  return p;
}

// ---- Secrets at rest: api_key, and the share token of a shared download. ----

Result<std::string> protect_secret(const std::string& value, std::string_view what) {
  if (value.empty()) return std::string();
  auto protected_bytes = platform::protect_for_user(value);
  if (!protected_bytes) return fail(fmt::format("Failed to protect {}: {}", what, protected_bytes.error()));
  return std::string(kProtectedPrefix) + base64::encode(*protected_bytes);
}

Result<std::string> protect_api_key(const std::string& token) { return protect_secret(token, "the access token"); }

// A value that does not unprotect (a file from another account or machine) reads as no token:
// the user is signed out, everything else still loads. A plain value is taken as it is.
std::string unprotect_secret(const std::string& stored) {
  if (stored.compare(0, kProtectedPrefix.size(), kProtectedPrefix) != 0) return stored;
  auto raw = base64::decode(std::string_view(stored).substr(kProtectedPrefix.size()));
  if (!raw) return {};
  auto plain = platform::unprotect_for_user(*raw);
  if (!plain || !text::is_valid_utf8(*plain)) return {};
  return std::move(plain).value();
}

}  // namespace

// ---- Opening. ----

Result<Database> Database::open() {
  const auto dir = platform::app_data_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  // The folder holds the access token's store and the page storage: the user's alone.
  if (::chmod(dir.c_str(), 0700) != 0) return fail(std::error_code(errno, std::generic_category()).message());
  return open_at(dir / kDatabaseFileName);
}

Result<Database> Database::open_at(const std::filesystem::path& file) {
  // A URI name ("file:...") carries its own parameters and is opened as SQLite reads it.
  if (!file.native().starts_with("file:")) make_private_file(file);
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close(raw);
    return fail(message);
  }
  Database db(raw);
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, 5000);

  // SQLite quietly opens a file it may not write for reading only; the agent would then start
  // and lose every job and setting it is given. Refused here, with SQLite's own text (a URI name
  // that asks for reading only gets what it asked for).
  const bool uri = file.native().starts_with("file:");
  if (!uri && sqlite3_db_readonly(raw, "main") == 1) return fail(sqlite3_errstr(SQLITE_READONLY));
  // A damaged store is refused before anything is written to it: starting on it would put the
  // defaults and new rows over what may still be rescued. The check reads every page once.
  if (auto s = check_store(raw); !s) return std::move(s).take_error();

  use_write_ahead_log(raw);

  if (auto s = exec_batch(raw, kBatchA); !s) return std::move(s).take_error();
  for (const char* step : kJobColumnSteps) run_column_step(raw, step);
  if (auto s = exec_batch(raw, kBatchB); !s) return std::move(s).take_error();
  if (auto s = exec_batch(raw, kBatchC); !s) return std::move(s).take_error();
  for (const char* step : kDownloadColumnSteps) run_column_step(raw, step);
  return db;
}

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      insert_job_stmt_(std::exchange(other.insert_job_stmt_, nullptr)),
      last_job_count_(other.last_job_count_) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(insert_job_stmt_);
    sqlite3_close(db_);
    db_ = std::exchange(other.db_, nullptr);
    insert_job_stmt_ = std::exchange(other.insert_job_stmt_, nullptr);
    last_job_count_ = other.last_job_count_;
  }
  return *this;
}

Database::~Database() {
  sqlite3_finalize(insert_job_stmt_);
  sqlite3_close(db_);
}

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

Status Database::update_job_with_follow_up(const QueueJob& job, const QueueJob& follow_up) {
  if (auto s = sql::run_once(db_, "BEGIN IMMEDIATE"); !s) return s;
  const auto rollback = [this](Status failed) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return failed;
  };
  if (auto s = insert_job(follow_up); !s) return rollback(std::move(s));
  if (auto s = update_job(job); !s) return rollback(std::move(s));
  if (auto s = sql::run_once(db_, "COMMIT"); !s) return rollback(std::move(s));
  return {};
}

std::uint64_t Database::change_count() const {
  return db_ ? static_cast<std::uint64_t>(sqlite3_total_changes64(db_)) : 0;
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

// ---- Settings. ----

Result<AppSettings> Database::load_settings() {
  auto stmt = sql::Statement::prepare(db_, kLoadSettings);
  if (!stmt) return std::move(stmt).take_error();
  auto step = stmt->step();
  // A read that failed (a locked or damaged file) says nothing about what is stored: the
  // defaults in its place would be saved over the user's row by the next write.
  if (!step) return std::move(step).take_error();
  if (!*step || sqlite3_column_type(stmt->handle(), 0) != SQLITE_TEXT) return AppSettings::defaults();
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt->handle(), 0));
  std::string value(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt->handle(), 0)));
  if (!text::is_valid_utf8(value)) return AppSettings::defaults();
  auto settings = AppSettings::deserialize(value);
  if (!settings) return std::move(settings).take_error();
  settings->api_key = unprotect_secret(settings->api_key);
  return settings;
}

Status Database::save_settings(const AppSettings& settings) {
  AppSettings stored = settings;
  auto key = protect_api_key(settings.api_key);
  if (!key) return std::move(key).take_error();
  stored.api_key = std::move(key).value();
  auto text = stored.serialize();
  if (!text) return std::move(text).take_error();
  auto stmt = sql::Statement::prepare(db_, kSaveSettings);
  if (!stmt) return std::move(stmt).take_error();
  stmt->bind_text(1, *text);
  return stmt->run();
}

// ---- Project cache. ----

Status Database::cache_projects(const std::vector<CachedProject>& projects) {
  // All or nothing, in one commit: a failing project (a repeated id) leaves the old cache as
  // it was, and the list costs one sync instead of one per project.
  if (auto s = sql::run_once(db_, "BEGIN IMMEDIATE"); !s) return s;
  const auto rollback = [this](Status failed) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return failed;
  };
  if (auto s = sql::run_once(db_, kClearCache); !s) return rollback(std::move(s));
  auto stmt = sql::Statement::prepare(db_, kCacheProject);
  if (!stmt) return rollback(std::move(stmt).take_error());
  for (const auto& p : projects) {
    stmt->reset();
    stmt->bind_text(1, p.id);
    stmt->bind_text(2, p.name);
    stmt->bind_opt_text(3, p.role);
    stmt->bind_int(4, p.can_edit ? 1 : 0);
    stmt->bind_text(5, to_rfc3339_store(utc_now()));
    if (auto s = stmt->run(); !s) return rollback(std::move(s));
  }
  if (auto s = sql::run_once(db_, "COMMIT"); !s) return rollback(std::move(s));
  log::info(kTarget, "Cached {} projects for offline access", projects.size());
  return {};
}

namespace {

// Steps a listing statement to its end, reading each row; the first failure ends it.
template <class T, class ReadRow>
Result<std::vector<T>> list_rows(sqlite3* db, const char* sql, ReadRow read_row) {
  auto stmt = sql::Statement::prepare(db, sql);
  if (!stmt) return std::move(stmt).take_error();
  std::vector<T> rows;
  for (;;) {
    auto step = stmt->step();
    if (!step) return std::move(step).take_error();
    if (!*step) break;
    auto row = read_row(stmt->handle());
    if (!row) return std::move(row).take_error();
    rows.push_back(std::move(row).value());
  }
  return rows;
}

}  // namespace

Result<std::vector<CachedProject>> Database::get_cached_projects() {
  return list_rows<CachedProject>(db_, kListCache, read_project_row);
}

Status Database::clear_project_cache() {
  if (auto s = sql::run_once(db_, kClearCache); !s) return s;
  log::info(kTarget, "Cleared project cache");
  return {};
}

// ---- Download jobs. ----

Status Database::insert_download_job(const DownloadJob& job) {
  auto stmt = sql::Statement::prepare(db_, kInsertDownload);
  if (!stmt) return std::move(stmt).take_error();
  auto& s = *stmt;
  s.bind_text(1, job.id);
  s.bind_text(2, job.media_id);
  s.bind_text(3, job.project_id);
  s.bind_text(4, job.filename);
  s.bind_text(5, lossy_path(job.destination_path));
  s.bind_text(6, download_status_text(job.status));
  s.bind_real(7, storable_progress(job.progress));
  s.bind_u64(8, job.bytes_downloaded, "bytes_downloaded");
  s.bind_u64(9, job.total_bytes, "total_bytes");
  s.bind_opt_text(10, job.download_url);
  s.bind_opt_text(11, store_time(job.url_expires_at));
  s.bind_opt_text(12, job.error_message);
  s.bind_text(13, to_rfc3339_store(job.created_at));
  s.bind_text(14, to_rfc3339_store(job.updated_at));
  s.bind_text(15, job.download_type);
  // The share token opens the shared media to whoever holds it: kept like the access token.
  std::optional<std::string> share_token;
  if (job.share_token) {
    auto kept = protect_secret(*job.share_token, "the share token");
    if (!kept) return std::move(kept).take_error();
    share_token = std::move(kept).value();
  }
  s.bind_opt_text(16, share_token);
  s.bind_opt_text(17, stored_part(job.part));
  return s.run();
}

Status Database::update_download_job(const DownloadJob& job) {
  auto stmt = sql::Statement::prepare(db_, kUpdateDownload);
  if (!stmt) return std::move(stmt).take_error();
  auto& s = *stmt;
  s.bind_text(1, download_status_text(job.status));
  s.bind_real(2, storable_progress(job.progress));
  s.bind_u64(3, job.bytes_downloaded, "bytes_downloaded");
  s.bind_u64(4, job.total_bytes, "total_bytes");
  s.bind_opt_text(5, job.download_url);
  s.bind_opt_text(6, store_time(job.url_expires_at));
  s.bind_opt_text(7, job.error_message);
  s.bind_text(8, to_rfc3339_store(job.updated_at));
  s.bind_opt_text(9, stored_part(job.part));
  s.bind_text(10, job.id);
  return s.run();
}

Status Database::update_download_part(std::string_view id, const std::optional<PartRecord>& part) {
  auto stmt = sql::Statement::prepare(db_, kUpdateDownloadPart);
  if (!stmt) return std::move(stmt).take_error();
  stmt->bind_opt_text(1, stored_part(part));
  stmt->bind_text(2, id);
  return stmt->run();
}

Result<std::vector<DownloadJob>> Database::get_download_jobs() {
  return list_rows<DownloadJob>(db_, kListDownloads, read_download_row);
}

Result<std::optional<DownloadJob>> Database::get_download_job(std::string_view id) {
  auto jobs = get_download_jobs();
  if (!jobs) return std::move(jobs).take_error();
  for (auto& job : *jobs) {
    if (job.id == id) return std::optional<DownloadJob>(std::move(job));
  }
  return std::optional<DownloadJob>();
}

// ---- Removals. ----

Status Database::delete_job(std::string_view id) {
  auto stmt = sql::Statement::prepare(db_, kDeleteJob);
  if (!stmt) return std::move(stmt).take_error();
  stmt->bind_text(1, id);
  return stmt->run();
}

Status Database::delete_finished_jobs() { return sql::run_once(db_, kDeleteFinishedJobs); }

Status Database::delete_download_job(std::string_view id) {
  auto stmt = sql::Statement::prepare(db_, kDeleteDownload);
  if (!stmt) return std::move(stmt).take_error();
  stmt->bind_text(1, id);
  return stmt->run();
}

Result<std::uint64_t> Database::delete_pending_downloads() {
  if (auto s = sql::run_once(db_, kDeletePendingDownloads); !s) return std::move(s).take_error();
  return static_cast<std::uint64_t>(sqlite3_changes64(db_));
}

Result<std::uint64_t> Database::delete_completed_downloads() {
  if (auto s = sql::run_once(db_, kDeleteCompletedDownloads); !s) return std::move(s).take_error();
  return static_cast<std::uint64_t>(sqlite3_changes64(db_));
}

// ---- Crash recovery. ----

namespace {

// One pass over the list: every job in status `from` goes back to pending.
enum class Pass { Encoding, Uploading };

Status recover_pass(Database& db, Pass pass) {
  auto jobs = db.get_all_jobs();
  if (!jobs) return std::move(jobs).take_error();
  const JobStatus from = pass == Pass::Encoding ? JobStatus::Encoding : JobStatus::Uploading;
  for (auto& job : *jobs) {
    if (job.status != from) continue;
    if (pass == Pass::Encoding) {
      // The encode starts again from the beginning.
      log::info(kTarget, "Recovering crashed encoding job: {}", job.id);
      job.progress = 0.0;
    } else {
      // upload_id, upload_progress and progress stay: the upload resumes from them.
      log::info(kTarget, "Recovering crashed uploading job: {}", job.id);
    }
    job.status = JobStatus::Pending;
    if (auto s = db.update_job(job); !s) return s;
  }
  return {};
}

}  // namespace

void recover_crashed_jobs(Locked<Database>::Guard guard) {
  Status s = recover_pass(*guard, Pass::Encoding);
  if (s) s = recover_pass(*guard, Pass::Uploading);
  // Downloads go on even when the jobs could not: they are rows of their own.
  if (Status d = recover_interrupted_downloads(*guard); !d) {
    log::error("quillfern_proxy_client_lib", "Failed to recover interrupted downloads: {}", d.error());
  }
  { [[maybe_unused]] auto release = std::move(guard); }
  if (!s) log::error("quillfern_proxy_client_lib", "Failed to recover crashed jobs: {}", s.error());
}

void recover_crashed_jobs(const SharedDatabase& db) { recover_crashed_jobs(db->lock()); }

void spawn_crash_recovery(SharedDatabase db, Locked<Database>::Guard guard) {
  // spawn takes a copyable function; the hold travels in a shared box and is moved out once.
  // The hold is released before the store's handle (members go in reverse order).
  struct Hold {
    SharedDatabase db;
    std::optional<Locked<Database>::Guard> guard;
  };
  auto box = std::make_shared<Hold>(Hold{std::move(db), std::move(guard)});
  spawn([box] {
    if (box->guard) recover_crashed_jobs(std::move(*box->guard));
    box->guard.reset();
  });
}

}  // namespace quillfern
