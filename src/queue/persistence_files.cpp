// The records of files and folders on the user's disks: the encoder's cache files and the mount
// points of the folders the user chose.
#include <sqlite3.h>

#include <string>
#include <utility>

#include "queue/persistence.h"
#include "queue/persistence_internal.h"
#include "queue/sql_statement.h"

namespace quillfern {
namespace {

// Keeps two small tables keyed by path: cache files with their size and head hash, and chosen
// folders with the mount point and file system they were on. A cache file is first claimed, which
// leaves its size and hash NULL, and later recorded with both; forgetting it deletes the row.
// Writes by path share one helper that binds the path as parameter 1, and the writes that store a
// record are upserts, so repeating one replaces the row instead of failing.
constexpr const char* kClaimCacheFile =
    "INSERT INTO cache_files (path, size, head_hash) VALUES (?1, NULL, NULL) "
    "ON CONFLICT(path) DO UPDATE SET size = NULL, head_hash = NULL";
// ?2 and ?3 appear in both the insert and the update branch, so each value is bound once.
constexpr const char* kRecordCacheFile =
    "INSERT INTO cache_files (path, size, head_hash) VALUES (?1, ?2, ?3) "
    "ON CONFLICT(path) DO UPDATE SET size = ?2, head_hash = ?3";
// This and the listing below select the same columns in the same order, because read_cache_file
// decodes both by position.
constexpr const char* kGetCacheFile = "SELECT path, size, head_hash FROM cache_files WHERE path = ?1";
constexpr const char* kGetCacheFiles = "SELECT path, size, head_hash FROM cache_files";
constexpr const char* kForgetCacheFile = "DELETE FROM cache_files WHERE path = ?1";
constexpr const char* kGetFolderMount = "SELECT mount_point, file_system FROM folder_mounts WHERE folder = ?1";
constexpr const char* kRememberFolderMount =
    "INSERT INTO folder_mounts (folder, mount_point, file_system) VALUES (?1, ?2, ?3) "
    "ON CONFLICT(folder) DO UPDATE SET mount_point = ?2, file_system = ?3";

// Paths go in as their bytes: a name that is not UTF-8 would lose bytes as text, and two such
// names could then share one record.
Status bind_path(sql::Statement& s, int i, const std::filesystem::path& p) {
  const std::string& bytes = p.native();
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the path need not outlive this call. SQLite
  // never finds a blob equal to text, so lookups must bind their path here too, or they would miss
  // the stored rows.
  if (sqlite3_bind_blob64(s.handle(), i, bytes.data(), bytes.size(), SQLITE_TRANSIENT) != SQLITE_OK)
    return fail(sqlite3_errmsg(sqlite3_db_handle(s.handle())));
  return {};
}

// Takes the bytes back unchanged. SQLite gives a null pointer for NULL and for an empty blob, with
// a length of 0, so both become an empty path. The copy is needed because the pointer lasts only
// until the statement moves on.
std::filesystem::path path_column(sqlite3_stmt* s, int col) {
  const auto* data = static_cast<const char*>(sqlite3_column_blob(s, col));
  return std::filesystem::path(std::string(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(s, col))));
}

Result<CacheFile> read_cache_file(sqlite3_stmt* s) {
  CacheFile f;
  f.path = path_column(s, 0);
  sql::RowReader r(s);
  // NULL in size and hash is valid: it marks a file claimed but not yet recorded.
  f.size = r.opt_u64(1);
  f.head_hash = r.opt_text(2);
  if (r.failed()) return fail(r.error());
  return f;
}

// Runs a statement whose first parameter is `path` (and the rest bound by `more`).
template <class More>
Status run_with_path(sqlite3* db, const char* sql, const std::filesystem::path& path, More&& more) {
  auto stmt = sql::Statement::prepare(db, sql);
  if (!stmt) return std::move(stmt).take_error();
  // A failed bind returns before the statement runs, so the table is left untouched.
  if (auto b = bind_path(*stmt, 1, path); !b) return b;
  if (auto b = more(*stmt); !b) return b;
  return stmt->run();
}

// Stands in for `more` when the path is the only parameter.
Status nothing_more(sql::Statement&) { return {}; }

}  // namespace

// Notes the path before its contents are known. If a row exists with, say, size 500 and a hash,
// both go back to NULL, so old values cannot pass for those of the new file.
Status Database::claim_cache_file(const std::filesystem::path& path) {
  return run_with_path(db_, kClaimCacheFile, path, nothing_more);
}

// Fills in a claimed row, or creates it if there was no claim. A size or hash that is absent is
// stored as NULL.
Status Database::record_cache_file(const CacheFile& file) {
  return run_with_path(db_, kRecordCacheFile, file.path, [&](sql::Statement& s) -> Status {
    s.bind_opt_u64(2, file.size, "size");
    s.bind_opt_text(3, file.head_hash);
    return {};
  });
}

Result<std::optional<CacheFile>> Database::get_cache_file(const std::filesystem::path& path) {
  auto stmt = sql::Statement::prepare(db_, kGetCacheFile);
  if (!stmt) return std::move(stmt).take_error();
  if (auto b = bind_path(*stmt, 1, path); !b) return std::move(b).take_error();
  // One step is enough: the upserts' ON CONFLICT(path) requires path to be unique. No row is a
  // success holding nothing.
  auto row = stmt->step();
  if (!row) return std::move(row).take_error();
  if (!*row) return std::optional<CacheFile>();
  // Decoded while the statement still stands on the row.
  auto file = read_cache_file(stmt->handle());
  if (!file) return std::move(file).take_error();
  return std::optional<CacheFile>(std::move(file).value());
}

Result<std::vector<CacheFile>> Database::get_cache_files() {
  return store_detail::list_rows<CacheFile>(db_, kGetCacheFiles, read_cache_file);
}

Status Database::forget_cache_file(const std::filesystem::path& path) {
  return run_with_path(db_, kForgetCacheFile, path, nothing_more);
}

// Returns an error, nothing for a folder never remembered, or the stored place. A NULL file system
// becomes an empty string.
Result<std::optional<platform::Place>> Database::folder_mount(const std::filesystem::path& folder) {
  auto stmt = sql::Statement::prepare(db_, kGetFolderMount);
  if (!stmt) return std::move(stmt).take_error();
  if (auto b = bind_path(*stmt, 1, folder); !b) return std::move(b).take_error();
  auto row = stmt->step();
  if (!row) return std::move(row).take_error();
  if (!*row) return std::optional<platform::Place>();
  platform::Place place{path_column(stmt->handle(), 0), {}};
  sql::RowReader r(stmt->handle());
  place.file_system = r.lenient_text(1).value_or("");
  return std::optional<platform::Place>(std::move(place));
}

// Replaces both the mount point and the file system of a folder already known, so the two always
// come from the same call.
Status Database::remember_folder_mount(const std::filesystem::path& folder, const platform::Place& place) {
  return run_with_path(db_, kRememberFolderMount, folder, [&](sql::Statement& s) -> Status {
    // The mount point is a path as well and is bound as bytes, which is how folder_mount reads it
    // back.
    if (auto b = bind_path(s, 2, place.mount_point); !b) return b;
    // None known is stored as none, so that the mount point alone decides, as for a folder
    // noted before identities were.
    s.bind_opt_text(3, place.file_system.empty() ? std::nullopt : std::optional<std::string>(place.file_system));
    return {};
  });
}

}  // namespace quillfern
