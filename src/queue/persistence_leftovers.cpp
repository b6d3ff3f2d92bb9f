// What ended downloads left on their drives: moved out of the download rows in the commit that
// deletes them, read back by the releases, forgotten once released.
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <utility>

#include "download/job.h"
#include "queue/persistence.h"
#include "queue/persistence_internal.h"
#include "queue/sql_statement.h"

namespace quillfern {
namespace {

using store_detail::list_rows;
using store_detail::lossy_path;

// A row still downloading is left to its task; one whose download made nothing (no record) has
// nothing to leave.
constexpr const char* kLeaveById = R"sql(
INSERT OR REPLACE INTO download_leftovers (id, destination_path, part_record, placed, destination_mount,
                                           destination_file_system)
SELECT id, destination_path, part_record, status = 'completed', destination_mount, destination_file_system FROM download_jobs
WHERE id = ?1 AND part_record IS NOT NULL AND status <> 'downloading'
)sql";
// Has no status filter, unlike the copy above: a row still downloading is deleted too, but leaves
// no leftover row.
constexpr const char* kDeleteById = "DELETE FROM download_jobs WHERE id = ?1";

// The status test matches the one in kDeletePending, so each pending row with a part record is
// copied before it goes. The 0 stands for placed, since a pending row is not a completed one.
constexpr const char* kLeavePending = R"sql(
INSERT OR REPLACE INTO download_leftovers (id, destination_path, part_record, placed, destination_mount,
                                           destination_file_system)
SELECT id, destination_path, part_record, 0, destination_mount, destination_file_system FROM download_jobs
WHERE status = 'pending' AND part_record IS NOT NULL
)sql";
constexpr const char* kDeletePending = "DELETE FROM download_jobs WHERE status = 'pending'";

// Same pairing for completed rows, with placed fixed at 1, the value kLeaveById computes for them.
constexpr const char* kLeaveCompleted = R"sql(
INSERT OR REPLACE INTO download_leftovers (id, destination_path, part_record, placed, destination_mount,
                                           destination_file_system)
SELECT id, destination_path, part_record, 1, destination_mount, destination_file_system FROM download_jobs
WHERE status = 'completed' AND part_record IS NOT NULL
)sql";
constexpr const char* kDeleteCompleted = "DELETE FROM download_jobs WHERE status = 'completed'";

// The id is the primary key, so recording an id again replaces its whole row instead of failing.
constexpr const char* kRecordLeftover = R"sql(
INSERT OR REPLACE INTO download_leftovers (id, destination_path, part_record, placed, destination_mount,
                                           destination_file_system)
VALUES (?1, ?2, ?3, ?4, ?5, ?6)
)sql";
// read_leftover reads these columns by position, so the order here and its indexes 0 to 5 must
// change together.
constexpr const char* kListLeftovers =
    "SELECT id, destination_path, part_record, placed, destination_mount, destination_file_system FROM download_leftovers "
    "ORDER BY id";
constexpr const char* kForgetLeftover = "DELETE FROM download_leftovers WHERE id = ?1";

// A NULL part record or mount leaves that field at its default, and a NULL file system becomes an
// empty string. The reader is asked for failure once, after the last column, so a row it reports
// as failed is not handed on half filled.
Result<DownloadLeftover> read_leftover(sqlite3_stmt* stmt) {
  sql::RowReader r(stmt);
  DownloadLeftover left;
  left.id = r.text(0);
  left.destination_path = std::filesystem::path(r.text(1));
  if (auto part = r.lenient_text(2)) left.part = parse_part_record(*part);
  left.placed = r.u64(3) != 0;
  if (auto mount = r.lenient_text(4)) left.destination_mount = std::filesystem::path(*mount);
  left.destination_file_system = r.lenient_text(5).value_or("");
  if (r.failed()) return fail(r.error());
  return left;
}

// Runs the two statements (the first may take ?1 = `id`) in one commit; the rows the second
// changed.
Result<std::uint64_t> leave_and_delete(sqlite3* db, const char* leave, const char* remove,
                                       std::optional<std::string_view> id = std::nullopt) {
  // IMMEDIATE takes the write lock now, so no other connection can change the rows between the
  // copy and the delete.
  if (auto s = sql::run_once(db, "BEGIN IMMEDIATE"); !s) return std::move(s).take_error();
  // Each failure after BEGIN has to pass through here: a transaction left open would make the next
  // BEGIN on this connection fail.
  const auto rollback = [db](Status failed) -> Result<std::uint64_t> {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return std::move(failed).take_error();
  };
  std::uint64_t removed = 0;
  // The copy must run first, because it selects from the rows that the delete removes.
  for (const char* text : {leave, remove}) {
    auto stmt = sql::Statement::prepare(db, text);
    if (!stmt) return rollback(std::move(stmt).take_error());
    // Only the by-id statements have a ?1; the bulk ones are run without an id.
    if (id) stmt->bind_text(1, *id);
    if (auto s = stmt->run(); !s) return rollback(std::move(s));
    // Overwritten on each turn, so the delete's count is what remains. With 5 pending rows of
    // which 3 have a part record, it is 3 after the copy and 5 at the end.
    removed = static_cast<std::uint64_t>(sqlite3_changes64(db));
  }
  // A COMMIT that fails as busy leaves the transaction open, hence the rollback here as well.
  if (auto s = sql::run_once(db, "COMMIT"); !s) return rollback(std::move(s));
  return removed;
}

}  // namespace

// The count is dropped, so an id with no row also ends in success.
Status Database::end_download_job(std::string_view id) {
  auto ended = leave_and_delete(db_, kLeaveById, kDeleteById, id);
  if (!ended) return std::move(ended).take_error();
  return {};
}

// The count includes rows that had no part record and so left nothing behind.
Result<std::uint64_t> Database::delete_pending_downloads() {
  return leave_and_delete(db_, kLeavePending, kDeletePending);
}

Result<std::uint64_t> Database::delete_completed_downloads() {
  return leave_and_delete(db_, kLeaveCompleted, kDeleteCompleted);
}

Status Database::record_download_leftover(const DownloadLeftover& left) {
  auto stmt = sql::Statement::prepare(db_, kRecordLeftover);
  if (!stmt) return std::move(stmt).take_error();
  auto& s = *stmt;
  s.bind_text(1, left.id);
  s.bind_text(2, lossy_path(left.destination_path));
  // No part is stored as NULL, which read_leftover takes as no record to parse.
  s.bind_opt_text(3, left.part ? std::optional<std::string>(part_record_text(*left.part)) : std::nullopt);
  s.bind_int(4, left.placed ? 1 : 0);
  s.bind_opt_text(5, lossy_path(left.destination_mount));
  // An empty identity is stored as NULL, as in download rows that have none, and reads back as
  // empty.
  s.bind_opt_text(6, left.destination_file_system.empty() ? std::nullopt
                                                          : std::optional<std::string>(left.destination_file_system));
  return s.run();
}

Result<std::vector<DownloadLeftover>> Database::get_download_leftovers() {
  return list_rows<DownloadLeftover>(db_, kListLeftovers, read_leftover);
}

// A DELETE that matches no row is no error in SQLite, so forgetting an id twice succeeds.
Status Database::forget_download_leftover(std::string_view id) {
  auto stmt = sql::Statement::prepare(db_, kForgetLeftover);
  if (!stmt) return std::move(stmt).take_error();
  stmt->bind_text(1, id);
  return stmt->run();
}

}  // namespace quillfern
