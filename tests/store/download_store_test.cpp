/*
 * Runs the download table and the removal calls against real database files, going through the
 * store's own methods for the action and through RawSql for what those methods would hide: the
 * exact stored text, odd column values and status words of any spelling. A typical test opens the
 * store, inserts jobs, sometimes rewrites a column by hand, then calls the method under test and
 * compares what is left. Lookups answer on two levels, an outer result for database errors and an
 * inner optional for a row that isn't there. Removing or updating an id that doesn't exist counts
 * as success.
 */
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "base/log.h"
#include "download/job.h"
#include "store/store_support.h"

namespace quillfern::test {
namespace {

constexpr const char* kId = "dddddddd-0000-4000-8000-000000000001";

using DownloadStore = StoreFixture;

TEST_F(DownloadStore, InsertedDownloadReadsBackEqualInEveryField) {
  auto db = open();
  const DownloadJob full = full_download(kId);
  DownloadJob shared = DownloadJob::create_shared("clip.mov", "/dl/clip.mov", "tok", "original");
  ASSERT_TRUE(db.insert_download_job(full));
  ASSERT_TRUE(db.insert_download_job(shared));
  auto jobs = db.get_download_jobs();
  ASSERT_TRUE(jobs) << jobs.error();
  ASSERT_EQ(jobs->size(), 2u);
  EXPECT_EQ((*jobs)[0], shared);  // newest first
  EXPECT_EQ((*jobs)[1], full);
  auto one = db.get_download_job(kId);
  ASSERT_TRUE(one && *one);
  EXPECT_EQ(**one, full);
  // This is the first group of kId, so it shows that a lookup needs the whole id and that a miss
  // is an empty optional, not an error.
  auto none = db.get_download_job("dddddddd");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Read past the store's own parsing to fix the text on disk: status is a lower-case word, and
  // times end in +00:00 where the JSON form writes Z.
  EXPECT_EQ(RawSql(file).one("SELECT status || ' ' || url_expires_at FROM download_jobs WHERE id = '" +
                             std::string(kId) + "'"),
            "paused 2024-06-01T09:00:00+00:00");
}

// Every column an update could reach gets a new value in changed, and expected then takes over
// just nine of them from it. A column added to or dropped from the update statement therefore
// breaks the final comparison. The nine are the ones that move while a download runs or ends; ids,
// names, type, token and creation time stay as inserted.
TEST_F(DownloadStore, UpdateWritesOnlyItsNineColumns) {
  auto db = open();
  const DownloadJob original = full_download(kId);
  ASSERT_TRUE(db.insert_download_job(original));
  DownloadJob changed = original;
  changed.status = DownloadStatus::Completed;
  changed.progress = 1.0;
  changed.bytes_downloaded = 4096;
  changed.total_bytes = 4096;
  changed.download_url = std::nullopt;
  changed.url_expires_at = std::nullopt;
  changed.error_message = std::nullopt;
  changed.updated_at = at("2024-07-01T00:00:00+00:00");
  // The name the file ended under, when a name taken meanwhile gave it the next free one.
  changed.destination_path = "/downloads/clip (2).mov";
  // Never written by an update:
  changed.media_id = "other";
  changed.project_id = "other";
  changed.filename = "other";
  changed.created_at = at("2030-01-01T00:00:00+00:00");
  changed.download_type = "original";
  changed.share_token = std::nullopt;
  ASSERT_TRUE(db.update_download_job(changed));
  auto got = db.get_download_job(kId);
  ASSERT_TRUE(got && *got);
  // Starts from the inserted record, so the six fields not copied below must still hold their
  // first values.
  DownloadJob expected = original;
  expected.status = changed.status;
  expected.progress = changed.progress;
  expected.bytes_downloaded = changed.bytes_downloaded;
  expected.total_bytes = changed.total_bytes;
  expected.download_url = changed.download_url;
  expected.url_expires_at = changed.url_expires_at;
  expected.error_message = changed.error_message;
  expected.updated_at = changed.updated_at;
  expected.destination_path = changed.destination_path;
  EXPECT_EQ(**got, expected);

  // A row that is gone: nothing happens, no error.
  changed.id = "gone";
  EXPECT_TRUE(db.update_download_job(changed));
}

TEST_F(DownloadStore, FaultsOfWritingAreReported) {
  auto db = open();
  DownloadJob d = full_download(kId);
  ASSERT_TRUE(db.insert_download_job(d));
  auto again = db.insert_download_job(d);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "UNIQUE constraint failed: download_jobs.id");

