/*
 * Checks how jobs are written to the jobs table and read back through Database: round trips,
 * updates, refusals, odd stored values and rows that cannot be read. Tests write through the
 * store, then use RawSql on the same file to see the stored text or to plant values the store
 * itself would not write. Planted values fall into two groups: those that read as a fallback and
 * leave the job usable, and those that fail the whole listing. For upload states and timestamps
 * the expected result comes from the project's own JSON reader and RFC 3339 parser, not from a
 * fixed list.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/log.h"
#include "store/store_support.h"

namespace quillfern::test {
namespace {

constexpr const char* kId = "aaaaaaaa-0000-4000-8000-000000000001";

using JobStore = StoreFixture;

// Comparing whole jobs finds a column that is forgotten or swapped. The raw queries then pin the
// stored text itself, since a writer and a reader that were wrong in the same way would still
// agree with each other.
TEST_F(JobStore, InsertedJobReadsBackEqualInEveryField) {
  auto db = open();
  QueueJob full = full_job(kId);
  QueueJob bare = plain_job("bbbbbbbb-0000-4000-8000-000000000002", JobStatus::Pending, "2024-04-01T00:00:00+00:00");
  bare.hardware_encoder = HardwareEncoder::None;  // present None stays present
  ASSERT_TRUE(db.insert_job(full));
  ASSERT_TRUE(db.insert_job(bare));
  auto jobs = db.get_all_jobs();
  ASSERT_TRUE(jobs) << jobs.error();
  ASSERT_EQ(jobs->size(), 2u);
  // The full job is both the first inserted and the newer by created_at, so this order holds under
  // either rule.
  EXPECT_EQ((*jobs)[0], full);
  EXPECT_EQ((*jobs)[1], bare);

  RawSql sql(file);
  // Compared byte for byte: the keys in this order and no blanks between them.
  EXPECT_EQ(sql.one("SELECT upload_progress FROM jobs WHERE id = '" + std::string(kId) + "'"),
            R"({"uploaded_bytes":200,"total_bytes":500,"completed_parts":[1,2],"current_part":3})");
  // All nine digits of the fraction are kept, and UTC is written as +00:00, not as Z.
  EXPECT_EQ(sql.one("SELECT created_at FROM jobs WHERE id = '" + std::string(kId) + "'"),
            "2024-05-01T09:30:12.345678901+00:00");
  // A chosen None is stored as a word, which keeps it apart from a job without an encoder, stored
  // as a null.
  EXPECT_EQ(sql.one("SELECT hardware_encoder FROM jobs WHERE id = '" + bare.id + "'"), "None");
  // These three are stored as lower-case words with underscores, unlike the encoder, which keeps
  // its capitals.
  EXPECT_EQ(sql.one("SELECT status || ' ' || processing_mode || ' ' || job_type FROM jobs WHERE id = '" +
                    std::string(kId) + "'"),
            "uploading direct_upload hires");
}

TEST_F(JobStore, AbsentEncoderIsNullAndSourceMetadataIsNeverStored) {
  auto db = open();
  QueueJob j = plain_job(kId, JobStatus::Pending, "2024-04-01T00:00:00+00:00");
  // Set only in memory. The insert succeeds without it and the job read back has none, so a caller
  // that needs the metadata after a reload must get it again.
  j.source_metadata = nlohmann::json{{"media", {{"duration", 2}}}};
  ASSERT_TRUE(db.insert_job(j));
  auto got = db.get_job(kId);
  ASSERT_TRUE(got && *got);
  EXPECT_FALSE((*got)->hardware_encoder);
  EXPECT_FALSE((*got)->source_metadata);
  RawSql sql(file);
  EXPECT_EQ(sql.one("SELECT hardware_encoder FROM jobs"), "NULL");
}

// The row starts as a plain job and is overwritten with a full one under the same id, so a column
// the update leaves out shows up as a difference.
TEST_F(JobStore, UpdateWritesEveryChangeableColumnAndKeepsTheRest) {
  auto db = open();
  QueueJob original = plain_job(kId, JobStatus::Pending, "2024-04-01T00:00:00+00:00");
  ASSERT_TRUE(db.insert_job(original));
  QueueJob changed = full_job(kId);
  changed.project_id = "project-2";
  ASSERT_TRUE(db.update_job(changed));
  auto got = db.get_job(kId);
  // The message tells the two failures apart: the query worked but found no row, or the query
  // itself failed.
  ASSERT_TRUE(got && *got) << (got ? "absent" : got.error());
  QueueJob expected = changed;
  // Never changed after the insert:
  expected.source_path = original.source_path;
  // The changed job carries its own path, size and creation time, and update_job accepts it
  // without complaint but leaves those three columns as inserted.
  expected.file_size = original.file_size;
  expected.created_at = original.created_at;
  EXPECT_EQ(**got, expected);
}

// A path that is not valid Unicode is stored with U+FFFD in place of its bad bytes and reads
// back in that form.
TEST_F(JobStore, PathsThatAreNotUnicodeAreStoredLossily) {
  // The paths cover different kinds of bad bytes. \xe9 opens a three-byte sequence that the blank
  // breaks off, so it gives one U+FFFD and the blank stays. \xff and \xfe never occur in UTF-8 and
  // are replaced one by one, two bytes giving two marks. \x80 is a continuation byte with nothing
  // before it.
  auto db = open();
  QueueJob j = full_job(kId);
  j.source_path = std::string("/videos/caf\xe9 take.mov");
  j.proxy_path = std::filesystem::path(std::string("/cache/\xff\xfe_proxy.mp4"));
  j.output_directory = std::filesystem::path(std::string("/kept/\x80"));
  ASSERT_TRUE(db.insert_job(j));
  RawSql sql(file);
  EXPECT_EQ(sql.rows("SELECT source_path, proxy_path, output_directory FROM jobs"),
            (std::vector<std::vector<std::string>>{
                {"/videos/caf\uFFFD take.mov", "/cache/\uFFFD\uFFFD_proxy.mp4", "/kept/\uFFFD"}}));
  // What comes back is the replaced form, not the path that was inserted, so it no longer names
  // the same file on the disk.
  auto got = db.get_job(kId);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->source_path, std::filesystem::path("/videos/caf\uFFFD take.mov"));
  EXPECT_EQ((*got)->proxy_path, std::filesystem::path("/cache/\uFFFD\uFFFD_proxy.mp4"));
  EXPECT_EQ((*got)->output_directory, std::filesystem::path("/kept/\uFFFD"));

  // The same for an update.
  j.proxy_path = std::filesystem::path(std::string("/cache/\xc3_proxy.mp4"));
  // \xc3 opens a two-byte sequence, but the underscore cannot continue it. Only the bad byte is
  // replaced and the underscore is kept.
  ASSERT_TRUE(db.update_job(j));
  EXPECT_EQ(sql.one("SELECT proxy_path FROM jobs"), "/cache/\uFFFD_proxy.mp4");
}

TEST_F(JobStore, UnknownIdsAndEmptyTables) {
  auto db = open();
  auto empty = db.get_all_jobs();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Updating an id that is not there is a success that changes nothing: it must neither report an
  // error nor insert the job.
  ASSERT_TRUE(db.update_job(full_job(kId)));
  auto still = db.get_all_jobs();
  ASSERT_TRUE(still);
  EXPECT_TRUE(still->empty());
  auto none = db.get_job(kId);
  // The result has two layers: the outer one says the query worked, the inner one is empty because
  // there is no such job.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(JobStore, GetJobComparesIdsExactly) {
  auto db = open();
  ASSERT_TRUE(db.insert_job(plain_job("Job-A", JobStatus::Pending, "2024-04-01T00:00:00+00:00")));
  // One id differs only in case, one has a trailing blank and one is a prefix, so a comparison
  // that ignores case, trims blanks or matches by prefix would wrongly find the job.
  for (const char* other : {"job-a", "Job-A ", "Job-"}) {
    auto r = db.get_job(other);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << other;
  }
  auto r = db.get_job("Job-A");
  ASSERT_TRUE(r && *r);
}

// The second job differs from the first in most respects, so an insert that replaced or merged the
// row would show in the last comparison.
TEST_F(JobStore, SecondInsertOfAnIdFailsAndKeepsTheFirst) {
  auto db = open();
  QueueJob first = plain_job(kId, JobStatus::Pending, "2024-04-01T00:00:00+00:00");
  ASSERT_TRUE(db.insert_job(first));
  QueueJob second = full_job(kId);
  auto r = db.insert_job(second);
  ASSERT_FALSE(r);
  // SQLite's own message, handed on without a prefix.
  EXPECT_EQ(r.error(), "UNIQUE constraint failed: jobs.id");
  auto got = db.get_job(kId);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, first);
}

TEST_F(JobStore, SizesAboveTheSignedRangeAreRefusedBeforeWriting) {
  auto db = open();
  QueueJob big = plain_job(kId, JobStatus::Pending, "2024-04-01T00:00:00+00:00");
  // This is 2^63, one more than the largest signed 64-bit integer, which is what an SQLite INTEGER
  // can hold. Converted to a signed value it would turn negative, and a negative size fails every
  // listing.
  big.file_size = 9223372036854775808ull;
  auto r = db.insert_job(big);
  ASSERT_FALSE(r);
  // The message names the field, so that the caller can tell which size was refused.
  EXPECT_NE(r.error().find("file_size"), std::string::npos) << r.error();
  auto jobs = db.get_all_jobs();
  ASSERT_TRUE(jobs);
  EXPECT_TRUE(jobs->empty());

  QueueJob ok = plain_job(kId, JobStatus::Pending, "2024-04-01T00:00:00+00:00");
  ASSERT_TRUE(db.insert_job(ok));
  // 2^64 - 1, which would become -1 in a signed column. The status is changed in the same update
  // to show that the refusal covers the whole write: the row must still say Pending afterwards.
  ok.proxy_file_size = std::numeric_limits<std::uint64_t>::max();
  ok.status = JobStatus::Complete;
  ASSERT_FALSE(db.update_job(ok));
  auto got = db.get_job(kId);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->status, JobStatus::Pending);
}

// SQLite stores NaN as NULL, which the NOT NULL column refuses: the whole status write would be
// lost. A progress that is not finite is stored as 0.
TEST_F(JobStore, ProgressThatIsNotFiniteIsStoredAsZero) {
  auto db = open();
  QueueJob j = plain_job(kId, JobStatus::Encoding, "2024-04-01T00:00:00+00:00");
  // Infinity goes through the insert, the other two values through updates, so both ways of
  // writing are covered.
  j.progress = std::numeric_limits<double>::infinity();
  ASSERT_TRUE(db.insert_job(j));
  for (double p : {std::nan(""), -std::numeric_limits<double>::infinity()}) {
    j.progress = p;
    // The new status is what must not be lost: it has to arrive although the progress beside it
    // cannot be stored as given.
    j.status = JobStatus::Uploading;
    auto r = db.update_job(j);
    ASSERT_TRUE(r) << r.error();
    auto got = db.get_job(kId);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->status, JobStatus::Uploading);
    EXPECT_EQ((*got)->progress, 0.0);
  }
}

// ---- Lenient row reading: these values never fail a row. ----

struct LenientCase {
  const char* what;
  const char* assignment;  // SQL SET clause applied to a stored full job
  // Called with the job read back, once the listing has succeeded. It looks only at the fields its
  // assignment touched.
  std::function<void(const QueueJob&)> check;
};

// Each case plants one odd value in a stored job and lists the jobs again. Status, mode and type
// are matched without regard to case, but the encoder only exactly, so 'nvenc' reads as None. An
// upload state that does not fit is dropped as a whole, while the job stays readable.
TEST_F(JobStore, ReadsOddValuesWithTheirFallbacks) {
  // Five of ten bytes, part 1 finished, no current part. A null part, a missing one, a wrongly
  // cased key for it and the four-element array must all read as this. Numbers are not converted:
  // 5.0 and 1e1 are refused although they equal whole numbers.
  const UploadProgress five_of_ten{5, 10, {1}, std::nullopt};
  const std::vector<LenientCase> cases = {
      {"status other case", "status = 'Complete'", [](const QueueJob& j) { EXPECT_EQ(j.status, JobStatus::Complete); }},
      {"status upper case", "status = 'UPLOADING'", [](const QueueJob& j) { EXPECT_EQ(j.status, JobStatus::Uploading); }},
      {"status unknown word", "status = 'done'", [](const QueueJob& j) { EXPECT_EQ(j.status, JobStatus::Pending); }},
      {"status with a blank", "status = ' paused'", [](const QueueJob& j) { EXPECT_EQ(j.status, JobStatus::Pending); }},
      {"encoder lower case", "hardware_encoder = 'nvenc'",
       [](const QueueJob& j) { EXPECT_EQ(j.hardware_encoder, HardwareEncoder::None); }},
      {"encoder exact", "hardware_encoder = 'VideoToolbox'",
       [](const QueueJob& j) { EXPECT_EQ(j.hardware_encoder, HardwareEncoder::VideoToolbox); }},
      {"encoder unknown", "hardware_encoder = 'amf'",
       [](const QueueJob& j) { EXPECT_EQ(j.hardware_encoder, HardwareEncoder::None); }},
      {"encoder NULL", "hardware_encoder = NULL", [](const QueueJob& j) { EXPECT_FALSE(j.hardware_encoder); }},
      {"NULL mode, type and flags",
       "processing_mode = NULL, job_type = NULL, process_with_azure = NULL, upload_source_after_proxy = NULL",
       [](const QueueJob& j) {
         // Nulls get the same defaults as unknown words do: Normal, Proxy and both flags off.
         EXPECT_EQ(j.processing_mode, ProcessingMode::Normal);
         EXPECT_EQ(j.job_type, JobType::Proxy);
         EXPECT_FALSE(j.process_with_azure);
         EXPECT_FALSE(j.upload_source_after_proxy);
       }},
      {"mode and type other case", "processing_mode = 'Process_Only', job_type = 'HIRES'",
       [](const QueueJob& j) {
         EXPECT_EQ(j.processing_mode, ProcessingMode::ProcessOnly);
         EXPECT_EQ(j.job_type, JobType::HiRes);
       }},
      {"mode and type unknown", "processing_mode = 'fast', job_type = 'hi_res'",
       [](const QueueJob& j) {
         // 'hi_res' is not the stored word, which is hires, so it falls back to Proxy instead of
         // being guessed at.
         EXPECT_EQ(j.processing_mode, ProcessingMode::Normal);
         EXPECT_EQ(j.job_type, JobType::Proxy);
       }},
      {"flags other integers", "process_with_azure = 7, upload_source_after_proxy = -1",
       [](const QueueJob& j) {
         // Any integer but 0 counts as true, negative ones included.
         EXPECT_TRUE(j.process_with_azure);
         EXPECT_TRUE(j.upload_source_after_proxy);
       }},
      {"flags zero", "process_with_azure = 0, upload_source_after_proxy = 0",
       [](const QueueJob& j) {
         EXPECT_FALSE(j.process_with_azure);
         EXPECT_FALSE(j.upload_source_after_proxy);
       }},
      {"progress integer", "progress = 42", [](const QueueJob& j) { EXPECT_EQ(j.progress, 42.0); }},
      {"upload progress empty object", "upload_progress = '{}'", [](const QueueJob& j) { EXPECT_FALSE(j.upload_progress); }},
      {"upload progress not JSON", "upload_progress = 'not json'", [](const QueueJob& j) { EXPECT_FALSE(j.upload_progress); }},
      {"upload progress null current part",
       R"(upload_progress = '{"uploaded_bytes":5,"total_bytes":10,"completed_parts":[1],"current_part":null}')",
       [=](const QueueJob& j) { EXPECT_EQ(j.upload_progress, five_of_ten); }},
      {"upload progress without current part",
       R"(upload_progress = ' {"total_bytes":10,"completed_parts":[1],"uploaded_bytes":5,"other":[{}]} ')",
       [=](const QueueJob& j) { EXPECT_EQ(j.upload_progress, five_of_ten); }},
      {"upload progress as four elements", "upload_progress = '[5,10,[1],null]'",
       [=](const QueueJob& j) { EXPECT_EQ(j.upload_progress, five_of_ten); }},
      {"upload progress negative",
       R"(upload_progress = '{"uploaded_bytes":-5,"total_bytes":10,"completed_parts":[1]}')",
       [](const QueueJob& j) { EXPECT_FALSE(j.upload_progress); }},
      {"upload progress fraction",
       R"(upload_progress = '{"uploaded_bytes":5.0,"total_bytes":10,"completed_parts":[1]}')",
       [](const QueueJob& j) { EXPECT_FALSE(j.upload_progress); }},
      {"upload progress exponent",
       R"(upload_progress = '{"uploaded_bytes":5,"total_bytes":1e1,"completed_parts":[1]}')",
       [](const QueueJob& j) { EXPECT_FALSE(j.upload_progress); }},
      {"upload progress repeated key",
       R"(upload_progress = '{"uploaded_bytes":5,"uploaded_bytes":5,"total_bytes":10,"completed_parts":[1]}')",
       [](const QueueJob& j) { EXPECT_FALSE(j.upload_progress); }},
      {"upload progress key in other case",
       R"(upload_progress = '{"Uploaded_bytes":5,"total_bytes":10,"completed_parts":[1]}')",
       [](const QueueJob& j) { EXPECT_FALSE(j.upload_progress); }},
      {"upload progress as three elements", "upload_progress = '[5,10,[1]]'",
       [](const QueueJob& j) { EXPECT_FALSE(j.upload_progress); }},
      {"upload progress as five elements", "upload_progress = '[5,10,[1],null,7]'",
       [](const QueueJob& j) { EXPECT_FALSE(j.upload_progress); }},
      {"upload progress current part key in other case",
       R"(upload_progress = '{"uploaded_bytes":5,"total_bytes":10,"completed_parts":[1],"Current_part":4}')",
       [=](const QueueJob& j) { EXPECT_EQ(j.upload_progress, five_of_ten); }},
      {"upload progress trailing text",
       R"(upload_progress = '{"uploaded_bytes":5,"total_bytes":10,"completed_parts":[1]} x')",
       [](const QueueJob& j) { EXPECT_FALSE(j.upload_progress); }},
      {"timestamps with space, lower-case t and another offset",
       "created_at = '2024-05-01 09:30:12+02:00', updated_at = '2024-05-01t09:30:12.5Z'",
       [](const QueueJob& j) {
         // The offset is taken off: 09:30:12 at +02:00 is 07:30:12 in UTC. In the second value .5
         // means 500 milliseconds.
         EXPECT_EQ(j.created_at, at("2024-05-01T07:30:12+00:00"));
         EXPECT_EQ(j.updated_at, at("2024-05-01T09:30:12.500+00:00"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new database for each case, so that a planted value cannot carry over into the next one.
    TempDir own;
    auto db = Database::open_at(own / "quillfern.db");
    ASSERT_TRUE(db);
    const QueueJob stored = full_job(kId);
    ASSERT_TRUE(db->insert_job(stored));
    // Needs no WHERE, since the table holds a single job.
    RawSql(own / "quillfern.db").exec(std::string("UPDATE jobs SET ") + c.assignment);
    auto jobs = db->get_all_jobs();
    ASSERT_TRUE(jobs) << jobs.error();
    ASSERT_EQ(jobs->size(), 1u);
    c.check((*jobs)[0]);
    // Everything else reads as stored.
    EXPECT_EQ((*jobs)[0].project_id, stored.project_id);
    // No case assigns the project or the source path, so a change here means that an odd value has
    // disturbed its neighbours.
    EXPECT_EQ((*jobs)[0].source_path, stored.source_path);
  }
}

// The stored upload state reads as the JSON reader reads it, or not at all.
TEST_F(JobStore, UploadStateReadsAsTheJsonReaderReadsIt) {
  // The texts sit on the borders of what can be read: 18446744073709551615 is the largest unsigned
  // 64-bit value and the next text is one above it; 9223372036854775808 is one above the signed
  // limit. Others break the syntax, add blanks, repeat a key, or vary source_file and part_hashes,
  // such as one finished part with an empty list of hashes.
  const std::vector<std::string> texts = {
      R"({"uploaded_bytes":0,"total_bytes":0,"completed_parts":[],"current_part":null})",
      R"({"uploaded_bytes":18446744073709551615,"total_bytes":1,"completed_parts":[3,1,2],"current_part":0})",
      R"({"uploaded_bytes":18446744073709551616,"total_bytes":1,"completed_parts":[],"current_part":null})",
      R"({"uploaded_bytes":01,"total_bytes":1,"completed_parts":[],"current_part":null})",
      R"({"uploaded_bytes":1,"total_bytes":1,"completed_parts":[1,],"current_part":null})",
      R"({"uploaded_bytes":1,"total_bytes":1,"completed_parts":[1],"current_part":2e0})",
      R"({"uploaded_bytes":1,"total_bytes":1,"completed_parts":[1],"current_part":-2})",
      R"({"uploaded_bytes":1,"total_bytes":1,"completed_parts":[1],"current_part":null}})",
      R"({"uploaded_bytes":1, "total_bytes":1,"completed_parts":[1],"current_part":null})",
      R"({"uploaded_bytes":1,"total_bytes":1,"completed_parts":[1],"current_part":nul})",
      R"({"uploaded_bytes":9999999999999999999,"total_bytes":10000000000000000000,"completed_parts":[],"current_part":null})",
      R"({"uploaded_bytes":1,"total_bytes":1,"completed_parts":[1.5],"current_part":null})",
      R"({"uploaded_bytes":1,"total_bytes":1,"completed_parts":[1],"current_part":1e2})",
      R"({"uploaded_bytes":1,"total_bytes":1,"completed_parts":[1],"current_part":null} )",
      R"({"uploaded_bytes":1,"total_bytes":1,"completed_parts":[1,2)",
      R"({"uploaded_bytes":1,"total_bytes":1,"completed_parts":[1],"current_part":00})",
      R"({"uploaded_bytes":1,"total_bytes":1,"completed_parts":[1],"current_part":null,"current_part":2})",
      R"({"uploaded_bytes":1)",
      "",
      R"({"uploaded_bytes":1,"total_bytes":1,"completed_parts":[1],"current_part":null,"source_file":{"device":2049,"inode":131,"size":1,"mtime_ns":1765900000123456789,"ctime_ns":1765900000987654321}})",
      R"({"uploaded_bytes":1,"total_bytes":1,"completed_parts":[1],"current_part":2,"source_file":{"device":1,"inode":2,"size":3,"mtime_ns":-4,"ctime_ns":5}})",
      R"({"uploaded_bytes":1,"total_bytes":1,"completed_parts":[1],"current_part":2,"source_file":{"device":1,"inode":2,"size":3,"mtime_ns":9223372036854775808,"ctime_ns":5}})",
      R"({"uploaded_bytes":1,"total_bytes":1,"completed_parts":[1],"current_part":2,"source_file":{"device":1,"inode":2,"size":3,"mtime_ns":4}})",
      R"({"uploaded_bytes":1,"total_bytes":1,"completed_parts":[1],"current_part":2,"source_file":null})",
      R"({"uploaded_bytes":2,"total_bytes":2,"completed_parts":[1,2],"current_part":2,"source_file":{"device":1,"inode":2,"size":2,"mtime_ns":4,"ctime_ns":5},"part_hashes":["0123456789abcdef0123456789abcdef","fedcba9876543210fedcba9876543210"]})",
      R"({"uploaded_bytes":1,"total_bytes":1,"completed_parts":[1],"current_part":2,"part_hashes":["0123456789abcdef0123456789abcdef"]})",
      R"({"uploaded_bytes":1,"total_bytes":1,"completed_parts":[1],"current_part":2,"part_hashes":[]})",
      R"({"uploaded_bytes":1,"total_bytes":1,"completed_parts":[1],"current_part":2,"part_hashes":["0123456789ABCDEF0123456789abcdef"]})",
      R"({"uploaded_bytes":1,"total_bytes":1,"completed_parts":[1],"current_part":2,"part_hashes":["0123"]})",
      R"({"uploaded_bytes":1,"total_bytes":1,"completed_parts":[1],"current_part":2,"part_hashes":["0123456789abcdef0123456789abcdef",]})",
      R"({"uploaded_bytes":1,"total_bytes":1,"completed_parts":[1],"current_part":2,"part_hashes":null})",
  };
  auto db = open();
  ASSERT_TRUE(db.insert_job(full_job(kId)));
  RawSql sql(file);
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    std::string quoted;
    // Doubles single quotes, as an SQL literal requires. The present texts have none, but one
    // added later would still be stored intact.
    for (char c : t) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    sql.exec("UPDATE jobs SET upload_progress = '" + quoted + "'");
    auto jobs = db.get_all_jobs();
    ASSERT_TRUE(jobs) << jobs.error();
    // The expected value is computed from the same text, so a new text needs no result written
    // beside it. If the reader's rules change, the store has to follow them.
    auto by_reader = json::from_text<UploadProgress>(t);
    // A refusal by the reader stands for a job without an upload state. It is not an error of the
    // row: the listing has already been required to succeed.
    const std::optional<UploadProgress> expected =
        by_reader ? std::optional<UploadProgress>(*by_reader) : std::nullopt;
    EXPECT_EQ((*jobs)[0].upload_progress, expected);
  }
}

// Stored timestamps read exactly as the RFC 3339 parser reads them; what it refuses reads as the
// time of reading.
TEST_F(JobStore, TimestampsReadAsTheParserReadsThem) {
  // 2262-04-11T23:47:16.854775807 and 1677-09-21T00:12:43.145224192 are the last and first moments
  // that a signed 64-bit count of nanoseconds from 1970 can hold; the same text ending in 808 is
  // one past the end. The split into accepted and refused texts is only for the reader of this
  // list: the loop asks parse_rfc3339 about each.
  const std::vector<std::string> texts = {
      "2024-05-01T09:30:12+00:00",
      "2024-05-01T09:30:12.120+00:00",
      "2024-05-01T09:30:12.000120+00:00",
      "2024-05-01T09:30:12.123456789+00:00",
      "2024-05-01T09:30:12.1+00:00",
      "2024-05-01T09:30:12.1234+00:00",
      "2024-05-01T09:30:12.1234567891+00:00",
      "2024-05-01T09:30:12-07:30",
      "2024-05-01T09:30:12Z",
      "2016-12-31T23:59:60+00:00",
      "2024-02-29T00:00:00+00:00",
      "1969-12-31T23:59:59.999999999+00:00",
      "2262-04-11T23:47:16.854775807+00:00",
      "1677-09-21T00:12:43.145224192+00:00",
      // Refused by the parser:
      "2023-02-29T00:00:00+00:00",
      "2024-13-01T00:00:00+00:00",
      "2024-00-10T00:00:00+00:00",
      "2024-05-01T24:00:00+00:00",
      "2024-05-01T23:60:00+00:00",
      "2024-05-01T23:59:61+00:00",
      "2262-04-11T23:47:16.854775808+00:00",
      "0000-01-01T00:00:00+00:00",
      "2024-05-01T09:30:12+00:0x",
      "2024-05-01T09:30:1x+00:00",
      "2024-05-01T09:30:12.12x+00:00",
      "2024-05-01X09:30:12+00:00",
      "2024-05-01T09:30:12.+00:00",
      "+024-05-01T09:30:12+00:00",
      "2024-05-01T09:30:12+00:00 ",
  };
  auto db = open();
  ASSERT_TRUE(db.insert_job(full_job(kId)));
  RawSql sql(file);
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    sql.exec("UPDATE jobs SET created_at = '" + t + "'");
    // Taken around the listing, because a refused text reads as the current time, which cannot be
    // known exactly but must lie between these two.
    const UtcTime before = utc_now();
    auto jobs = db.get_all_jobs();
    const UtcTime after = utc_now();
    ASSERT_TRUE(jobs) << jobs.error();
    const UtcTime got = (*jobs)[0].created_at;
    // An accepted text must give the parser's exact value, down to the nanosecond; only a refused
    // one is checked against the interval.
    if (auto parsed = parse_rfc3339(t)) {
      EXPECT_EQ(got, *parsed);
    } else {
      EXPECT_GE(got, before);
      EXPECT_LE(got, after);
    }
  }
}

TEST_F(JobStore, UnparsableTimestampReadsAsTheTimeOfReading) {
  auto db = open();
  ASSERT_TRUE(db.insert_job(full_job(kId)));
  // One column holds a word and the other an empty text; both must be replaced by the time of
  // reading without failing the row.
  RawSql(file).exec("UPDATE jobs SET created_at = 'yesterday', updated_at = ''");
  const UtcTime before = utc_now();
  auto jobs = db.get_all_jobs();
  const UtcTime after = utc_now();
  ASSERT_TRUE(jobs) << jobs.error();
  // Each time is checked against the interval by itself. The two are not compared with each other,
  // so they need not be equal.
  const QueueJob& j = (*jobs)[0];
  EXPECT_GE(j.created_at, before);
  EXPECT_LE(j.created_at, after);
  EXPECT_GE(j.updated_at, before);
  EXPECT_LE(j.updated_at, after);
  // The file is not corrected by reading.
  EXPECT_EQ(RawSql(file).one("SELECT created_at FROM jobs"), "yesterday");
}

// ---- Faults that do fail a row, and with it every listing. ----

// A jobs table with the store's columns and types but without NOT NULL, so a test can put
// anything in it.
constexpr const char* kPermissiveJobs = R"(CREATE TABLE jobs (
    id TEXT PRIMARY KEY, source_path TEXT, proxy_path TEXT, file_size INTEGER, status TEXT,
    progress REAL, error_message TEXT, project_id TEXT, upload_id TEXT, upload_progress TEXT,
    hardware_encoder TEXT, created_at TEXT, updated_at TEXT, media_id TEXT, processing_mode TEXT,
    process_with_azure INTEGER, job_type TEXT, matched_proxy_id TEXT, output_directory TEXT,
    proxy_file_size INTEGER, upload_source_after_proxy INTEGER))";

TEST_F(JobStore, ListingThatCannotBePreparedIsLoggedAndReturned) {
  auto db = open();
  // Dropped through the store's own connection, so that it knows at once.
  ASSERT_EQ(sqlite3_exec(db.connection(), "DROP TABLE jobs", nullptr, nullptr, nullptr), SQLITE_OK);
  // Must exist before the call whose message it is to catch.
  log::Capture capture;
  auto jobs = db.get_all_jobs();
  ASSERT_FALSE(jobs);
  EXPECT_EQ(jobs.error(), "no such table: jobs");
  // The log line carries a prefix that says which query failed, while the returned error is
  // SQLite's bare message.
  EXPECT_TRUE(capture.has(log::Level::Error, "Failed to prepare get_all_jobs query: no such table: jobs",
                          "quillfern_proxy_client_lib::queue::persistence"));
  auto one = db.get_job(kId);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error(), "no such table: jobs");
}

// Each case spoils one of two rows and expects both the listing and a lookup of the other row to
// fail with the same text. One unreadable row therefore hides the good jobs too, unlike the
// lenient values above.
TEST_F(JobStore, UnreadableRowsFailTheListAndGetJob) {
  struct Case {
    const char* what;
    // Text that is not a number stays text even in an INTEGER or REAL column, so 'big' and 'fast'
    // do reach the reader with the wrong type.
    const char* assignment;
    // The index is the column's place in the query, not in the table. In kPermissiveJobs status
    // has index 4, but here it is reported at 5, because the query has proxy_file_size at 4.
    // Reordering the query's columns changes these texts.
    const char* error;
  };
  // In the last case file_size at index 3 is bad as well, yet index 11 is reported. The reader
  // thus takes the encoder before the size, and a change in the order of its reads changes which
  // fault is named.
  const std::vector<Case> cases = {
      {"file_size NULL", "file_size = NULL", "Invalid column type Null at index: 3, name: file_size"},
      {"file_size negative", "file_size = -1", "Integer -1 out of range at index: 3, name: file_size"},
      {"file_size text", "file_size = 'big'", "Invalid column type Text at index: 3, name: file_size"},
      {"proxy_file_size negative", "proxy_file_size = -5",
       "Integer -5 out of range at index: 4, name: proxy_file_size"},
      {"id blob", "id = X'01'", "Invalid column type Blob at index: 0, name: id"},
      {"source_path NULL", "source_path = NULL", "Invalid column type Null at index: 1, name: source_path"},
      {"status not UTF-8", "status = CAST(X'FF' AS TEXT)", "Invalid UTF-8 text at index: 5, name: status"},
      {"status NULL", "status = NULL", "Invalid column type Null at index: 5, name: status"},
      {"progress text", "progress = 'fast'", "Invalid column type Text at index: 6, name: progress"},
      {"project_id NULL", "project_id = NULL", "Invalid column type Null at index: 8, name: project_id"},
      {"created_at NULL", "created_at = NULL", "Invalid column type Null at index: 12, name: created_at"},
      {"matched_proxy_id blob", "matched_proxy_id = X'00'",
       "Invalid column type Blob at index: 18, name: matched_proxy_id"},
      {"process_with_azure text", "process_with_azure = 'yes'",
       "Invalid column type Text at index: 16, name: process_with_azure"},
      {"processing_mode blob", "processing_mode = X'02'", "Invalid column type Blob at index: 15, name: processing_mode"},
      // The first failing read in the row's reading order is the one reported.
      {"two faults", "file_size = NULL, hardware_encoder = X'00'",
       "Invalid column type Blob at index: 11, name: hardware_encoder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir own;
    const auto path = own / "quillfern.db";
    // The table has to be there before the store opens the file, so that the store works on this
    // one and the nulls planted below are accepted.
    RawSql(path).exec(kPermissiveJobs);
    auto db = Database::open_at(path);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->insert_job(full_job(kId)));
    ASSERT_TRUE(db->insert_job(plain_job("good", JobStatus::Pending, "2020-01-01T00:00:00+00:00")));
    // WHERE is tested on the row as it was before the assignment, so the case that overwrites the
    // id still finds its row by kId. The job named good is left alone.
    RawSql(path).exec(std::string("UPDATE jobs SET ") + c.assignment + " WHERE id = '" + kId + "' OR id = X'01'");
    // A new capture in each round, so that a message from an earlier case cannot satisfy the
    // check.
    log::Capture capture;
    auto jobs = db->get_all_jobs();
    ASSERT_FALSE(jobs);
    EXPECT_EQ(jobs.error(), c.error);
    EXPECT_TRUE(capture.has(log::Level::Error, std::string("Failed to collect jobs: ") + c.error,
                            "quillfern_proxy_client_lib::queue::persistence"));
    // Asks for the row that was not touched. It fails all the same, so a lookup by id depends on
    // every row being readable, not just on its own.
    auto one = db->get_job("good");
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error(), c.error);
  }
}

}  // namespace
}  // namespace quillfern::test
