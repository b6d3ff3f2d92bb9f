/*
 * Checks the store's layout on disk: what a fresh database holds, how older tables gain their
 * missing columns on open, and what comes back when a path is unusable. The upgrade tests write an
 * old-style file with raw SQL, open it through the store, which runs the schema steps, then
 * compare the result through raw SQL and the store's own readers. Inner braces close one
 * connection before the next opens wherever a test needs the file settled. The two expected column
 * lists serve the fresh-file test in full and in order, and the upgrade tests by sorted name only.
 */
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/log.h"
#include "store/store_support.h"

namespace quillfern::test {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// name, declared type, not null, default
Rows columns(RawSql& sql, const std::string& table) {
  Rows out;
  for (auto& r : sql.rows("SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info('" + table + "')")) {
    out.push_back(r);
  }
  return out;
}

// In declared order, which the fresh-file test compares too. Defaults are SQL source text, so a
// string default keeps its quotes ('normal') and "NULL" means none was declared. The id shows "0"
// for not-null because SQLite does not imply NOT NULL for a TEXT primary key.
const Rows kJobsColumns = {
    {"id", "TEXT", "0", "NULL"},
    {"source_path", "TEXT", "1", "NULL"},
    {"proxy_path", "TEXT", "0", "NULL"},
    {"file_size", "INTEGER", "1", "NULL"},
    {"status", "TEXT", "1", "NULL"},
    {"progress", "REAL", "1", "0.0"},
    {"error_message", "TEXT", "0", "NULL"},
    {"project_id", "TEXT", "1", "NULL"},
    {"upload_id", "TEXT", "0", "NULL"},
    {"upload_progress", "TEXT", "0", "NULL"},
    {"hardware_encoder", "TEXT", "0", "NULL"},
    {"created_at", "TEXT", "1", "NULL"},
    {"updated_at", "TEXT", "1", "NULL"},
    {"media_id", "TEXT", "0", "NULL"},
    {"processing_mode", "TEXT", "0", "'normal'"},
    {"process_with_azure", "INTEGER", "0", "0"},
    {"job_type", "TEXT", "0", "'proxy'"},
    {"matched_proxy_id", "TEXT", "0", "NULL"},
    {"output_directory", "TEXT", "0", "NULL"},
    {"proxy_file_size", "INTEGER", "0", "NULL"},
    {"upload_source_after_proxy", "INTEGER", "0", "0"},
};

// SQLite refuses to add a NOT NULL column without a non-null default, so project_id and
// download_type, which older tables lack, must keep theirs. On an upgraded table project_id lands
// after the old columns instead of third.
const Rows kDownloadColumns = {
    {"id", "TEXT", "0", "NULL"},
    {"media_id", "TEXT", "1", "NULL"},
    {"project_id", "TEXT", "1", "''"},
    {"filename", "TEXT", "1", "NULL"},
    {"destination_path", "TEXT", "1", "NULL"},
    {"status", "TEXT", "1", "'pending'"},
    {"progress", "REAL", "1", "0.0"},
    {"bytes_downloaded", "INTEGER", "1", "0"},
    {"total_bytes", "INTEGER", "1", "0"},
    {"download_url", "TEXT", "0", "NULL"},
    {"url_expires_at", "TEXT", "0", "NULL"},
    {"error_message", "TEXT", "0", "NULL"},
    {"created_at", "TEXT", "1", "NULL"},
    {"updated_at", "TEXT", "1", "NULL"},
    {"download_type", "TEXT", "1", "'original'"},
    {"share_token", "TEXT", "0", "NULL"},
    {"part_record", "TEXT", "0", "NULL"},
    {"destination_mount", "TEXT", "0", "NULL"},
    {"destination_file_system", "TEXT", "0", "NULL"},
};

// Keeps each name as a one-cell row, so results still compare and sort as Rows.
Rows names_only(const Rows& rows) {
  Rows out;
  for (const auto& r : rows) out.push_back({r[0]});
  return out;
}

// Sorting by type and name makes the text independent of creation order, so two equal texts mean
// the same objects with the same definitions.
std::string schema_text(RawSql& sql) {
  std::string all;
  for (auto& r : sql.rows("SELECT type, name, sql FROM sqlite_master ORDER BY type, name")) {
    all += r[0] + " " + r[1] + ": " + r[2] + "\n";
  }
  return all;
}

// A path that cannot be read gives 0, which fails a comparison with 0600 or 0700 just as wrong
// permissions would. The mask drops the file type bits.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

using Schema = StoreFixture;

TEST_F(Schema, FreshFileHasEveryTableColumnAndIndex) {
  { auto db = open(); }
  RawSql sql(file);
  EXPECT_EQ(columns(sql, "jobs"), kJobsColumns);
  EXPECT_EQ(columns(sql, "download_jobs"), kDownloadColumns);
  EXPECT_EQ(columns(sql, "settings"), (Rows{{"key", "TEXT", "0", "NULL"}, {"value", "TEXT", "1", "NULL"}}));
  EXPECT_EQ(columns(sql, "project_cache"), (Rows{{"id", "TEXT", "0", "NULL"},
                                                 {"name", "TEXT", "1", "NULL"},
                                                 {"role", "TEXT", "0", "NULL"},
                                                 {"can_edit", "INTEGER", "1", "1"},
                                                 {"cached_at", "TEXT", "1", "NULL"}}));
  // The automatic indexes behind the TEXT primary keys have no SQL text, so the filter leaves just
  // the ones created by name.
  EXPECT_EQ(sql.rows("SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name"),
            (Rows{{"idx_created_at", "jobs"},
                  {"idx_download_created_at", "download_jobs"},
                  {"idx_download_status", "download_jobs"},
                  {"idx_job_type", "jobs"},
                  {"idx_status", "jobs"}}));
  EXPECT_EQ(sql.one("SELECT count(*) FROM sqlite_master WHERE type IN ('trigger', 'view')"), "0");
  // The write-ahead log is a property of the file: it stays for every later connection.
  EXPECT_EQ(sql.one("PRAGMA journal_mode"), "wal");
}

// Commits append to the log, and only checkpoints sync (1 = NORMAL), on the store's own connection.
TEST_F(Schema, StoreConnectionUsesTheLogWithNormalSync) {
  // The store has to stay open throughout: synchronous belongs to a connection, so RawSql would
  // report its own value, and closing the last connection normally removes the -wal file.
  auto db = open();
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db.connection(), "PRAGMA synchronous", -1, &s, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(s, 0), 1);
  sqlite3_finalize(s);
  EXPECT_TRUE(std::filesystem::exists(file.string() + "-wal"));
  // SQLite gives the log the permissions of the database file, so this also depends on the
  // database having been narrowed.
  EXPECT_EQ(mode_of(file.string() + "-wal"), 0600u);
}

