// The store's file: opening it, its schema and the steps that update an older one, its lifetime.
#include "queue/persistence.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include "base/file_io.h"
#include "base/log.h"
#include "platform/paths.h"
#include "queue/persistence_internal.h"
#include "queue/sql_statement.h"

namespace quillfern {
namespace {

using store_detail::kTarget;

constexpr const char* kDatabaseFileName = "quillfern.db";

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

// Records of the files the agent made or was pointed at on the user's disks, beside the jobs.
constexpr const char* kFileRecordSteps[] = {
    "CREATE TABLE IF NOT EXISTS cache_files (path BLOB PRIMARY KEY, size INTEGER, head_hash TEXT)",
    "CREATE TABLE IF NOT EXISTS folder_mounts (folder BLOB PRIMARY KEY, mount_point BLOB NOT NULL)",
};

// The mount point a download's folder was on when it was queued, and the identity of the file
// system mounted there (see platform/file_system_id.h); a chosen folder's likewise. Rows of
// before the identity keep NULL there, and the mount point alone decides for them.
constexpr const char* kDownloadMountSteps[] = {
    "ALTER TABLE download_jobs ADD COLUMN destination_mount TEXT",
    "ALTER TABLE download_jobs ADD COLUMN destination_file_system TEXT",
    "ALTER TABLE folder_mounts ADD COLUMN file_system TEXT",
};

// What ended downloads left on their drives, until it is released (a table of its own: it
// outlives the rows).
constexpr const char* kDownloadLeftoverSteps[] = {
    "CREATE TABLE IF NOT EXISTS download_leftovers (id TEXT PRIMARY KEY, destination_path TEXT NOT NULL, "
    "part_record TEXT, placed INTEGER NOT NULL DEFAULT 0, destination_mount TEXT, destination_file_system TEXT)",
};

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
// loses nothing; a power loss may lose the last commits but never corrupts the file. The writes
// that record a step of the service are synced at their commit (Database::synced). A file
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

}  // namespace

// ---- Opening. ----

Result<Database> Database::open() {
  const auto dir = platform::app_data_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  // The folder holds the access token's store and the page storage: the user's alone.
  if (::chmod(dir.c_str(), 0700) != 0) return fail(system_text(errno));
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
  for (const char* step : kFileRecordSteps)
    if (auto s = exec_batch(raw, step); !s) return std::move(s).take_error();
  for (const char* step : kDownloadMountSteps) run_column_step(raw, step);
  for (const char* step : kDownloadLeftoverSteps)
    if (auto s = exec_batch(raw, step); !s) return std::move(s).take_error();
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

std::uint64_t Database::change_count() const {
  return db_ ? static_cast<std::uint64_t>(sqlite3_total_changes64(db_)) : 0;
}

}  // namespace quillfern