  // This is 2 to the power of 63, one more than SQLite's signed 64-bit INTEGER can hold. It has to
  // be refused, with the column named, since wrapping it would store a negative count.
  d.bytes_downloaded = 9223372036854775808ull;
  auto big = db.update_download_job(d);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().find("bytes_downloaded"), std::string::npos) << big.error();

  d.bytes_downloaded = 10;
  // NaN does not make the update fail: the status in the same statement must still be saved, and
  // progress reads back as 0.0.
  d.progress = std::nan("");
  d.status = DownloadStatus::Failed;
  ASSERT_TRUE(db.update_download_job(d));
  auto got = db.get_download_job(kId);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->status, DownloadStatus::Failed);
  EXPECT_EQ((*got)->progress, 0.0);
}

// A download table without NOT NULL, so a test can put anything in it.
constexpr const char* kPermissiveDownloads = R"(CREATE TABLE download_jobs (
    id TEXT PRIMARY KEY, media_id TEXT, project_id TEXT, filename TEXT, destination_path TEXT,
    status TEXT, progress REAL, bytes_downloaded INTEGER, total_bytes INTEGER, download_url TEXT,
    url_expires_at TEXT, error_message TEXT, created_at TEXT, updated_at TEXT, download_type TEXT,
    share_token TEXT))";

// One way of damaging a stored row: assignment is the SET part of an UPDATE, and check receives
// whatever reading the table then gives.
struct Case {
  const char* what;
  const char* assignment;
  std::function<void(const Result<std::vector<DownloadJob>>&)> check;
};

TEST_F(DownloadStore, RowReadingFallbacksAndFaults) {
  // reads demands exactly one row and hands it to f; fails demands an error with exactly this
  // text. Both return lambdas that hold copies, since the parameters are gone by the time the case
  // table is run. An ASSERT inside them leaves just the lambda, so the loop carries on.
  auto reads = [](std::function<void(const DownloadJob&)> f) {
    return [f](const Result<std::vector<DownloadJob>>& r) {
      ASSERT_TRUE(r) << r.error();
      ASSERT_EQ(r->size(), 1u);
      f((*r)[0]);
    };
  };
  auto fails = [](std::string error) {
    return [error](const Result<std::vector<DownloadJob>>& r) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), error);
    };
  };
  // Some faults have a fallback and others fail the whole read. A bad type or token gives
  // "original" or nothing, and an expiry that is text but no time is dropped, yet an expiry stored
  // as a blob is an error. Indexes count columns from zero, so bytes_downloaded is 7. The last
  // case has two faults and reports index 10, which shows that url_expires_at is read before
  // media_id.
  const std::vector<Case> cases = {
      {"type and token NULL", "download_type = NULL, share_token = NULL", reads([](const DownloadJob& d) {
         EXPECT_EQ(d.download_type, "original");
         EXPECT_FALSE(d.share_token);
       })},
      {"type and token not text", "download_type = X'01', share_token = X'05'", reads([](const DownloadJob& d) {
         EXPECT_EQ(d.download_type, "original");
         EXPECT_FALSE(d.share_token);
       })},
      {"expiry not a time", "url_expires_at = 'soon'", reads([](const DownloadJob& d) { EXPECT_FALSE(d.url_expires_at); })},
      {"status capital D", "status = 'Downloading'",
       reads([](const DownloadJob& d) { EXPECT_EQ(d.status, DownloadStatus::Downloading); })},
      {"status unknown word", "status = 'stopped'", reads([](const DownloadJob& d) { EXPECT_EQ(d.status, DownloadStatus::Pending); })},
      {"progress integer", "progress = 1", reads([](const DownloadJob& d) { EXPECT_EQ(d.progress, 1.0); })},
      {"created_at bad", "created_at = 'then'", reads([](const DownloadJob& d) {
         // An unreadable creation time is replaced and does not fail the row. The replacement
         // isn't a fixed value, so the check sets a lower bound.
         EXPECT_GT(d.created_at, at("2025-01-01T00:00:00+00:00"));
       })},
      {"bytes negative", "bytes_downloaded = -1", fails("Integer -1 out of range at index: 7, name: bytes_downloaded")},
      {"total NULL", "total_bytes = NULL", fails("Invalid column type Null at index: 8, name: total_bytes")},
      {"media_id NULL", "media_id = NULL", fails("Invalid column type Null at index: 1, name: media_id")},
      {"url blob", "download_url = X'00'", fails("Invalid column type Blob at index: 9, name: download_url")},
      {"expiry read first", "media_id = NULL, url_expires_at = X'00'",
       fails("Invalid column type Blob at index: 10, name: url_expires_at")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own directory, so damage done by one cannot reach the next.
    TempDir own;
    const auto path = own / "quillfern.db";
    // The loose table has to be in place before the store is opened on the file; with NOT NULL
    // columns the UPDATE below could not store NULL.
    RawSql(path).exec(kPermissiveDownloads);
    auto db = Database::open_at(path);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->insert_download_job(full_download(kId)));
    RawSql(path).exec(std::string("UPDATE download_jobs SET ") + c.assignment);
    // Starts after the opening and the insert, so lines logged by those cannot count against the
    // reads.
    log::Capture capture;
    c.check(db->get_download_jobs());
    // The download side's store calls write no log lines, not even on a failure.
    EXPECT_TRUE(capture.records().empty());
    // The lookup by id has to judge the damaged row as the full listing does: both succeed, or
    // both fail with the same message.
    auto one = db->get_download_job(kId);
    auto all = db->get_download_jobs();
    ASSERT_EQ(bool(one), bool(all));
    if (!one) {
      EXPECT_EQ(one.error(), all.error());
    }
  }
}

