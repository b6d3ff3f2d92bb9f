/*
 * Checks how a queue job is created, written to JSON, read back and named. Jobs with a fixed id
 * and fixed times go through json::to_text(), so the whole text can be compared, and
 * json::from_text() covers the reverse way down to the wording and column of its errors. Separate
 * tables cover the text and log forms of the enumerations, with readers that fall back to a
 * default on unknown text. The last tests derive names from file names and paths, including paths
 * that have no usable last component.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "json/json.h"
#include "queue/job.h"

namespace quillfern {
namespace {

using namespace std::chrono;

// A fixed moment, 2024-05-01 09:30:12 UTC, plus an offset that lets a test choose the fraction of
// a second.
UtcTime at(milliseconds extra = {}) {
  return UtcTime(sys_days{year{2024} / 5 / 1} + hours(9) + minutes(30) + seconds(12) + extra);
}

// Fills just the fields that need a fixed value; the rest keep the defaults of QueueJob, and
// EveryKeyOfANewJob pins those down.
QueueJob sample_job() {
  QueueJob job;
  job.id = "0b0e7f0c-3a5e-4d7b-9f1e-2c3d4e5f6a7b";
  job.source_path = "/media/Take 3.mov";
  job.file_size = 1048576;
  job.project_id = "proj-1";
  // The two times differ on purpose: 345 ms is written as ".345Z", while a whole second is written
  // without a fraction.
  job.created_at = at(milliseconds(345));
  job.updated_at = at();
  return job;
}

TEST(QueueJobCreate, NewJobs) {
  auto a = QueueJob::create("/m/a.mov", 10, "p", ProcessingMode::DirectUpload, true, JobType::HiRes,
                            std::string("proxy-media"), std::filesystem::path("/out"));
  // The same file and project again, to show that the id does not depend on the arguments.
  auto b = QueueJob::create("/m/a.mov", 10, "p", ProcessingMode::DirectUpload, true, JobType::HiRes,
                            std::nullopt, std::nullopt);
  EXPECT_NE(a.id, b.id);
  // The form of a random (version 4) UUID: 36 characters with the hyphens, the version digit 4 at
  // index 14 and a variant digit of 8, 9, a or b at index 19.
  ASSERT_EQ(a.id.size(), 36u);
  EXPECT_EQ(a.id[14], '4');
  EXPECT_NE(std::string("89ab").find(a.id[19]), std::string::npos);
  EXPECT_EQ(a.created_at, a.updated_at);
  EXPECT_EQ(a.status, JobStatus::Pending);
  EXPECT_EQ(a.progress, 0.0);
  EXPECT_EQ(a.source_path, std::filesystem::path("/m/a.mov"));
  EXPECT_EQ(a.file_size, 10u);
  EXPECT_EQ(a.project_id, "p");
  EXPECT_EQ(a.processing_mode, ProcessingMode::DirectUpload);
  EXPECT_TRUE(a.process_with_azure);
  EXPECT_EQ(a.job_type, JobType::HiRes);
  EXPECT_EQ(a.matched_proxy_id, "proxy-media");
  EXPECT_EQ(a.output_directory, std::filesystem::path("/out"));
  // create() takes no argument for this flag or for the optional fields below, so they must start
  // out false and empty.
  EXPECT_FALSE(a.upload_source_after_proxy);
  EXPECT_FALSE(a.proxy_path || a.proxy_file_size || a.error_message || a.upload_id ||
               a.upload_progress || a.hardware_encoder || a.source_metadata || a.media_id);
}

// A field without a value still gets its key, written as null. The text is compared as a whole, so
// a new field, a renamed key or a changed order makes this test fail.
TEST(QueueJobJson, EveryKeyOfANewJob) {
  auto text = json::to_text(sample_job());
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            "{\"id\":\"0b0e7f0c-3a5e-4d7b-9f1e-2c3d4e5f6a7b\",\"source_path\":\"/media/Take 3.mov\","
            "\"proxy_path\":null,\"file_size\":1048576,\"proxy_file_size\":null,"
            "\"status\":\"pending\",\"progress\":0.0,\"error_message\":null,"
            "\"project_id\":\"proj-1\",\"created_at\":\"2024-05-01T09:30:12.345Z\","
            "\"updated_at\":\"2024-05-01T09:30:12Z\",\"upload_id\":null,\"upload_progress\":null,"
            "\"hardware_encoder\":null,\"source_metadata\":null,\"media_id\":null,"
            "\"processing_mode\":\"normal\",\"process_with_azure\":false,\"job_type\":\"proxy\","
            "\"matched_proxy_id\":null,\"output_directory\":null,"
            "\"upload_source_after_proxy\":false}");
}

// Gives every field that can be empty a value, so that no null is left in the job's own keys.
TEST(QueueJobJson, EveryKeyOfAFinishedJob) {
  QueueJob job = sample_job();
  job.proxy_path = std::filesystem::path("/cache/Take 3_0b0e7f0c_proxy.mp4");
  job.proxy_file_size = 2048;
  job.status = JobStatus::Complete;
  job.progress = 100.0;
  job.error_message = "none \"really\"";
  // The fraction has as many groups of three digits as it needs: 250 microseconds give ".000250"
  // and 7 nanoseconds give ".000000007", where the 345 milliseconds of the sample job gave three
  // digits.
  job.created_at = at() + microseconds(250);
  job.updated_at = at() + nanoseconds(7);
  job.upload_id = "up-1";
  // Only the first four members are set. The two that may follow them, seen in the array cases of
  // StoredForms, are not written when they are absent.
  job.upload_progress = UploadProgress{200, 500, {1, 2}, 3};
  job.hardware_encoder = HardwareEncoder::None;
  // The keys come out sorted as codec, fps, width, because nlohmann::json keeps objects in key
  // order and not in the order of the input.
  job.source_metadata = nlohmann::json::parse(R"({"width":1920,"codec":"h264","fps":29.97})");
  job.media_id = "m-1";
  job.processing_mode = ProcessingMode::ProcessOnly;
  job.process_with_azure = true;
  job.job_type = JobType::HiRes;
  job.matched_proxy_id = "m-0";
  job.output_directory = std::filesystem::path("/keep");
  job.upload_source_after_proxy = true;
  auto text = json::to_text(job);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            "{\"id\":\"0b0e7f0c-3a5e-4d7b-9f1e-2c3d4e5f6a7b\",\"source_path\":\"/media/Take 3.mov\","
            "\"proxy_path\":\"/cache/Take 3_0b0e7f0c_proxy.mp4\",\"file_size\":1048576,"
            "\"proxy_file_size\":2048,\"status\":\"complete\",\"progress\":100.0,"
            "\"error_message\":\"none \\\"really\\\"\",\"project_id\":\"proj-1\","
            "\"created_at\":\"2024-05-01T09:30:12.000250Z\","
            "\"updated_at\":\"2024-05-01T09:30:12.000000007Z\",\"upload_id\":\"up-1\","
            "\"upload_progress\":{\"uploaded_bytes\":200,\"total_bytes\":500,"
            "\"completed_parts\":[1,2],\"current_part\":3},\"hardware_encoder\":\"None\","
            "\"source_metadata\":{\"codec\":\"h264\",\"fps\":29.97,\"width\":1920},"
            "\"media_id\":\"m-1\",\"processing_mode\":\"process_only\",\"process_with_azure\":true,"
            "\"job_type\":\"hires\",\"matched_proxy_id\":\"m-0\",\"output_directory\":\"/keep\","
            "\"upload_source_after_proxy\":true}");

  // The page reads the same keys back.
  auto back = json::from_text<QueueJob>(*text);
  ASSERT_TRUE(back) << back.error();
  // Compares the whole job, so the nanoseconds, the nested progress and the metadata must all
  // survive the round trip.
  EXPECT_EQ(*back, job);
}

// The column is that of the last character of the offending value. In the first text the string
// takes columns 15 to 25, so 25 is its closing quote; in the second the 5 stands at column 15. The
// bad value is reported although the other keys are missing as well.
TEST(QueueJobJson, TimestampsReadFromTheirTexts) {
  auto bad = json::from_text<QueueJob>("{\"created_at\":\"yesterday\"}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "invalid value: string \"yesterday\", expected an RFC 3339 timestamp at line 1 column 25");
  auto number = json::from_text<QueueJob>("{\"created_at\":5}");
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error(), "invalid type: integer `5`, expected a string at line 1 column 15");
}

TEST(QueueJobJson, PathsThatAreNotUtf8FailTheWrite) {
  // Each turn spoils one of the three path fields and leaves the others valid, so a check that is
  // missing for one field can't hide behind another. The write fails as a whole; the bad bytes are
  // not replaced.
  for (int which = 0; which < 3; ++which) {
    QueueJob job = sample_job();
    const std::filesystem::path bad("/media/\xff\xfe.mov");
    if (which == 0) job.source_path = bad;
    if (which == 1) job.proxy_path = bad;
    if (which == 2) job.output_directory = bad;
    auto text = json::to_text(job);
    ASSERT_FALSE(text) << which;
    EXPECT_EQ(text.error(), "path contains invalid UTF-8 characters");
  }
}

// JSON has no notation for NaN, so the value is written as null and the job still gets its text.
TEST(QueueJobJson, ProgressThatIsNotFiniteIsNull) {
  QueueJob job = sample_job();
  job.progress = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(json::to_text(job)->find("\"progress\":null,"), std::string::npos);
}

TEST(UploadProgressJson, StoredForms) {
  auto text = json::to_text(UploadProgress{200, 500, {1, 2}, 3});
  EXPECT_EQ(*text, "{\"uploaded_bytes\":200,\"total_bytes\":500,\"completed_parts\":[1,2],\"current_part\":3}");
  EXPECT_EQ(*json::to_text(UploadProgress{0, 9, {}, std::nullopt}),
            "{\"uploaded_bytes\":0,\"total_bytes\":9,\"completed_parts\":[],\"current_part\":null}");

  struct Case {
    std::string input;
    std::string expected;  // "ok" or the error
  };
  // Progress can be read from an object or from an array in member order. An object may leave out
  // current_part and may hold unknown keys, but names are case-sensitive: "Uploaded_bytes" is
  // ignored and the real field is then missing. An array needs its first four elements, even if
  // the fourth is null; the fifth and sixth may be absent, and a seventh counts as trailing
  // characters. A repeated key is refused when its name ends, at column 36, before its second
  // value is read.
  const std::vector<Case> cases = {
      {"{\"uploaded_bytes\":1,\"total_bytes\":2,\"completed_parts\":[1]}", "ok"},
      {" [1,2,[1],null] ", "ok"},
      {"{\"total_bytes\":2,\"x\":{},\"uploaded_bytes\":1,\"completed_parts\":[],\"current_part\":null}", "ok"},
      {"[1,2,[1]]", "invalid length 3, expected struct UploadProgress with 6 elements at line 1 column 9"},
      {"[1,2,[1],3,4]", "invalid type: integer `4`, expected struct FileIdentity at line 1 column 12"},
      {"[1,2,[1],3,null,5]", "invalid type: integer `5`, expected a sequence at line 1 column 17"},
      {"[1,2,[1],3,null,[\"00ff\"]]", "ok"},
      {"[1,2,[1],3,null,null,7]", "trailing characters at line 1 column 22"},
      {"[1,2,[1],3,[4,5,6,7,8]]", "ok"},
      {"{\"uploaded_bytes\":1,\"total_bytes\":2}", "missing field `completed_parts` at line 1 column 36"},
      {"{\"uploaded_bytes\":-1}", "invalid value: integer `-1`, expected u64 at line 1 column 20"},
      {"{\"uploaded_bytes\":1e3}", "invalid type: floating point `1000.0`, expected u64 at line 1 column 21"},
      {"{\"uploaded_bytes\":1,\"uploaded_bytes\":1}", "duplicate field `uploaded_bytes` at line 1 column 36"},
      {"{\"Uploaded_bytes\":1,\"total_bytes\":2,\"completed_parts\":[]}",
       "missing field `uploaded_bytes` at line 1 column 57"},
      {"[1,2,[1],3] x", "trailing characters at line 1 column 13"},
  };
  for (const auto& c : cases) {
    auto r = json::from_text<UploadProgress>(c.input);
    // Success is folded into the text "ok", so one column of the table can hold either outcome.
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.expected) << c.input;
  }
}

// The text form is what JSON carries and what the parser turns back into the same value. The log
// form is a second spelling with capitals and without underscores, such as ProcessOnly for
// process_only.
TEST(JobEnumerations, TextAndLogForms) {
  struct Case {
    JobStatus status;
    const char* text;
    const char* log;
  };
  for (const Case& c : std::vector<Case>{{JobStatus::Pending, "pending", "Pending"},
                                         {JobStatus::Encoding, "encoding", "Encoding"},
                                         {JobStatus::Uploading, "uploading", "Uploading"},
                                         {JobStatus::Paused, "paused", "Paused"},
                                         {JobStatus::Complete, "complete", "Complete"},
                                         {JobStatus::Failed, "failed", "Failed"},
                                         {JobStatus::Cancelled, "cancelled", "Cancelled"},
                                         {JobStatus::Processed, "processed", "Processed"}}) {
    EXPECT_EQ(text_form(c.status), c.text);
    EXPECT_EQ(log_form(c.status), c.log);
    EXPECT_EQ(parse_job_status(c.text), c.status);
  }
  EXPECT_EQ(text_form(JobType::Proxy), "proxy");
  EXPECT_EQ(text_form(JobType::HiRes), "hires");
  EXPECT_EQ(log_form(JobType::Proxy), "Proxy");
  EXPECT_EQ(log_form(JobType::HiRes), "HiRes");
  EXPECT_EQ(text_form(ProcessingMode::Normal), "normal");
  EXPECT_EQ(text_form(ProcessingMode::ProcessOnly), "process_only");
  EXPECT_EQ(text_form(ProcessingMode::DirectUpload), "direct_upload");
  EXPECT_EQ(log_form(ProcessingMode::Normal), "Normal");
  EXPECT_EQ(log_form(ProcessingMode::ProcessOnly), "ProcessOnly");
  EXPECT_EQ(log_form(ProcessingMode::DirectUpload), "DirectUpload");
}

// The readers ignore case but nothing else: spaces are not trimmed, and "canceled" with one l is
// unknown. Unknown or empty text is not an error. A status becomes Pending, a job type Proxy and a
// processing mode Normal, so a misspelt value can't be told from the default afterwards.
TEST(JobEnumerations, LenientReaders) {
  struct StatusCase {
    const char* text;
    JobStatus expected;
  };
  for (const auto& c : std::vector<StatusCase>{{"Uploading", JobStatus::Uploading},
                                               {"PAUSED", JobStatus::Paused},
                                               {"pAuSeD", JobStatus::Paused},
                                               {" paused", JobStatus::Pending},
                                               {"paused ", JobStatus::Pending},
                                               {"canceled", JobStatus::Pending},
                                               {"done", JobStatus::Pending},
                                               {"", JobStatus::Pending},
                                               {"CANCELLED", JobStatus::Cancelled}}) {
    EXPECT_EQ(parse_job_status(c.text), c.expected) << c.text;
  }
  EXPECT_EQ(parse_job_type("HIRES"), JobType::HiRes);
  EXPECT_EQ(parse_job_type("HiRes"), JobType::HiRes);
  EXPECT_EQ(parse_job_type("hi_res"), JobType::Proxy);
  EXPECT_EQ(parse_job_type("proxy"), JobType::Proxy);
  EXPECT_EQ(parse_processing_mode("Process_Only"), ProcessingMode::ProcessOnly);
  EXPECT_EQ(parse_processing_mode("DIRECT_UPLOAD"), ProcessingMode::DirectUpload);
  EXPECT_EQ(parse_processing_mode("direct-upload"), ProcessingMode::Normal);
  EXPECT_EQ(parse_processing_mode("normal"), ProcessingMode::Normal);
}

// The base name makes an original and its proxy comparable: "Clip01.MOV" and "clip01_PROXY.mp4"
// both give "clip01".
TEST(JobNames, BaseName) {
  struct Case {
    const char* name;
    const char* expected;
  };
  // The last extension goes, letters become lower case, and one "_proxy" at the end is removed.
  // "x_proxy_proxy.mp4" therefore keeps its first suffix, and "proxy.mp4" stays "proxy" because it
  // has no underscore. ".mp4" counts as an extension alone and gives an empty name, where
  // std::filesystem's stem() would return ".mp4". The accented and Greek names show that lower
  // case is not limited to ASCII.
  for (const auto& c : std::vector<Case>{{"Clip01.MOV", "clip01"},
                                         {"clip01_PROXY.mp4", "clip01"},
                                         {"Interview_Proxy.mp4", "interview"},
                                         {"interview.MXF", "interview"},
                                         {"archive.tar.gz", "archive.tar"},
                                         {"_proxy.mp4", ""},
                                         {".mp4", ""},
                                         {"README", "readme"},
                                         {"Take_Proxy", "take"},
                                         {"x_proxy_proxy.mp4", "x_proxy"},
                                         {"proxy.mp4", "proxy"},
                                         {"ÉTÉ_Proxy.MOV", "été"},
                                         {"ΣΟΦΙΑ.mov", "σοφια"}}) {
    EXPECT_EQ(base_name(c.name), c.expected) << c.name;
  }
}

// The last component without its extension, in its original case, followed by "_proxy.mp4".
TEST(JobNames, ProxyFileName) {
  struct Case {
    std::filesystem::path path;
    const char* expected;
  };
  // Only the last extension is cut, so "clip.final.mov" gives "clip.final_proxy.mp4", and the
  // leading dot of ".hidden" starts a name and not an extension. Paths that end in "..", the root,
  // an empty path and a name that is not UTF-8 have no usable name and give "output". For
  // "/media/clip.mov/" the standard filename() would be empty, so the last real component has to
  // be found first.
  for (const auto& c : std::vector<Case>{{"Take 3.mov", "Take 3_proxy.mp4"},
                                         {"/media/a/clip.final.mov", "clip.final_proxy.mp4"},
                                         {"/media/noext", "noext_proxy.mp4"},
                                         {"/media/.hidden", ".hidden_proxy.mp4"},
                                         {"/media/Été.MOV", "Été_proxy.mp4"},
                                         {"/media/a/..", "output_proxy.mp4"},
                                         {"/", "output_proxy.mp4"},
                                         {"", "output_proxy.mp4"},
                                         {"/media/\xff.mov", "output_proxy.mp4"},
                                         // Trailing separators and "." steps are no components.
                                         {"/media/clip.mov/", "clip_proxy.mp4"},
                                         {"/media/take/.", "take_proxy.mp4"},
                                         {".", "output_proxy.mp4"},
                                         {"/media/a/../", "output_proxy.mp4"}}) {
    EXPECT_EQ(proxy_file_name(c.path), c.expected) << c.path;
  }
}

// file_name() picks the last component by the same rules as the proxy name, but keeps the
// extension and falls back to "unknown". That text is also what a default job with no source path
// gives.
TEST(JobNames, FileName) {
  struct Case {
    std::filesystem::path path;
    const char* expected;
  };
  for (const auto& c : std::vector<Case>{{"/media/Take 3.mov", "Take 3.mov"},
                                         {"clip.mov", "clip.mov"},
                                         {"/media/.hidden", ".hidden"},
                                         {"/", "unknown"},
                                         {"/media/..", "unknown"},
                                         {"/media/\xff.mov", "unknown"},
                                         {"/media/clip.mov/", "clip.mov"},
                                         {"/media/take/./", "take"},
                                         {"./", "unknown"},
                                         {"/media/a/../", "unknown"},
                                         {"", "unknown"}}) {
    QueueJob job;
    // No other field is set, so the name can come from the source path alone.
    job.source_path = c.path;
    EXPECT_EQ(job.file_name(), c.expected) << c.path;
  }
}

}  // namespace
}  // namespace quillfern
