/*
 * Checks the download record without a store: how a new job is filled in, how it is written as
 * JSON, how status words and queue arguments are read, and how the record of a partial file
 * survives a change of its fields. Jobs come from create or create_shared and are then adjusted by
 * hand, because ids and times vary from run to run and exact text needs fixed ones. Reading is
 * lenient for status words, which fall back to Pending, but strict for queue items, whose errors
 * are compared word for word.
 */
#include "download/job.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace quillfern {
namespace {

// Takes the parsed value without a test first, so it is meant for literals that are known to
// parse.
UtcTime at(const char* text) { return parse_rfc3339(text).value(); }

TEST(DownloadJobRecord, NewProjectDownload) {
  const UtcTime before = utc_now();
  DownloadJob d = DownloadJob::create("m1", "p1", "clip.mov", "/dl/clip.mov", "proxy");
  // A version 4 UUID is laid out 8-4-4-4-12 with dashes, 36 characters in all, and its version
  // digit follows the second dash at index 14.
  EXPECT_EQ(d.id.size(), 36u);
  EXPECT_EQ(d.id[14], '4');
  EXPECT_NE(d.id, DownloadJob::create("m1", "p1", "clip.mov", "/dl/clip.mov", "proxy").id);
  EXPECT_EQ(d.media_id, "m1");
  EXPECT_EQ(d.project_id, "p1");
  EXPECT_EQ(d.filename, "clip.mov");
  EXPECT_EQ(d.destination_path, "/dl/clip.mov");
  EXPECT_EQ(d.status, DownloadStatus::Pending);
  EXPECT_EQ(d.progress, 0.0);
  EXPECT_EQ(d.bytes_downloaded, 0u);
  EXPECT_EQ(d.total_bytes, 0u);
  EXPECT_FALSE(d.download_url || d.url_expires_at || d.error_message || d.share_token);
  // Exact equality means both fields must hold one and the same moment; two separate clock
  // readings could differ.
  EXPECT_EQ(d.created_at, d.updated_at);
  EXPECT_GE(d.created_at, before);
  EXPECT_EQ(d.download_type, "proxy");
}

// A shared download belongs to no project, and its ids are written as empty strings, not null. A
// reader of the JSON has to recognise it by share_token.
TEST(DownloadJobRecord, NewSharedDownloadHasEmptyIdsAndItsToken) {
  DownloadJob d = DownloadJob::create_shared("a.mov", "/dl/a.mov", "tok-1", "original");
  EXPECT_EQ(d.media_id, "");
  EXPECT_EQ(d.project_id, "");
  EXPECT_EQ(d.share_token, std::optional<std::string>("tok-1"));
  auto text = json::to_text(d);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("media_id":"","project_id":"")"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("share_token":"tok-1")"), std::string::npos) << *text;
}

TEST(DownloadJobRecord, JsonFormHasEveryKeyInOrder) {
  DownloadJob d = DownloadJob::create("m1", "p1", "Clip \"1\".mov", "/dl/Clip \"1\".mov", "original");
  d.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  d.created_at = at("2024-05-01T09:30:12.1234567Z");
  d.updated_at = at("2024-05-01T09:30:12.12Z");
  auto text = json::to_text(d);
  ASSERT_TRUE(text) << text.error();
  // Fractions of a second are written in groups of three digits: .1234567 becomes .123456700 and
  // .12 becomes .120, while a whole second, as in the expiry further down, gets no fraction.
  // progress keeps its decimal point even at 0.0.
  EXPECT_EQ(*text,
            R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","media_id":"m1","project_id":"p1",)"
            R"("filename":"Clip \"1\".mov","destination_path":"/dl/Clip \"1\".mov","status":"pending",)"
            R"("progress":0.0,"bytes_downloaded":0,"total_bytes":0,"download_url":null,)"
            R"("url_expires_at":null,"error_message":null,"created_at":"2024-05-01T09:30:12.123456700Z",)"
            R"("updated_at":"2024-05-01T09:30:12.120Z","download_type":"original","share_token":null})");

  d.status = DownloadStatus::Completed;
  d.progress = 1.0;
  d.url_expires_at = at("2024-05-01T10:00:00Z");
  auto done = json::to_text(d);
  ASSERT_TRUE(done);
  EXPECT_NE(done->find(R"("status":"completed","progress":1.0,)"), std::string::npos) << *done;
  EXPECT_NE(done->find(R"("url_expires_at":"2024-05-01T10:00:00Z")"), std::string::npos) << *done;
}

// JSON has no notation for NaN or infinity, so null takes their place and the record as a whole
// can still be written.
TEST(DownloadJobRecord, ProgressThatIsNotFiniteIsWrittenAsNull) {
  DownloadJob d = DownloadJob::create("m", "p", "x", "/dl/x", "original");
  for (double p : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    d.progress = p;
    auto text = json::to_text(d);
    ASSERT_TRUE(text) << text.error();
    EXPECT_NE(text->find(R"("status":"pending","progress":null,"bytes_downloaded":0,)"), std::string::npos) << *text;
  }
}