TEST_F(DownloadStore, DestinationThatIsNotUnicodeIsStoredLossily) {
  auto db = open();
  DownloadJob d = full_download(kId);
  // The literal is split because a hex escape takes in all hex digits that follow: unsplit, the c
  // of clip would join \xff and make a value too large for a char.
  d.destination_path = std::string("/downloads/\xff" "clip.mov");
  ASSERT_TRUE(db.insert_download_job(d));
  // The replacement happens on writing, as the stored text already holds U+FFFD. The original byte
  // is lost, so the path read back no longer equals the one inserted.
  EXPECT_EQ(RawSql(file).one("SELECT destination_path FROM download_jobs"), "/downloads/\uFFFDclip.mov");
  auto got = db.get_download_job(kId);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->destination_path, std::filesystem::path("/downloads/\uFFFDclip.mov"));
}

// ---- Removals compare the stored words exactly. ----

using Removals = StoreFixture;

// Sorting makes the result independent of insertion order, and capitals come before small letters,
// as in the expected lists. table is spliced into the SQL and must be a plain name from the test
// itself.
std::vector<std::string> ids(RawSql& sql, const std::string& table) {
  std::vector<std::string> out;
  for (auto& r : sql.rows("SELECT id FROM " + table + " ORDER BY id")) out.push_back(r[0]);
  return out;
}

TEST_F(Removals, FinishedJobsAreExactlyCompleteFailedAndCancelled) {
  auto db = open();
  RawSql sql(file);
  const char* words[] = {"complete", "failed", "cancelled", "Complete", "canceled", "pending",
                         "encoding", "uploading", "paused", "processed", "FAILED"};
  for (const char* w : words) {
    ASSERT_TRUE(db.insert_job(plain_job(w, JobStatus::Pending, "2024-01-01T00:00:00+00:00")));
    // Written by hand so that the exact spelling is under the test's control. The word also serves
    // as the id, so the ids that remain say directly which words were spared: of eleven, three go
    // and eight stay.
    sql.exec(std::string("UPDATE jobs SET status = '") + w + "' WHERE id = '" + w + "'");
  }
  ASSERT_TRUE(db.delete_finished_jobs());
  EXPECT_EQ(ids(sql, "jobs"), (std::vector<std::string>{"Complete", "FAILED", "canceled", "encoding", "paused",
                                                         "pending", "processed", "uploading"}));
}

