// The local store: one SQLite connection to "quillfern.db" holding the processing jobs, the
// download jobs, the settings row and the project cache, plus the crash recovery run at start.
//
// A Database is used by one thread at a time: it is shared as Locked<Database> and every call
// is made with that lock held (the connection is opened without SQLite's own mutex).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/task.h"
#include "platform/mounts.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quillfern {

// The records the store reads and writes (queue/job.h, settings.h, events.h, download/job.h).
struct QueueJob;
struct AppSettings;
struct CachedProject;
struct DownloadJob;
struct DownloadLeftover;
struct PartRecord;
enum class JobStatus;

// A file the encoder made in a cache folder, recorded before it was made. `size` and
// `head_hash` (the content hash of its first MiB) tell it apart from a file of someone else's
// at the name later; both are none while the encode that makes it runs, or when it was cut off.
struct CacheFile {
  std::filesystem::path path;
  std::optional<std::uint64_t> size;
  std::optional<std::string> head_hash;
};

class Database {
 public:
  // Opens "quillfern.db" in platform::app_data_dir(), creating the folder (0700) when missing,
  // and brings the schema up to date.
  static Result<Database> open();
  // The same for a file of the caller's choice (tests, benchmarks). Its folder must exist.
  static Result<Database> open_at(const std::filesystem::path& file);

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Jobs.
  Status insert_job(const QueueJob& job);
  // Writes every changeable column of the row with the job's id; an unknown id changes nothing.
  // The commit is durable at the next checkpoint: a power cut may lose it (never a crash).
  Status update_job(const QueueJob& job);
  // The same, on the disk when it returns (with every commit before it): for a write that
  // records what the service did (an upload session, a part it took, its completion, the media
  // record), which a power cut must not make the agent do a second time.
  Status update_job_durably(const QueueJob& job);
  // The finished job's row and the follow-up job it made, in one durable commit: a crash or a
  // power cut leaves both stored or neither, so a restart never makes the follow-up a second time.
  Status update_job_with_follow_up(const QueueJob& job, const QueueJob& follow_up);
  // Every job, newest first. One unreadable row fails the whole list.
  Result<std::vector<QueueJob>> get_all_jobs();
  // The job with exactly this id, none when there is none (a scan of get_all_jobs).
  Result<std::optional<QueueJob>> get_job(std::string_view id);
  // Only the status of the job with exactly this id (ids are the table's key, so there is at most
  // one), none when there is none: one row read by key, for a caller that needs nothing else.
  Result<std::optional<JobStatus>> job_status(std::string_view id);

  // Settings: the defaults when no row is stored; an error when the stored JSON does not read.
  Result<AppSettings> load_settings();
  // Writes the row "app_settings" with api_key protected for the current user.
  Status save_settings(const AppSettings& settings);

  // Project cache.
  Status cache_projects(const std::vector<CachedProject>& projects);
  Result<std::vector<CachedProject>> get_cached_projects();
  Status clear_project_cache();

  // Download jobs.
  Status insert_download_job(const DownloadJob& job);
  Status update_download_job(const DownloadJob& job);
  // Only the record of the partial file the download wrote (none: it has none).
  Status update_download_part(std::string_view id, const std::optional<PartRecord>& part);
  // The claim of a partial file, durable when it returns: the name the download is to end under
  // (its queued one, the next free one when that is taken, or one its drive can hold) and the
  // record of the partial file beside it, stored before the file is made.
  Status claim_download_part(std::string_view id, const std::filesystem::path& destination, const PartRecord& part);
  Result<std::vector<DownloadJob>> get_download_jobs();
  Result<std::optional<DownloadJob>> get_download_job(std::string_view id);

  // What ended downloads left on their drives (see download/leftovers.h). A cancel and the two
  // clears below move a row's record of its files here in the same commit that deletes the row,
  // so that no end of the program between the two loses them or leaves them to a row that is
  // still there. Rows still downloading are left to their task, which records what it cannot
  // release itself. `end_download_job` is the cancel's removal of one row.
  Status end_download_job(std::string_view id);
  Status record_download_leftover(const DownloadLeftover& left);
  Result<std::vector<DownloadLeftover>> get_download_leftovers();
  Status forget_download_leftover(std::string_view id);

  // The encoder's files in cache folders, which the cache trim may remove (no other file), kept
  // apart from the jobs: a job that is cleared leaves its proxy the cache's to remove. Paths are
  // stored as their bytes. `claim_cache_file` records a path before the encode writes it (and
  // forgets what was known of an earlier file there); `record_cache_file` stores what it holds.
  Status claim_cache_file(const std::filesystem::path& path);
  Status record_cache_file(const CacheFile& file);
  Result<std::optional<CacheFile>> get_cache_file(const std::filesystem::path& path);
  Result<std::vector<CacheFile>> get_cache_files();
  Status forget_cache_file(const std::filesystem::path& path);

  // The mount point a folder the user chose was on when it was last found, and the identity of
  // the file system mounted there (see platform/mounts.h; empty for a folder noted before
  // identities were), by the folder's path as the settings or the job spell it.
  Result<std::optional<platform::Place>> folder_mount(const std::filesystem::path& folder);
  Status remember_folder_mount(const std::filesystem::path& folder, const platform::Place& place);

  // Removals. Status words are compared exactly as stored.
  // The row with this id. Its commit is never synced, whatever the connection's level: a removal
  // records no step at the service, and one lost at a power cut only brings its row back.
  Status delete_job(std::string_view id);
  Status delete_finished_jobs();
  Status delete_download_job(std::string_view id);
  // These two answer the number of rows removed; what the rows' downloads made goes to the
  // leftovers in the same commit.
  Result<std::uint64_t> delete_pending_downloads();
  Result<std::uint64_t> delete_completed_downloads();

  // Rows inserted, changed or deleted through this connection so far: it moves with every write
  // that changes something, so a reader can tell that nothing changed since it last looked.
  std::uint64_t change_count() const;

  // The connection itself, for tests and benchmarks that look at the file with plain SQL.
  sqlite3* connection() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  // Runs `write` with the connection syncing the log at each commit, then back to syncing only at
  // checkpoints. The setting cannot change inside a transaction: `write` makes its own commits.
  template <class Write>
  Status synced(Write&& write);
  sqlite3* db_ = nullptr;
  // The job insert, prepared once: adding a dropped folder runs it once per file.
  sqlite3_stmt* insert_job_stmt_ = nullptr;
  // The size of the last job listing: the next one reserves that much up front.
  std::size_t last_job_count_ = 0;
};

using SharedDatabase = std::shared_ptr<Locked<Database>>;

// Sets jobs left encoding (progress back to 0) or uploading (upload state kept) by an earlier
// run back to pending. Both passes run under the one hold of the store lock given here, so the
// setup step can take the lock before the shared state becomes visible and hand that hold to
// the recovery task: no command reaches the store before the recovery is done. Failures are
// logged, never returned.
void recover_crashed_jobs(Locked<Database>::Guard guard);
// The same, taking the lock itself (waiting while another holder has it).
void recover_crashed_jobs(const SharedDatabase& db);
// Starts recover_crashed_jobs as a detached task that owns the given hold of db's lock, and a
// handle of db: the store stays open until the recovery is done, also when everyone else has
// let go of it first (a run that ends at once).
//   auto guard = db->lock();
//   ... load the settings through guard, build and register the shared state ...
//   spawn_crash_recovery(db, std::move(guard));
void spawn_crash_recovery(SharedDatabase db, Locked<Database>::Guard guard);

}  // namespace quillfern