// A path that is not UTF-8 makes the whole JSON fail, unlike an insert into the store, which keeps
// such a path with a replacement character.
TEST(DownloadJobRecord, PathThatIsNotUnicodeFailsTheJson) {
  DownloadJob d = DownloadJob::create("m", "p", "x", std::string("/dl/\xff.mov"), "original");
  auto text = json::to_text(d);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "path contains invalid UTF-8 characters");
}

TEST(DownloadStatusText, WordsAndStoredReading) {
  const std::vector<std::pair<DownloadStatus, const char*>> words = {
      {DownloadStatus::Pending, "pending"},     {DownloadStatus::Downloading, "downloading"},
      {DownloadStatus::Paused, "paused"},       {DownloadStatus::Completed, "completed"},
      {DownloadStatus::Failed, "failed"},
  };
  for (const auto& [status, word] : words) {
    EXPECT_EQ(download_status_text(status), word);
    EXPECT_EQ(parse_download_status(word), status);
  }
  // Letter case is ignored, but blanks are not trimmed, so " paused" is an unknown word. Unknown
  // and empty words give Pending instead of an error.
  EXPECT_EQ(parse_download_status("Downloading"), DownloadStatus::Downloading);
  EXPECT_EQ(parse_download_status("FAILED"), DownloadStatus::Failed);
  EXPECT_EQ(parse_download_status("stopped"), DownloadStatus::Pending);
  EXPECT_EQ(parse_download_status(" paused"), DownloadStatus::Pending);
  EXPECT_EQ(parse_download_status(""), DownloadStatus::Pending);
}

// Objects may hold extra keys, which are skipped, while an array must have exactly the item's
// number of elements. The project's own json does the reading here; the parsed input is
// nlohmann's, which is why that one is spelled with its namespace.
TEST(QueueDownloadItems, ReadFromCommandArguments) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: reads
  };
  const std::vector<Case> items = {
      {R"({"media_id":"m1","filename":"a.mov"})", nullptr},
      {R"({"filename":"a.mov","media_id":"m1","extra":{"x":[1]}})", nullptr},
      {R"(["m1","a.mov"])", nullptr},
      {R"(["m1","a.mov","x"])", "invalid length 3, expected fewer elements in array"},
      {R"(["m1"])", "invalid length 1, expected struct QueueDownloadItem with 2 elements"},
      {R"({"media_id":"m1"})", "missing field `filename`"},
      {R"({"media_id":"m1","filename":7})", "invalid type: integer `7`, expected a string"},
      {R"("m1")", "invalid type: string \"m1\", expected struct QueueDownloadItem"},
  };
  for (const auto& c : items) {
    SCOPED_TRACE(c.json);
    auto r = json::from_value<QueueDownloadItem>(nlohmann::json::parse(c.json));
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->media_id, "m1");
      EXPECT_EQ(r->filename, "a.mov");
    }
  }
  const std::vector<Case> shared = {
      {R"({"filename":"a.mov"})", nullptr},
      {R"(["a.mov"])", nullptr},
      {R"([])", "invalid length 0, expected struct QueueSharedDownloadItem with 1 element"},
      {R"({"filename":null})", "invalid type: null, expected a string"},
  };
  for (const auto& c : shared) {
    SCOPED_TRACE(c.json);
    auto r = json::from_value<QueueSharedDownloadItem>(nlohmann::json::parse(c.json));
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->filename, "a.mov");
    }
  }
}

// A partial file's record stored before every validator was kept names only the If-Range one:
// it still reads, and a resume still compares it; a record of today reads back as written.
TEST(PartRecordText, OlderRecordsKeepTheirValidator) {
  // Left open after the comma; each case adds its remaining members and the closing brace.
  const std::string head = R"({"device":1,"inode":2,"size":3,"changed_sec":4,"changed_nsec":5,)";
  struct Case {
    std::string text;
    std::optional<std::string> etag, last_modified;
  };
  // With no separate fields, the form of validator decides: a quoted text is the ETag, a date is
  // Last-Modified, and an empty one gives neither. The last case has an empty validator beside a
  // weak ETag, which If-Range cannot use but which must still be kept.
  const std::vector<Case> cases = {
      {head + R"("validator":"\"v1\"","total":9})", "\"v1\"", std::nullopt},
      {head + R"("validator":"Thu, 01 Jan 2026 00:00:01 GMT","total":9})", std::nullopt, "Thu, 01 Jan 2026 00:00:01 GMT"},
      {head + R"("validator":"","total":9})", std::nullopt, std::nullopt},
      {head + R"("validator":"","total":9,"etag":"W/\"v2\""})", "W/\"v2\"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_part_record(c.text);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->etag, c.etag);
    EXPECT_EQ(r->last_modified, c.last_modified);
    EXPECT_EQ(r->total, 9u);
  }
  // The values are positional, and the numbers 1 to 9 each occur once, so two numeric fields
  // swapped in writing or reading would break the equality.
  PartRecord today{1, 2, 3, 4, 5, "\"v3\"", 9, "\"v3\"", "Thu, 01 Jan 2026 00:00:02 GMT", "0123456789abcdef0123456789abcdef",
                   6, 7, 8, true, "clip (2).mov"};
  EXPECT_EQ(parse_part_record(part_record_text(today)), today);
}

}  // namespace
}  // namespace quillfern