// Only "duplicate column" is the expected failure of a column step; any other (here a file
// opened read-only that lacks columns) is logged, with the step, instead of surfacing later as
// "no column named ...".
TEST_F(Schema, ColumnStepFailuresOtherThanDuplicateAreLogged) {
  {
    // This table has 14 of the 21 columns. Having media_id already makes one step a duplicate
    // while seven others add something, so the first open meets both outcomes.
    RawSql sql(file);
    sql.exec("CREATE TABLE jobs (id TEXT PRIMARY KEY, source_path TEXT NOT NULL, proxy_path TEXT,"
             " file_size INTEGER NOT NULL, status TEXT NOT NULL, progress REAL NOT NULL DEFAULT 0.0,"
             " error_message TEXT, project_id TEXT NOT NULL, upload_id TEXT, upload_progress TEXT,"
             " hardware_encoder TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, media_id TEXT)");
    sql.exec("CREATE INDEX idx_status ON jobs(status)");
    sql.exec("CREATE INDEX idx_created_at ON jobs(created_at)");
    sql.exec("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
  }
  {
    log::Capture capture;
    { auto db = open(); }  // a writable file: every step either adds its column or is a duplicate
    for (const auto& r : capture.records()) EXPECT_NE(r.level, log::Level::Error) << r.message;
  }
  {
    RawSql sql(file);
    // Leaving write-ahead mode needs the file to itself, hence the closed store. It also spares
    // the read-only open below from needing the log's side files.
    sql.exec("PRAGMA journal_mode=DELETE");
    // With just this column gone, exactly one step still has work to do on the next open.
    sql.exec("ALTER TABLE jobs DROP COLUMN upload_source_after_proxy");
  }
  log::Capture capture;
  // The URI form is what makes the connection read-only. The open itself still succeeds, since a
  // failed column step is logged and not returned.
  auto db = Database::open_at("file:" + file.string() + "?mode=ro");
  ASSERT_TRUE(db) << db.error();
  EXPECT_TRUE(capture.has(log::Level::Error,
                          "Failed to update the store's schema (ALTER TABLE jobs ADD COLUMN upload_source_after_proxy "
                          "INTEGER DEFAULT 0): attempt to write a readonly database",
                          "quillfern_proxy_client_lib::queue::persistence"));
  int errors = 0;
  // Each comparison adds 0 or 1. Columns that exist are reported as duplicates even on a read-only
  // file, so they do not count.
  for (const auto& r : capture.records()) errors += r.level == log::Level::Error;
  EXPECT_EQ(errors, 1) << "only the step that had work to do failed";
}

TEST_F(Schema, SecondOpenChangesNothing) {
  {
    auto db = open();
    ASSERT_TRUE(db.insert_job(full_job("11111111-0000-4000-8000-000000000000")));
  }
  std::string before;
  Rows rows_before;
  {
    RawSql sql(file);
    before = schema_text(sql);
    // Selecting every column also catches a step that would reorder columns or write defaults over
    // stored values.
    rows_before = sql.rows("SELECT * FROM jobs");
  }
  { auto db = open(); }
  RawSql sql(file);
  EXPECT_EQ(schema_text(sql), before);
  EXPECT_EQ(sql.rows("SELECT * FROM jobs"), rows_before);
}

TEST_F(Schema, OldJobsTableGainsItsColumnsAndOldRowsReadWithDefaults) {
  {
    RawSql sql(file);
    // Thirteen columns, eight short of today's table. The inserts name no columns, so their values
    // must follow this order.
    sql.exec(R"(CREATE TABLE jobs (
        id TEXT PRIMARY KEY, source_path TEXT NOT NULL, proxy_path TEXT, file_size INTEGER NOT NULL,
        status TEXT NOT NULL, progress REAL NOT NULL DEFAULT 0.0, error_message TEXT,
        project_id TEXT NOT NULL, upload_id TEXT, upload_progress TEXT, hardware_encoder TEXT,
        created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
      INSERT INTO jobs VALUES ('old-1', '/v/a.mov', '/c/a_proxy.mp4', 10, 'complete', 100.0, NULL,
        'p1', 'u1', NULL, 'Nvenc', '2023-01-01T00:00:00+00:00', '2023-01-01T00:00:00+00:00');
      INSERT INTO jobs VALUES ('old-2', '/v/b.mov', NULL, 20, 'pending', 0.0, NULL,
        'p1', NULL, NULL, NULL, '2023-01-02T00:00:00+00:00', '2023-01-02T00:00:00+00:00');)");
  }
  auto db = open();
  RawSql sql(file);
  EXPECT_EQ(names_only(columns(sql, "jobs")).size(), 21u);
  // Same columns as a fresh file (the added ones come last, in the order of the steps).
  auto got = names_only(columns(sql, "jobs"));
  std::sort(got.begin(), got.end());
  auto want = names_only(kJobsColumns);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // Rows written before the upgrade take each added column's declared default, or NULL where there
  // is none.
  EXPECT_EQ(sql.rows("SELECT id, processing_mode, process_with_azure, job_type, upload_source_after_proxy, "
                     "media_id, matched_proxy_id, output_directory, proxy_file_size FROM jobs ORDER BY id"),
            (Rows{{"old-1", "normal", "0", "proxy", "0", "NULL", "NULL", "NULL", "NULL"},
                  {"old-2", "normal", "0", "proxy", "0", "NULL", "NULL", "NULL", "NULL"}}));
  // This index covers a column the old table lacked, so it can only be made once the column step
  // has run.
  EXPECT_EQ(sql.one("SELECT count(*) FROM sqlite_master WHERE name = 'idx_job_type'"), "1");

  auto jobs = db.get_all_jobs();
  ASSERT_TRUE(jobs) << jobs.error();
  ASSERT_EQ(jobs->size(), 2u);
  // Newest first: old-2 is dated 2 January, old-1 the day before.
  const QueueJob& newest = (*jobs)[0];
  EXPECT_EQ(newest.id, "old-2");
  const QueueJob& old = (*jobs)[1];
  EXPECT_EQ(old.id, "old-1");
  EXPECT_EQ(old.status, JobStatus::Complete);
  EXPECT_EQ(old.hardware_encoder, HardwareEncoder::Nvenc);
  EXPECT_EQ(old.upload_id, std::optional<std::string>("u1"));
  EXPECT_EQ(old.processing_mode, ProcessingMode::Normal);
  EXPECT_FALSE(old.process_with_azure);
  EXPECT_EQ(old.job_type, JobType::Proxy);
  EXPECT_FALSE(old.upload_source_after_proxy);
  EXPECT_FALSE(old.media_id);
  EXPECT_FALSE(old.matched_proxy_id);
  EXPECT_FALSE(old.output_directory);
  EXPECT_FALSE(old.proxy_file_size);
}

TEST_F(Schema, OldDownloadTableGainsProjectTypeAndShareToken) {
  {
    RawSql sql(file);
    // Thirteen columns again; the open has to add six to reach the expected 19.
    sql.exec(R"(CREATE TABLE download_jobs (
        id TEXT PRIMARY KEY, media_id TEXT NOT NULL, filename TEXT NOT NULL,
        destination_path TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'pending',
        progress REAL NOT NULL DEFAULT 0.0, bytes_downloaded INTEGER NOT NULL DEFAULT 0,
        total_bytes INTEGER NOT NULL DEFAULT 0, download_url TEXT, url_expires_at TEXT,
        error_message TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
      INSERT INTO download_jobs (id, media_id, filename, destination_path, status, created_at, updated_at)
        VALUES ('d-old', 'm1', 'a.mov', '/dl/a.mov', 'completed', '2023-03-01T00:00:00+00:00',
                '2023-03-01T00:00:00+00:00');)");
  }
  auto db = open();
  RawSql sql(file);
  auto got = names_only(columns(sql, "download_jobs"));
  std::sort(got.begin(), got.end());
  auto want = names_only(kDownloadColumns);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(sql.rows("SELECT project_id, download_type, share_token, part_record FROM download_jobs"),
            (Rows{{"", "original", "NULL", "NULL"}}));
  auto jobs = db.get_download_jobs();
  ASSERT_TRUE(jobs) << jobs.error();
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ((*jobs)[0].project_id, "");
  EXPECT_EQ((*jobs)[0].download_type, "original");
  EXPECT_FALSE((*jobs)[0].share_token);
  EXPECT_EQ((*jobs)[0].status, DownloadStatus::Completed);
  // Known by its mount point alone, as it was stored.
  EXPECT_FALSE((*jobs)[0].destination_mount);
  // The missing identity reads as an empty string, while the missing mount reads as an absent
  // value.
  EXPECT_EQ((*jobs)[0].destination_file_system, "");
  // The clears work on it: the table of ended downloads' leftovers is made at the open.
  sql.exec("UPDATE download_jobs SET part_record = '{}'");
  // The raw update has committed by itself, so the store's connection sees it. Clearing returns
  // the number of rows removed, and the download's id and path move on to the leftovers table.
  auto cleared = db.delete_completed_downloads();
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ(*cleared, 1u);
  EXPECT_EQ(sql.rows("SELECT id, destination_path, placed FROM download_leftovers"), (Rows{{"d-old", "/dl/a.mov", "1"}}));
}

// A chosen folder's record of before the file system's identity was kept reads with none, so
// that its mount point alone goes on deciding for it.
TEST_F(Schema, AFolderNotedBeforeIdentitiesKeepsItsMountPointAlone) {
  {
    RawSql sql(file);
    // SQLite never treats TEXT and BLOB as equal and a BLOB column does not convert text, so
    // without the casts the key would be stored as a different type than declared.
    sql.exec(R"(CREATE TABLE folder_mounts (folder BLOB PRIMARY KEY, mount_point BLOB NOT NULL);
      INSERT INTO folder_mounts VALUES (CAST('/media/CARD/PROXIES' AS BLOB), CAST('/media/CARD' AS BLOB));)");
  }
  auto db = open();
  auto got = db.folder_mount("/media/CARD/PROXIES");
  ASSERT_TRUE(got) << got.error();
  // Two layers: the outer result says the query worked, the inner one that the folder has a
  // record.
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->mount_point, std::filesystem::path("/media/CARD"));
  EXPECT_EQ((*got)->file_system, "");
}