// Removal is narrower than reading. parse_download_status takes "Pending" and "stopped" as
// Pending, yet delete_pending_downloads leaves both rows alone and counts 1. A row can therefore
// be listed as pending and still survive this call.
TEST_F(Removals, DownloadsByStatusAndById) {
  auto db = open();
  RawSql sql(file);
  const char* words[] = {"pending", "Pending", "stopped", "completed", "Completed", "paused", "failed",
                         "downloading"};
  for (const char* w : words) {
    DownloadJob d = full_download(w);
    ASSERT_TRUE(db.insert_download_job(d));
    sql.exec(std::string("UPDATE download_jobs SET status = '") + w + "' WHERE id = '" + w + "'");
  }
  auto pending = db.delete_pending_downloads();
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, 1u);
  auto completed = db.delete_completed_downloads();
  ASSERT_TRUE(completed);
  EXPECT_EQ(*completed, 1u);
  EXPECT_EQ(ids(sql, "download_jobs"),
            (std::vector<std::string>{"Completed", "Pending", "downloading", "failed", "paused", "stopped"}));

  ASSERT_TRUE(db.delete_download_job("stopped"));
  ASSERT_TRUE(db.delete_download_job("no such id"));
  EXPECT_EQ(ids(sql, "download_jobs"), (std::vector<std::string>{"Completed", "Pending", "downloading", "failed", "paused"}));

  // With no matching row left the call still succeeds and reports a count of 0.
  auto none = db.delete_pending_downloads();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
}

// A cancel and the clears move a row's record of the files its download made into the leftovers
// in the commit that deletes the row; a row still downloading is left to its task, and one whose
// download made nothing leaves nothing. An old store without the table gets it at its open.
TEST_F(Removals, AnEndedRowsRecordOfItsFilesOutlivesTheRow) {
  auto db = open();
  RawSql sql(file);
  PartRecord part;
  part.size = 4096;
  part.hash = "0123456789abcdef0123456789abcdef";
  struct Row {
    const char* id;
    DownloadStatus status;
    bool recorded;
  };
  // Covers each way a row can go, plus one that stays. pending-none has no record, so it must
  // count among the removed rows without leaving anything behind, and failed is touched by none of
  // the calls below.
  const Row rows[] = {{"pending", DownloadStatus::Pending, true},     {"pending-none", DownloadStatus::Pending, false},
                      {"completed", DownloadStatus::Completed, true}, {"downloading", DownloadStatus::Downloading, true},
                      {"paused", DownloadStatus::Paused, true},       {"failed", DownloadStatus::Failed, true}};
  for (const auto& r : rows) {
    DownloadJob d = full_download(r.id);
    d.status = r.status;
    d.destination_path = std::string("/media/Card/") + r.id + ".mov";
    if (r.recorded) d.part = part;
    ASSERT_TRUE(db.insert_download_job(d));
  }
  ASSERT_TRUE(db.end_download_job("paused"));
  // The row goes like the paused one, but no leftover for it may appear in the list below, even
  // though it had a record.
  ASSERT_TRUE(db.end_download_job("downloading"));
  ASSERT_TRUE(db.end_download_job("no such id"));
  auto pending = db.delete_pending_downloads();
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, 2u);
  auto completed = db.delete_completed_downloads();
  ASSERT_TRUE(completed);
  EXPECT_EQ(*completed, 1u);
  EXPECT_EQ(ids(sql, "download_jobs"), (std::vector<std::string>{"failed"}));

  auto left = db.get_download_leftovers();
  ASSERT_TRUE(left) << left.error();
  // Builds the leftover expected for a row. placed is true for the completed download, whose file
  // is already at its destination, and false for those ended before that.
  const auto of = [&](const char* id, bool placed) {
    return DownloadLeftover{id, std::string("/media/Card/") + id + ".mov", part, placed, "/media/Card ä", "uuid:FB35-F439"};
  };
  // Four rows with a record were removed, and three leftovers remain. They come back in the order
  // of their ids, not in the order in which the rows were ended.
  EXPECT_EQ(*left, (std::vector<DownloadLeftover>{of("completed", true), of("paused", false), of("pending", false)}));

  // A run's later record of the same download replaces what the row held; a release forgets it.
  DownloadLeftover newer = of("paused", false);
  // A size of 8192 against the row's 4096 tells the new record from the old one. Recording under
  // an id already present must replace that entry, so the list does not grow.
  newer.part->size = 8192;
  ASSERT_TRUE(db.record_download_leftover(newer));
  ASSERT_TRUE(db.forget_download_leftover("pending"));
  left = db.get_download_leftovers();
  ASSERT_TRUE(left) << left.error();
  EXPECT_EQ(*left, (std::vector<DownloadLeftover>{of("completed", true), newer}));
}

