// The download jobs' rows: statements, row decoding, writes, reads and removals.
#include "queue/persistence.h"

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <utility>

#include "base/time.h"
#include "download/job.h"
#include "queue/persistence_internal.h"
#include "queue/sql_statement.h"

namespace quillfern {
namespace {

using store_detail::list_rows;
using store_detail::lossy_path;
using store_detail::protect_secret;
using store_detail::read_time_or_now;
using store_detail::read_word;
using store_detail::storable_progress;
using store_detail::unprotect_secret;

// Maps download jobs to and from rows of download_jobs. A job is inserted whole, then rewritten by
// three narrower updates: the full progress update, one for the part record alone, and one that
// sets destination and part record together and syncs the log before returning. Reading goes
// through one listing statement and one row decoder, and the lookup of a single job filters that
// listing. Bind calls count parameters from 1, while the decoder counts columns from 0, so a
// change to the columns must be carried through the SQL, the binds and the enum together.
constexpr const char* kInsertDownload = R"sql(
INSERT INTO download_jobs (id, media_id, project_id, filename, destination_path, status,
    progress, bytes_downloaded, total_bytes, download_url, url_expires_at, error_message,
    created_at, updated_at, download_type, share_token, part_record, destination_mount,
    destination_file_system)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)
)sql";

// Leaves out what is fixed at insertion: media and project ids, filename, creation time, download
// type, share token, and the destination's mount and file system. A change to one of those in a
// job is not stored by an update. The numbers tie values to places, so ?11 may stand before ?10.
constexpr const char* kUpdateDownload = R"sql(
UPDATE download_jobs SET status = ?1, progress = ?2, bytes_downloaded = ?3, total_bytes = ?4,
    download_url = ?5, url_expires_at = ?6, error_message = ?7, updated_at = ?8, part_record = ?9,
    destination_path = ?11
WHERE id = ?10
)sql";

constexpr const char* kUpdateDownloadPart = "UPDATE download_jobs SET part_record = ?1 WHERE id = ?2";
// Both columns change in one statement, so no reader finds the new path beside the old part
// record.
constexpr const char* kUpdateDownloadDestination =
    "UPDATE download_jobs SET destination_path = ?1, part_record = ?2 WHERE id = ?3";

// The column order here is the order of DownloadColumn, and the two must change together.
constexpr const char* kListDownloads = R"sql(
SELECT id, media_id, project_id, filename, destination_path, status, progress,
    bytes_downloaded, total_bytes, download_url, url_expires_at, error_message, created_at,
    updated_at, download_type, share_token, part_record, destination_mount, destination_file_system
FROM download_jobs ORDER BY created_at DESC
)sql";

constexpr const char* kDeleteDownload = "DELETE FROM download_jobs WHERE id = ?1";

// No part record becomes an SQL NULL, which the decoder reads back as no part.
std::optional<std::string> stored_part(const std::optional<PartRecord>& part) {
  if (!part) return std::nullopt;
  return part_record_text(*part);
}

std::optional<std::string> store_time(const std::optional<UtcTime>& t) {
  if (!t) return std::nullopt;
  return to_rfc3339_store(*t);
}

// Zero-based positions in kListDownloads, not the parameter numbers of the insert: download_url is
// bound as ?10 but read as column 9.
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
  kDlDestinationMount,
  kDlDestinationFileSystem,
};

// Decodes the current row into a job. Read errors gather in the reader and are checked once at the
// end, so values taken before that check count only if it passes.
Result<DownloadJob> read_download_row(sqlite3_stmt* stmt) {
  sql::RowReader r(stmt);
  DownloadJob job;
  // Unlike the creation and update times, an expiry that does not parse is not replaced by the
  // present time.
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
  // The column holds the protected form written by insert_download_job; the job in memory carries
  // the usable token.
  if (job.share_token) job.share_token = unprotect_secret(*job.share_token);
  if (auto part = r.lenient_text(kDlPartRecord)) job.part = parse_part_record(*part);
  if (auto mount = r.lenient_text(kDlDestinationMount)) job.destination_mount = std::filesystem::path(*mount);
  // NULL and the empty string mean the same here: the insert turns an empty identity into NULL,
  // and this turns it back.
  job.destination_file_system = r.lenient_text(kDlDestinationFileSystem).value_or("");
  if (r.failed()) return fail(r.error());
  return job;
}

}  // namespace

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
  // A NaN or infinite progress is stored as 0, while 42.5 goes in unchanged.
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
    // A token that cannot be protected ends the insert before the statement runs, so no row is
    // written and the plain token is never stored in its place.
    if (!kept) return std::move(kept).take_error();
    share_token = std::move(kept).value();
  }
  s.bind_opt_text(16, share_token);
  s.bind_opt_text(17, stored_part(job.part));
  s.bind_opt_text(18, lossy_path(job.destination_mount));
  s.bind_opt_text(19, job.destination_file_system.empty() ? std::nullopt
                                                          : std::optional<std::string>(job.destination_file_system));
  return s.run();
}

// Rewrites the changing columns of the row with this id. It is an ordinary write, not wrapped in
// synced, so its commit may reach the disk only at a later checkpoint or durable write.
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
  s.bind_text(11, lossy_path(job.destination_path));
  return s.run();
}

// Records where the download is written and its part record, and syncs them to disk before
// returning.
Status Database::claim_download_part(std::string_view id, const std::filesystem::path& destination,
                                     const PartRecord& part) {
  // The statement is prepared, run and destroyed inside the lambda, so its commit falls between
  // the switch to FULL and the return to NORMAL. SQLite refuses to change this level inside a
  // transaction, so call this with none open.
  return synced([&]() -> Status {
    auto stmt = sql::Statement::prepare(db_, kUpdateDownloadDestination);
    if (!stmt) return std::move(stmt).take_error();
    stmt->bind_text(1, lossy_path(destination));
    stmt->bind_opt_text(2, stored_part(part));
    stmt->bind_text(3, id);
    return stmt->run();
  });
}

// Writes only the part record, leaving status, progress and updated_at as they were. Passing none
// clears the column to NULL.
Status Database::update_download_part(std::string_view id, const std::optional<PartRecord>& part) {
  auto stmt = sql::Statement::prepare(db_, kUpdateDownloadPart);
  if (!stmt) return std::move(stmt).take_error();
  stmt->bind_opt_text(1, stored_part(part));
  stmt->bind_text(2, id);
  return stmt->run();
}

// Newest first by created_at. One row that fails to decode fails the whole call; no partial list
// is returned.
Result<std::vector<DownloadJob>> Database::get_download_jobs() {
  return list_rows<DownloadJob>(db_, kListDownloads, read_download_row);
}

// Decodes the full listing and searches it, so its cost grows with the table and an error in
// another job's row is returned here too. An unknown id is a success holding no job, distinct from
// an error.
Result<std::optional<DownloadJob>> Database::get_download_job(std::string_view id) {
  auto jobs = get_download_jobs();
  if (!jobs) return std::move(jobs).take_error();
  for (auto& job : *jobs) {
    // The list is local and dropped on return, so the match can be moved out of it.
    if (job.id == id) return std::optional<DownloadJob>(std::move(job));
  }
  return std::optional<DownloadJob>();
}

// ---- Removals. ----

Status Database::delete_download_job(std::string_view id) {
  auto stmt = sql::Statement::prepare(db_, kDeleteDownload);
  if (!stmt) return std::move(stmt).take_error();
  stmt->bind_text(1, id);
  return stmt->run();
}

}  // namespace quillfern