TEST_F(Schema, FileThatIsNoDatabaseFailsAndIsLeftAlone) {
  // The content must not be empty, because SQLite takes an empty file for a new database. Here the
  // header check fails instead, once the file is first read.
  const std::string junk(4096, 'j');
  write_file(file, junk);
  auto db = Database::open_at(file);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), "file is not a database");
  EXPECT_EQ(read_file(file), junk);
}

TEST_F(Schema, OpenCreatesAPrivateFolderAndFile) {
  // Without a path the store chooses its own location, under the test's data folder here, and
  // creates the missing folders.
  auto db = Database::open();
  ASSERT_TRUE(db) << db.error();
  const auto folder = dir.path() / "data" / "com.quillfern.proxy";
  EXPECT_TRUE(std::filesystem::exists(folder / "quillfern.db"));
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "quillfern.db"), 0600u);
}

TEST_F(Schema, OpenNarrowsAnExistingFileAndFolder) {
  const auto folder = dir.path() / "data" / "com.quillfern.proxy";
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  { auto db = Database::open_at(folder / "quillfern.db"); }
  ::chmod((folder / "quillfern.db").c_str(), 0644);
  // Both already exist with wider modes, 0755 and 0644, so creation modes cannot explain the
  // result: the open has to change them itself.
  auto db = Database::open();
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "quillfern.db"), 0600u);
}

TEST_F(Schema, FolderThatCannotBeMadeFails) {
  // A regular file in the folder's place makes creating anything beneath it fail with the system's
  // own message, before there is a database to open.
  write_file(dir.path() / "data", "a file where the data folder should be");
  auto db = Database::open();
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), "Not a directory");
}

TEST_F(Schema, FileThatCannotBeCreatedGivesSQLitesError) {
  // Given an explicit path, the store does not create the parent folder, and SQLite creates files
  // but not directories.
  auto db = Database::open_at(dir.path() / "missing-folder" / "quillfern.db");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), "unable to open database file");
}

}  // namespace
}  // namespace quillfern::test