TEST_F(Removals, OneJobById) {
  auto db = open();
  ASSERT_TRUE(db.insert_job(plain_job("a", JobStatus::Complete, "2024-01-01T00:00:00+00:00")));
  ASSERT_TRUE(db.insert_job(plain_job("b", JobStatus::Complete, "2024-01-01T00:00:00+00:00")));
  ASSERT_TRUE(db.delete_job("a"));
  // Ids are matched by exact case, so this removes nothing, and like the missing id it is no
  // error.
  ASSERT_TRUE(db.delete_job("A"));
  ASSERT_TRUE(db.delete_job("missing"));
  RawSql sql(file);
  EXPECT_EQ(ids(sql, "jobs"), (std::vector<std::string>{"b"}));
}

// A connection that syncs every commit (the level the service steps' commits need) keeps that
// level for them after a removal, which itself is committed without the sync.
TEST_F(Removals, OneJobByIdLeavesTheConnectionsSyncLevel) {
  auto db = open();
  ASSERT_TRUE(db.insert_job(plain_job("a", JobStatus::Complete, "2024-01-01T00:00:00+00:00")));
  ASSERT_TRUE(db.insert_job(plain_job("b", JobStatus::Complete, "2024-01-01T00:00:00+00:00")));
  // The synchronous setting belongs to one connection, so it has to be asked through the store's
  // own handle; a second connection would answer with its own level. EXPECT is used because a
  // fatal assertion cannot leave a lambda that returns a value.
  auto level = [&] {
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db.connection(), "PRAGMA synchronous", -1, &s, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_step(s), SQLITE_ROW);
    const int l = sqlite3_column_int(s, 0);
    // Releases the statement before the next removal, so no open read remains on the connection.
    sqlite3_finalize(s);
    return l;
  };
  // In SQLite 2 is FULL and 3 is EXTRA. Trying both shows that the former level is put back, not
  // some fixed one. The second round deletes an id that isn't there, so the level must also return
  // when no row is removed.
  for (int wanted : {2, 3}) {
    ASSERT_EQ(sqlite3_exec(db.connection(), ("PRAGMA synchronous=" + std::to_string(wanted)).c_str(), nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    ASSERT_TRUE(db.delete_job(wanted == 2 ? "a" : "missing"));
    EXPECT_EQ(level(), wanted);
  }
  RawSql sql(file);
  EXPECT_EQ(ids(sql, "jobs"), (std::vector<std::string>{"b"}));
}

TEST_F(Removals, StatusOfOneJobByItsExactId) {
  auto db = open();
  ASSERT_TRUE(db.insert_job(plain_job("a", JobStatus::Paused, "2024-01-01T00:00:00+00:00")));
  auto found = db.job_status("a");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::optional<JobStatus>(JobStatus::Paused));
  // Neither another letter case nor a trailing blank matches, and a miss is an empty optional
  // inside a successful result.
  for (const char* other : {"A", "a ", "missing"}) {
    auto none = db.job_status(other);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none) << other;
  }
}

}  // namespace
}  // namespace quillfern::test
