// The upload of a job file against the fake cloud in this process: new and resumed uploads,
// pauses, token renewal, completion, the media record, and the checks that keep a broken
// session from producing a broken file. One file, as every case runs upload_multipart through
// the MultipartUpload fixture below; the uploader's own requests are uploader_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth/refresh_lock.h"
#include "auth/token_store.h"
#include "base/log.h"
#include "base/task.h"
#include "upload/multipart.h"
#include "upload_fixture.h"

namespace quillfern {
namespace {

using test::kMiB;
using test::pattern_bytes;

constexpr std::string_view kTarget = "quillfern_proxy_client_lib::upload::multipart";
constexpr const char* kStartRoute = "POST /api/project/media/start-upload";
constexpr const char* kResumeRoute = "POST /api/project/media/get-resume-urls";
constexpr const char* kBatchRoute = "POST /api/project/media/get-next-batch";
constexpr const char* kChunkRoute = "POST /api/project/media/update-chunk-status";
constexpr const char* kCompleteRoute = "POST /api/project/media/complete-upload";
constexpr const char* kMediaRoute = "POST /api/project/{project}/media";
constexpr const char* kRefreshRoute = "POST /api/auth/refresh";

class MultipartUpload : public test::UploadFixture {
 protected:
  // Runs one upload call with recorders for its callbacks.
  Result<UploadOutcome> run(QueueJob& job, PauseCheck pause = {},
                            std::optional<nlohmann::json> metadata = std::nullopt,
                            bool analysis = false, std::string token = {}) {
    UploadTuning tuning;
    tuning.clock = &clock_;
    return upload_multipart(
        job, cloud_.base_url(), token.empty() ? access_token_ : token,
        [this](const std::string& t) { refreshed_.push_back(t); }, std::move(pause),
        [this](double p) { progress_.push_back(p); }, std::move(metadata), analysis, tuning);
  }

  std::string object_of(const QueueJob& job) {
    auto bytes = uploads().object_bytes(*job.upload_id);
    return bytes ? *bytes : std::string("<not assembled>");
  }

  // The part store's requests for one upload and part.
  int puts_of(const std::string& upload_id, std::uint64_t part) { return parts().attempts(upload_id, part); }

  FakeClock clock_;
  std::vector<std::string> refreshed_;
  std::vector<double> progress_;
};

// The progress as a store of an earlier version holds it: without the hashes of the parts sent,
// and also without the file's identity.
UploadProgress without_part_hashes(const UploadProgress& p) {
  auto text = json::to_text(p);
  auto value = nlohmann::json::parse(text.value());
  value.erase("part_hashes");
  return json::from_text<UploadProgress>(value.dump()).value();
}
UploadProgress without_file_identity(const UploadProgress& p) {
  auto text = json::to_text(without_part_hashes(p));
  auto value = nlohmann::json::parse(text.value());
  value.erase("source_file");
  return json::from_text<UploadProgress>(value.dump()).value();
}

// Pauses when asked for the n-th time (counting from 1).
PauseCheck pause_on_call(int n) {
  auto calls = std::make_shared<int>(0);
  return [calls, n] { return ++*calls == n; };
}

TEST_F(MultipartUpload, NewUploadOfSeveralPartsArrivesByteForByte) {
  set_parts(1 * kMiB, 2);  // four parts in batches of two
  const std::string bytes = pattern_bytes(3 * kMiB + 12345);
  QueueJob job = job_with_file(bytes);
  const QueueJob before = job;
  log::Capture capture;

  auto outcome = run(job, [] { return false; }, std::nullopt, true);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  ASSERT_TRUE(outcome->completed());
  ASSERT_TRUE(job.upload_id.has_value());
  EXPECT_TRUE(object_of(job) == bytes);

  // Progress after every part, completed / total x 100, in order.
  EXPECT_EQ(progress_, (std::vector<double>{25.0, 50.0, 75.0, 100.0}));
  // upload_progress counts whole parts, also the short last one.
  ASSERT_TRUE(job.upload_progress.has_value());
  EXPECT_EQ(job.upload_progress->uploaded_bytes, 4 * kMiB);
  EXPECT_EQ(job.upload_progress->total_bytes, bytes.size());
  EXPECT_EQ(job.upload_progress->completed_parts, (std::vector<std::uint64_t>{1, 2, 3, 4}));
  // No current part once the service has completed the session.
  EXPECT_EQ(job.upload_progress->current_part, std::nullopt);
  // Nothing else of the job changed.
  QueueJob same = job;
  same.upload_id = before.upload_id;
  same.upload_progress = before.upload_progress;
  EXPECT_EQ(same, before);

  // One next batch after the first two parts; every part reported once; completion; media.
  EXPECT_EQ(cloud_.journal(kBatchRoute).size(), 1u);
  EXPECT_EQ(cloud_.journal(kChunkRoute).size(), 4u);
  EXPECT_EQ(cloud_.journal(kCompleteRoute).size(), 1u);
  auto media = uploads().media_records();
  ASSERT_EQ(media.size(), 1u);
  EXPECT_EQ(outcome->media_id(), media[0].id);
  EXPECT_EQ(media[0].body.dump(), R"({"file":{"name":"clip_proxy.mp4","type":"video/mp4"},"process_with_azure":true})");

  // The exact request: headers of its own and the body's key order.
  auto start = cloud_.journal(kStartRoute);
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].body, R"({"fileName":"clip_proxy.mp4","projectId":"proj-1","fileSize":)" +
                               std::to_string(bytes.size()) + R"(,"fileType":"video/mp4"})");
  EXPECT_EQ(start[0].header("authorization"), "Bearer " + access_token_);
  EXPECT_EQ(start[0].header("content-type"), "application/json");
  EXPECT_TRUE(start[0].header_values("cookie").empty());
  EXPECT_TRUE(start[0].query.empty());

  for (const auto& put : parts().journal()) {
    EXPECT_FALSE(put.had_authorization);
    EXPECT_FALSE(put.had_cookie);
    EXPECT_EQ(put.status, 200);
  }
  EXPECT_TRUE(capture.has(log::Level::Info, "Starting new upload for: clip_proxy.mp4", kTarget));
  EXPECT_TRUE(capture.has(log::Level::Info,
                          "S3 upload complete: https://storage.quillfern.test/projects/proj-1/" +
                              *job.upload_id + "/clip_proxy.mp4",
                          kTarget));
  EXPECT_TRUE(capture.has(log::Level::Info, "Media record created/updated: " + media[0].id, kTarget));

  // Every service request of the upload: a POST with the bearer token and the JSON type as its
  // only headers of its own, no cookie, no query.
  const std::string& id = *job.upload_id;
  for (const auto& e : cloud_.journal()) {
    SCOPED_TRACE(e.route);
    EXPECT_EQ(e.method, "POST");
    EXPECT_EQ(e.header("authorization"), "Bearer " + access_token_);
    EXPECT_EQ(e.header("content-type"), "application/json");
    EXPECT_TRUE(e.header_values("cookie").empty());
    EXPECT_TRUE(e.query.empty());
  }
  const std::string session = R"({"uploadId":")" + id + R"(","projectId":"proj-1"})";
  EXPECT_EQ(cloud_.journal(kBatchRoute)[0].body, session);
  EXPECT_EQ(cloud_.journal(kCompleteRoute)[0].body, session);
  // Each part is reported with the number it was handed out under and the storage's ETag,
  // quotes and all.
  auto chunk_reports = cloud_.journal(kChunkRoute);
  for (std::uint64_t n = 1; n <= chunk_reports.size(); ++n) {
    const auto etag = parts().etag(id, n);
    ASSERT_TRUE(etag.has_value() && etag->size() > 2 && etag->front() == '"' && etag->back() == '"');
    const std::string inner = etag->substr(1, etag->size() - 2);
    EXPECT_EQ(chunk_reports[n - 1].body, R"({"uploadId":")" + id + R"(","partNumber":)" +
                                             std::to_string(n) + R"(,"etag":"\")" + inner +
                                             R"(\"","projectId":"proj-1"})");
  }
  for (const auto& r : capture.records())
    EXPECT_EQ(r.message.find("signature"), std::string::npos) << r.message;
}

TEST_F(MultipartUpload, PauseBeforeAPartThenResumeFromWhatTheServiceHolds) {
  set_parts(10 * kMiB);  // the part size a resume of a small file uses
  const std::string bytes = pattern_bytes(25 * kMiB, 11);
  QueueJob job = job_with_file(bytes);

  // Asked before part 1, before part 2, before part 3: pause before part 3.
  log::Capture capture;
  auto first = run(job, pause_on_call(3));
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(first->paused());
  ASSERT_TRUE(job.upload_id.has_value());
  const std::string upload_id = *job.upload_id;
  EXPECT_TRUE(capture.has(log::Level::Info, "Upload paused at part 2/3", kTarget));
  ASSERT_TRUE(job.upload_progress.has_value());
  EXPECT_EQ(job.upload_progress->completed_parts, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(job.upload_progress->current_part, std::optional<std::uint64_t>(3));
  EXPECT_EQ(job.upload_progress->uploaded_bytes, 20 * kMiB);
  EXPECT_EQ(progress_, (std::vector<double>{1.0 / 3.0 * 100.0, 2.0 / 3.0 * 100.0}));
  EXPECT_TRUE(cloud_.journal(kCompleteRoute).empty());

  progress_.clear();
  auto second = run(job, [] { return false; });
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_TRUE(second->completed());
  EXPECT_EQ(job.upload_id, upload_id);
  EXPECT_TRUE(capture.has(log::Level::Info, "Resuming upload: " + upload_id, kTarget));
  EXPECT_EQ(cloud_.journal(kStartRoute).size(), 1u);
  EXPECT_EQ(cloud_.journal(kResumeRoute).size(), 1u);
  // The parts the service held were not sent again; the percentage went on from them.
  EXPECT_EQ(puts_of(upload_id, 1), 1);
  EXPECT_EQ(puts_of(upload_id, 2), 1);
  EXPECT_EQ(puts_of(upload_id, 3), 1);
  EXPECT_EQ(progress_, (std::vector<double>{100.0}));
  EXPECT_EQ(job.upload_progress->completed_parts, (std::vector<std::uint64_t>{1, 2, 3}));
  // Three whole parts counted, not the 25 MiB of the file; the short last part went with its
  // own length; three URLs of three parts asked for no further batch.
  EXPECT_EQ(job.upload_progress->uploaded_bytes, 31457280u);
  for (const auto& put : parts().journal()) {
    if (put.part == 3) {
      EXPECT_EQ(put.content_length, std::optional<std::uint64_t>(5242880));
    }
  }
  EXPECT_TRUE(cloud_.journal(kBatchRoute).empty());
  EXPECT_TRUE(object_of(job) == bytes);
}

TEST_F(MultipartUpload, PauseAfterABatchThenResume) {
  set_parts(10 * kMiB, 2);
  const std::string bytes = pattern_bytes(25 * kMiB, 13);
  QueueJob job = job_with_file(bytes);
  // Asked before part 1, before part 2, then after the batch.
  log::Capture capture;
  auto first = run(job, pause_on_call(3));
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(first->paused());
  EXPECT_TRUE(capture.has(log::Level::Info, "Upload paused after batch, 2 parts complete", kTarget));
  EXPECT_EQ(job.upload_progress->current_part, std::optional<std::uint64_t>(2));
  EXPECT_TRUE(cloud_.journal(kBatchRoute).empty());

  auto second = run(job, [] { return false; });
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_TRUE(second->completed());
  EXPECT_TRUE(object_of(job) == bytes);
}

TEST_F(MultipartUpload, PauseAfterTheLastPartCompletesOnResumeWithoutSending) {
  set_parts(10 * kMiB);
  const std::string bytes = pattern_bytes(12 * kMiB);
  QueueJob job = job_with_file(bytes);
  auto first = run(job, pause_on_call(3));  // before 1, before 2, after the only batch
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(first->paused());
  const auto puts = parts().journal().size();
  progress_.clear();
  auto second = run(job, [] { return false; });
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_TRUE(second->completed());
  EXPECT_EQ(parts().journal().size(), puts);
  EXPECT_TRUE(progress_.empty());
  EXPECT_TRUE(object_of(job) == bytes);
}

TEST_F(MultipartUpload, ACompletedSessionWhoseMediaRecordFailedGetsOnlyItsRecordNextTime) {
  set_parts(1 * kMiB);
  const std::string bytes = pattern_bytes(2 * kMiB + 7);
  QueueJob job = job_with_file(bytes);
  // The service completes the session, then fails the media record; a request for resume URLs
  // of a completed session is refused, as a strict service would.
  cloud_.script(kMediaRoute, fake::Fault::answer(503, R"({"message":"Media service unavailable"})"));
  std::vector<QueueJob> stored;
  UploadTuning tuning;
  tuning.clock = &clock_;
  auto first = upload_multipart(
      job, cloud_.base_url(), access_token_, {}, {}, {}, std::nullopt, false, tuning,
      [&](const QueueJob& j) { stored.push_back(j); });
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), "Media service unavailable");
  // What a crash right then would have left in the store: the session, every part, no current part.
  ASSERT_FALSE(stored.empty());
  QueueJob after_crash = stored.back();
  ASSERT_TRUE(after_crash.upload_progress);
  EXPECT_EQ(after_crash.upload_progress->completed_parts, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(after_crash.upload_progress->current_part, std::nullopt);
  EXPECT_EQ(after_crash.upload_progress, job.upload_progress);
  const auto puts = parts().journal().size();

  log::Capture capture;
  auto second = run(after_crash, [] { return false; });
  ASSERT_TRUE(second.ok()) << second.error();
  ASSERT_TRUE(second->completed());
  EXPECT_FALSE(second->media_id().empty());
  EXPECT_TRUE(capture.has(log::Level::Info,
                          "Upload " + *after_crash.upload_id + " was completed before; creating its media record",
                          kTarget));
  EXPECT_TRUE(cloud_.journal(kResumeRoute).empty());
  EXPECT_EQ(cloud_.journal(kStartRoute).size(), 1u);
  EXPECT_EQ(cloud_.journal(kCompleteRoute).size(), 1u);
  EXPECT_EQ(parts().journal().size(), puts);
  EXPECT_EQ(uploads().media_records().size(), 1u);
  EXPECT_TRUE(object_of(after_crash) == bytes);
}

// The service acted on a request whose answer never reached the agent, as when the agent is
// killed while the answer is on its way: the route runs, the connection breaks mid-answer.
fake::Fault answer_lost() {
  fake::Fault f;
  f.cut_body = true;
  return f;
}

class AfterALostAnswer : public MultipartUpload {
 protected:
  // The first call, ended by the lost answer of `route`; gives the job as its last stored state,
  // which is what a restart would find in the store.
  QueueJob first_run(QueueJob job, const char* route) {
    cloud_.script(route, answer_lost());
    std::vector<QueueJob> stored;
    UploadTuning tuning;
    tuning.clock = &clock_;
    auto first = upload_multipart(job, cloud_.base_url(), access_token_, {}, {}, {}, std::nullopt, false, tuning,
                                  [&](const QueueJob& j) { stored.push_back(j); });
    EXPECT_FALSE(first.ok());
    EXPECT_FALSE(stored.empty());
    return stored.empty() ? job : stored.back();
  }
};

TEST_F(AfterALostAnswer, FirstChunkReportOfAnotherPartSizeStartsANewUpload) {
  // 12 MiB parts make three parts of 25 MiB, as the 10 MiB parts of a resume do; with no part
  // size recorded, nothing tells that they would not line up.
  set_parts(12 * kMiB);
  const std::string bytes = pattern_bytes(25 * kMiB, 53);
  QueueJob after_crash = first_run(job_with_file(bytes), kChunkRoute);
  ASSERT_TRUE(after_crash.upload_id);
  EXPECT_FALSE(after_crash.upload_progress) << "the lost report left no part recorded";
  const std::string old_id = *after_crash.upload_id;
  ASSERT_EQ(uploads().upload(old_id)->reported.size(), 1u);

  log::Capture capture;
  auto outcome = run(after_crash, [] { return false; });
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_NE(*after_crash.upload_id, old_id);
  EXPECT_TRUE(capture.has(log::Level::Info,
                          "Upload " + old_id +
                              " cannot be resumed: the service holds 1 of its parts, of a size that was never "
                              "recorded; starting a new upload",
                          kTarget));
  EXPECT_EQ(puts_of(old_id, 2), 0);
  EXPECT_TRUE(object_of(after_crash) == bytes);
  EXPECT_EQ(uploads().object_size(*after_crash.upload_id), bytes.size());
}

TEST_F(AfterALostAnswer, CompletionIsAskedAgainAndAlreadyCompletedIsDone) {
  set_parts(1 * kMiB);
  const std::string bytes = pattern_bytes(2 * kMiB + 7, 59);
  QueueJob after_crash = first_run(job_with_file(bytes), kCompleteRoute);
  ASSERT_TRUE(after_crash.upload_progress);
  EXPECT_EQ(after_crash.upload_progress->completed_parts, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(after_crash.upload_progress->current_part, std::optional<std::uint64_t>(3));
  ASSERT_TRUE(uploads().upload(*after_crash.upload_id)->completed);
  const auto puts = parts().journal().size();

  std::vector<QueueJob> stored;
  UploadTuning tuning;
  tuning.clock = &clock_;
  auto outcome = upload_multipart(after_crash, cloud_.base_url(), access_token_, {}, {}, {}, std::nullopt, false,
                                  tuning, [&](const QueueJob& j) { stored.push_back(j); });
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  ASSERT_TRUE(outcome->completed());
  EXPECT_EQ(cloud_.journal(kCompleteRoute).size(), 2u);
  EXPECT_TRUE(cloud_.journal(kResumeRoute).empty());
  EXPECT_EQ(cloud_.journal(kStartRoute).size(), 1u);
  EXPECT_EQ(parts().journal().size(), puts);
  // The completion is stored before the media record is asked for.
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored.back().upload_progress->current_part, std::nullopt);
  const auto media = uploads().media_records();
  ASSERT_EQ(media.size(), 1u);
  EXPECT_EQ(outcome->media_id(), media[0].id);
  EXPECT_TRUE(object_of(after_crash) == bytes);
}

TEST_F(AfterALostAnswer, MediaRecordIsFoundInsteadOfMadeTwice) {
  set_parts(1 * kMiB);
  const std::string bytes = pattern_bytes(2 * kMiB + 7, 61);
  // A record of a longer name that the search also finds is not this upload's.
  uploads().add_media_item("proj-1", "media-other", "clip_proxy.mp4.old");
  QueueJob after_crash = first_run(job_with_file(bytes), kMediaRoute);
  ASSERT_EQ(uploads().media_records().size(), 1u);
  const std::string made = uploads().media_records()[0].id;

  log::Capture capture;
  auto outcome = run(after_crash, [] { return false; });
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome->media_id(), made);
  EXPECT_EQ(uploads().media_records().size(), 1u);
  EXPECT_TRUE(capture.has(log::Level::Info, "Media record of clip_proxy.mp4 already exists: " + made, kTarget));
  const auto search = cloud_.journal("GET /api/project/{project}/media");
  ASSERT_EQ(search.size(), 1u);
  EXPECT_EQ(search[0].query, "search=clip_proxy");
  EXPECT_EQ(search[0].header("authorization"), "Bearer " + access_token_);
}

// A repeated completion that the service answers with a passing error or another wording of
// "already completed": the resume's own "already completed" shows the session done.
TEST_F(AfterALostAnswer, RefusedRepeatOfTheCompletionStillEndsWithOneRecord) {
  struct Case {
    const char* name;
    fake::Fault repeat;
  };
  const std::vector<Case> cases = {
      {"unavailable once", test::answer_with(503, R"({"message":"Service unavailable"})")},
      {"another wording", test::answer_with(409, R"({"message":"Upload has already been completed"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uploads().reset();
    cloud_.clear_scripts();
    cloud_.clear_journal();
    set_parts(1 * kMiB);
    const std::string bytes = pattern_bytes(2 * kMiB + 7, 67);
    QueueJob after_crash = first_run(job_with_file(bytes), kCompleteRoute);
    ASSERT_TRUE(after_crash.upload_id);
    ASSERT_TRUE(uploads().upload(*after_crash.upload_id)->completed);
    const auto puts = parts().journal().size();
    cloud_.script(kCompleteRoute, c.repeat);

    auto outcome = run(after_crash, [] { return false; });
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    ASSERT_TRUE(outcome->completed());
    ASSERT_EQ(uploads().media_records().size(), 1u);
    EXPECT_EQ(outcome->media_id(), uploads().media_records()[0].id);
    EXPECT_EQ(cloud_.journal(kStartRoute).size(), 1u);
    EXPECT_EQ(parts().journal().size(), puts);
    EXPECT_EQ(after_crash.upload_progress->current_part, std::nullopt);
    EXPECT_TRUE(object_of(after_crash) == bytes);
  }
}

TEST_F(AfterALostAnswer, FailedSearchForTheRecordMakesNoSecondOne) {
  set_parts(1 * kMiB);
  const std::string bytes = pattern_bytes(2 * kMiB + 7, 71);
  QueueJob after_crash = first_run(job_with_file(bytes), kMediaRoute);
  ASSERT_EQ(uploads().media_records().size(), 1u);
  const std::string made = uploads().media_records()[0].id;
  const std::string search_route = "GET /api/project/{project}/media";
  cloud_.script(search_route, test::answer_with(500, R"({"message":"Search unavailable"})"));

  auto failed = run(after_crash, [] { return false; });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(),
            "Could not look for the media record of clip_proxy.mp4: Search unavailable; retry to finish the upload");
  EXPECT_EQ(uploads().media_records().size(), 1u);
  // The session stays the completed one, so the next attempt asks again.
  ASSERT_TRUE(after_crash.upload_progress);
  EXPECT_EQ(after_crash.upload_progress->current_part, std::nullopt);
  EXPECT_EQ(after_crash.upload_progress->completed_parts, (std::vector<std::uint64_t>{1, 2, 3}));

  auto again = run(after_crash, [] { return false; });
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->media_id(), made);
  EXPECT_EQ(uploads().media_records().size(), 1u);
  EXPECT_EQ(cloud_.journal(kStartRoute).size(), 1u);
  EXPECT_EQ(cloud_.journal(search_route).size(), 2u);
}

// Stopped after part 1, the file rewritten at the same size (its modification time put back),
// then the upload taken up again: the session's parts would join two files.
TEST_F(MultipartUpload, FileRewrittenWhileTheUploadWasStoppedIsUploadedAnew) {
  enum class Stored { Hashes, IdentityOnly, Neither };
  struct Case {
    const char* name;
    Stored stored;  // what the progress keeps: all of today's, or as an earlier version kept it
    bool same_bytes;  // written again with the bytes it had, its modification time moved on
    bool new_upload;
  };
  const std::vector<Case> cases = {
      {"hashes of the parts sent", Stored::Hashes, false, true},
      {"hashes, the same bytes under other times", Stored::Hashes, true, false},
      {"identity without hashes", Stored::IdentityOnly, false, true},
      {"progress without an identity", Stored::Neither, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uploads().reset();
    cloud_.clear_journal();
    set_parts(10 * kMiB);  // the part size a resume uses, so that only the file's change counts
    const std::string original = pattern_bytes(25 * kMiB, 73);
    const std::string rewritten = pattern_bytes(25 * kMiB, 79);
    QueueJob job = job_with_file(original);
    auto first = run(job, pause_on_call(2));
    ASSERT_TRUE(first.ok() && first->paused());
    ASSERT_EQ(job.upload_progress->completed_parts, (std::vector<std::uint64_t>{1}));
    const std::string first_id = *job.upload_id;
    ASSERT_TRUE(job.upload_progress->part_hashes);
    if (c.stored == Stored::IdentityOnly) job.upload_progress = without_part_hashes(*job.upload_progress);
    if (c.stored == Stored::Neither) job.upload_progress = without_file_identity(*job.upload_progress);

    const auto before = std::filesystem::last_write_time(*job.proxy_path);
    test::write_file(*job.proxy_path, c.same_bytes ? original : rewritten);
    std::filesystem::last_write_time(*job.proxy_path, c.same_bytes ? before + std::chrono::hours(5) : before);

    auto second = run(job, [] { return false; });
    ASSERT_TRUE(second.ok()) << second.error();
    ASSERT_TRUE(second->completed());
    if (c.new_upload) {
      EXPECT_NE(*job.upload_id, first_id);
      EXPECT_EQ(cloud_.journal(kStartRoute).size(), 2u);
      EXPECT_TRUE(cloud_.journal(kResumeRoute).empty());
      EXPECT_TRUE(object_of(job) == rewritten);
    } else {
      // The bytes sent are the file's (or nothing tells the change): the session goes on.
      EXPECT_EQ(*job.upload_id, first_id);
      EXPECT_EQ(cloud_.journal(kStartRoute).size(), 1u);
      EXPECT_EQ(cloud_.journal(kResumeRoute).size(), 1u);
      if (c.same_bytes) {
        EXPECT_TRUE(object_of(job) == original);
      }
    }
  }
}

// A resume reads the parts already sent before it asks the service anything; on a card that
// takes minutes, and a pause must not wait for it. The pause is asked as the check reports its
// first 16 MiB: the check reads no further, the call ends paused with the job as it came, and a
// later resume checks again from the start and sends only what is missing.
TEST_F(MultipartUpload, PauseWhileTheSentPartsAreCheckedStopsTheCheckAndKeepsTheSession) {
  set_parts(10 * kMiB);
  const std::string bytes = pattern_bytes(45 * kMiB, 83);
  QueueJob job = job_with_file(bytes);
  auto first = run(job, pause_on_call(5));
  ASSERT_TRUE(first.ok() && first->paused());
  ASSERT_EQ(job.upload_progress->completed_parts, (std::vector<std::uint64_t>{1, 2, 3, 4}));
  const QueueJob before = job;
  cloud_.clear_journal();
  const std::size_t puts_before = parts().journal().size();

  UploadTuning tuning;
  tuning.clock = &clock_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  bool pause = false;
  auto paused = upload_multipart(
      job, cloud_.base_url(), access_token_, {}, [&] { return pause; }, {}, std::nullopt, false, tuning, {}, {},
      [&](std::uint64_t checked, std::uint64_t total) {
        reports.emplace_back(checked, total);
        pause = checked >= 16 * kMiB;
      });
  ASSERT_TRUE(paused.ok()) << paused.error();
  EXPECT_TRUE(paused->paused());
  EXPECT_EQ(reports, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 40 * kMiB}, {16 * kMiB, 40 * kMiB}}));
  EXPECT_EQ(job.upload_id, before.upload_id);
  EXPECT_EQ(job.upload_progress, before.upload_progress);
  EXPECT_TRUE(cloud_.journal().empty()) << "the service was asked before the check ended";

  reports.clear();
  pause = false;
  auto resumed = upload_multipart(
      job, cloud_.base_url(), access_token_, {}, [] { return false; }, {}, std::nullopt, false, tuning, {}, {},
      [&](std::uint64_t checked, std::uint64_t total) { reports.emplace_back(checked, total); });
  ASSERT_TRUE(resumed.ok()) << resumed.error();
  ASSERT_TRUE(resumed->completed());
  EXPECT_EQ(reports, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                         {0, 40 * kMiB}, {16 * kMiB, 40 * kMiB}, {32 * kMiB, 40 * kMiB}}));
  EXPECT_EQ(job.upload_id, before.upload_id);
  EXPECT_TRUE(object_of(job) == bytes);
  const auto puts = parts().journal();
  ASSERT_EQ(puts.size(), puts_before + 1);
  EXPECT_EQ(puts.back().part, 5u);
}

TEST_F(MultipartUpload, PauseBeforeTheFirstPartKeepsTheNewUploadId) {
  set_parts(1 * kMiB);
  QueueJob job = job_with_file(pattern_bytes(2 * kMiB));
  auto outcome = run(job, [] { return true; });
  ASSERT_TRUE(outcome.ok());
  EXPECT_TRUE(outcome->paused());
  ASSERT_TRUE(job.upload_id.has_value());
  ASSERT_TRUE(job.upload_progress.has_value());
  EXPECT_TRUE(job.upload_progress->completed_parts.empty());
  EXPECT_EQ(job.upload_progress->uploaded_bytes, 0u);
  EXPECT_EQ(job.upload_progress->current_part, std::optional<std::uint64_t>(1));
  EXPECT_TRUE(parts().journal().empty());
}

TEST_F(MultipartUpload, ResumedSessionOfAnotherPartSizeStartsANewUpload) {
  // Started with 1 MiB parts; a resume cuts 10 MiB parts, which would not line up.
  set_parts(1 * kMiB);
  const std::string bytes = pattern_bytes(3 * kMiB + 5, 17);
  QueueJob job = job_with_file(bytes);
  ASSERT_TRUE(run(job, pause_on_call(3)).ok());
  const std::string old_id = *job.upload_id;
  const auto old_puts = parts().journal().size();
  ASSERT_EQ(old_puts, 2u);

  log::Capture capture;
  auto outcome = run(job, [] { return false; });
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_TRUE(outcome->completed());
  ASSERT_NE(*job.upload_id, old_id);
  EXPECT_TRUE(capture.has(log::Level::Info,
                          "Upload " + old_id +
                              " cannot be resumed: its part count 4 does not fit 10485760-byte "
                              "parts of this 3145733-byte file; starting a new upload",
                          kTarget));
  EXPECT_TRUE(capture.has(log::Level::Info, "Starting new upload for: clip_proxy.mp4", kTarget));
  // Not a byte went to the old session after the resume.
  for (const auto& put : parts().journal()) {
    if (put.upload_id == old_id) {
      EXPECT_LE(put.part, 2u);
    }
  }
  EXPECT_EQ(puts_of(old_id, 3), 0);
  EXPECT_TRUE(object_of(job) == bytes);
}

TEST_F(MultipartUpload, ResumedSessionOfTheSameCountButAnotherPartSizeStartsANewUpload) {
  // 9 MiB parts make three parts of 25 MiB, as 10 MiB parts do; only the recorded progress
  // tells that they would not line up.
  set_parts(9 * kMiB);
  const std::string bytes = pattern_bytes(25 * kMiB, 19);
  QueueJob job = job_with_file(bytes);
  ASSERT_TRUE(run(job, pause_on_call(3)).ok());
  const std::string old_id = *job.upload_id;
  log::Capture capture;
  auto outcome = run(job, [] { return false; });
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_NE(*job.upload_id, old_id);
  EXPECT_TRUE(capture.has(log::Level::Info,
                          "Upload " + old_id +
                              " cannot be resumed: it was sent in 9437184-byte parts, a resume "
                              "sends 10485760-byte parts; starting a new upload",
                          kTarget));
  EXPECT_EQ(puts_of(old_id, 3), 0);
  EXPECT_TRUE(object_of(job) == bytes);
}

TEST_F(MultipartUpload, ResumeOfAnUnknownUploadFailsAndKeepsItsId) {
  QueueJob job = job_with_file(pattern_bytes(1000));
  job.upload_id = "upl-unknown";
  auto outcome = run(job);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "Upload not found");
  EXPECT_EQ(job.upload_id, std::optional<std::string>("upl-unknown"));
  EXPECT_TRUE(cloud_.journal(kStartRoute).empty());
}

TEST_F(MultipartUpload, UnusableSessionsEndWithAClearFailure) {
  struct Case {
    const char* name;
    fake::UploadConfig config;
    std::string error;
    bool keeps_id;
  };
  fake::UploadConfig zero;
  zero.chunk_size = 0;
  zero.total_chunks = 1;
  fake::UploadConfig huge;
  huge.chunk_size = 6ull * 1024 * kMiB;
  huge.total_chunks = 1;
  fake::UploadConfig too_few;
  too_few.chunk_size = 1 * kMiB;
  too_few.total_chunks = 2;
  fake::UploadConfig empty_batches;
  empty_batches.chunk_size = 1 * kMiB;
  empty_batches.batch_size = 1;
  empty_batches.empty_batches = true;
  const std::vector<Case> cases = {
      {"part size 0", zero, "The upload service gave a part size of 0 bytes", false},
      {"part size of 6 GiB", huge,
       "The upload service gave a part size of 6442450944 bytes, above the limit of 536870912 bytes", false},
      {"too few parts", too_few,
       "The upload service gave 2 parts of 1048576 bytes, too few for a file of 3146728 bytes", false},
      {"batches without URLs", empty_batches,
       "The upload service announced more part URLs but sent none that are still missing", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uploads().set_config(c.config);
    cloud_.clear_journal();
    QueueJob job = job_with_file(pattern_bytes(3 * kMiB + 1000));
    auto outcome = run(job);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), c.error);
    EXPECT_EQ(job.upload_id.has_value(), c.keeps_id);
    EXPECT_TRUE(cloud_.journal(kCompleteRoute).empty());
  }
}

TEST_F(MultipartUpload, CompletesOnlyWhenEveryPartIsIn) {
  set_parts(10 * kMiB);
  const std::string bytes = pattern_bytes(25 * kMiB);
  QueueJob job = job_with_file(bytes);
  ASSERT_TRUE(run(job, pause_on_call(2)).ok());  // part 1 in, paused before part 2
  const std::string id = *job.upload_id;
  // A service that forgets parts 2 and 3: nothing missing, nothing more to come.
  cloud_.script(kResumeRoute, test::answer_with(200, R"({"missingParts":[],"uploadedParts":[1],"totalChunks":3})"));
  cloud_.script(kBatchRoute, test::answer_with(200, R"({"presignedUrls":[],"hasMoreBatches":false})"));
  auto outcome = run(job);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "Only 1 of 3 parts reached the upload service; retry to resume the upload");
  EXPECT_EQ(job.upload_id, id);
  EXPECT_TRUE(cloud_.journal(kCompleteRoute).empty());
  EXPECT_TRUE(uploads().media_records().empty());

  // The retry resumes with what the service really holds and completes the whole file.
  auto retry = run(job);
  ASSERT_TRUE(retry.ok()) << retry.error();
  EXPECT_TRUE(object_of(job) == bytes);
}

TEST_F(MultipartUpload, ResumeSkipsAMissingPartThatIsAlsoListedAsUploaded) {
  set_parts(10 * kMiB);
  const std::string bytes = pattern_bytes(25 * kMiB, 23);
  QueueJob job = job_with_file(bytes);
  ASSERT_TRUE(run(job, pause_on_call(2)).ok());  // part 1 in, paused before part 2
  const std::string id = *job.upload_id;
  // The service lists part 1 both ways: it holds it, and offers a fresh URL for it.
  const std::string resume = R"({"missingParts":[{"partNumber":1,"url":")" + parts().presign_part(id, 1) +
                             R"("},{"partNumber":2,"url":")" + parts().presign_part(id, 2) +
                             R"("},{"partNumber":3,"url":")" + parts().presign_part(id, 3) +
                             R"("}],"uploadedParts":[1],"totalChunks":3})";
  cloud_.script(kResumeRoute, test::answer_with(200, resume));
  progress_.clear();
  auto outcome = run(job, [] { return false; });
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_TRUE(outcome->completed());
  EXPECT_EQ(puts_of(id, 1), 1);  // only the PUT of the first call
  EXPECT_EQ(puts_of(id, 2), 1);
  EXPECT_EQ(puts_of(id, 3), 1);
  EXPECT_EQ(cloud_.journal(kChunkRoute).size(), 3u);
  EXPECT_EQ(progress_, (std::vector<double>{2.0 / 3.0 * 100.0, 100.0}));
  EXPECT_EQ(job.upload_progress->completed_parts, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_TRUE(object_of(job) == bytes);
}

// A batch that does not go on where the last one ended must still put each part's own bytes.
TEST_F(MultipartUpload, NextBatchOutOfOrderStillSendsEachPartsOwnBytes) {
  set_parts(10 * kMiB);  // the part size a resume of a file this small uses
  const std::string bytes = pattern_bytes(40 * kMiB - 100, 29);
  QueueJob job = job_with_file(bytes);
  ASSERT_TRUE(run(job, pause_on_call(2)).ok());  // part 1 in, paused before part 2
  const std::string id = *job.upload_id;
  // Resumed with part 2 alone, then a last batch that begins with part 4 instead of part 3.
  cloud_.script(kResumeRoute, test::answer_with(200, R"({"missingParts":[{"partNumber":2,"url":")" +
                                                         parts().presign_part(id, 2) +
                                                         R"("}],"uploadedParts":[1],"totalChunks":4})"));
  cloud_.script(kBatchRoute, test::answer_with(200, R"({"presignedUrls":[{"partNumber":4,"url":")" +
                                                        parts().presign_part(id, 4) +
                                                        R"("},{"partNumber":3,"url":")" +
                                                        parts().presign_part(id, 3) +
                                                        R"("}],"hasMoreBatches":false})"));
  auto outcome = run(job, [] { return false; });
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  ASSERT_TRUE(outcome->completed());
  for (std::uint64_t n = 1; n <= 4; ++n) EXPECT_EQ(puts_of(id, n), 1) << "part " << n;
  EXPECT_EQ(job.upload_progress->completed_parts, (std::vector<std::uint64_t>{1, 2, 4, 3}));
  EXPECT_TRUE(object_of(job) == bytes);
}

// The file changes while part 1 is at the part store (its whole body sent, its answer held
// back). The upload sends the file it opened, or nothing more of it.
TEST_F(MultipartUpload, FileChangedWhileAPartIsSentEndsOrStaysTheFileThatWasOpened) {
  const std::string original = pattern_bytes(12 * kMiB, 31);
  const std::string other = pattern_bytes(12 * kMiB, 37);
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> change;
    bool completes;  // else: fails with the text below, no further part sent
  };
  const std::vector<Case> cases = {
      {"another file renamed over the path",
       [&](const std::filesystem::path& f) {
         test::write_file(f.string() + ".new", other);
         std::filesystem::rename(f.string() + ".new", f);
       },
       true},
      {"cut to 3 MiB in place", [](const std::filesystem::path& f) { std::filesystem::resize_file(f, 3 * kMiB); },
       false},
      {"grown by 10 MiB in place",
       [](const std::filesystem::path& f) {
         std::ofstream out(f, std::ios::binary | std::ios::app);
         out << pattern_bytes(10 * kMiB, 41);
       },
       false},
      {"removed", [](const std::filesystem::path& f) { std::filesystem::remove(f); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uploads().reset();
    cloud_.clear_journal();
    set_parts(5 * kMiB);  // three parts
    parts().script_part(1, {fake::PartFault::held()});
    QueueJob job = job_with_file(original);
    const std::filesystem::path file = *job.proxy_path;
    auto changer = std::thread([&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (parts().held() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      c.change(file);
      parts().release_holds();
    });
    auto outcome = run(job, [] { return false; });
    changer.join();
    if (c.completes) {
      EXPECT_TRUE(outcome.ok() && outcome->completed()) << (outcome.ok() ? "" : outcome.error());
      EXPECT_TRUE(object_of(job) == original);
      EXPECT_EQ(uploads().upload(*job.upload_id)->file_size, original.size());
    } else {
      EXPECT_EQ(outcome.ok() ? "completed" : outcome.error(), "The file changed while it was being uploaded");
      // Part 1 went out whole before the change; it is not reported, and nothing follows it.
      EXPECT_EQ(parts().journal().size(), 1u);
      EXPECT_TRUE(cloud_.journal(kChunkRoute).empty());
      EXPECT_TRUE(cloud_.journal(kCompleteRoute).empty());
      EXPECT_FALSE(job.upload_progress.has_value());
    }
  }
}

TEST_F(MultipartUpload, FileWrittenBetweenPartsEndsBeforeTheNextPart) {
  set_parts(1 * kMiB);
  QueueJob job = job_with_file(pattern_bytes(3 * kMiB, 43));
  const std::filesystem::path file = *job.proxy_path;
  // Asked before part 1 and before part 2; in between, the file's bytes are written over in
  // place (same size, a later modification time).
  auto calls = std::make_shared<int>(0);
  auto outcome = run(job, [calls, file] {
    if (++*calls == 2) {
      const auto before = std::filesystem::last_write_time(file);
      test::write_file(file, pattern_bytes(3 * kMiB, 47));
      std::filesystem::last_write_time(file, before + std::chrono::seconds(1));
    }
    return false;
  });
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "The file changed while it was being uploaded");
  EXPECT_EQ(job.upload_progress->completed_parts, (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(parts().journal().size(), 1u);
  EXPECT_TRUE(cloud_.journal(kCompleteRoute).empty());
}

TEST_F(MultipartUpload, FileRewrittenWithItsModificationTimePutBackEndsBeforeTheNextPart) {
  set_parts(1 * kMiB);
  QueueJob job = job_with_file(pattern_bytes(3 * kMiB, 83));
  const std::filesystem::path file = *job.proxy_path;
  // Between part 1 and part 2 the bytes are written over in place at the same size, and the
  // modification time is set back to what it was, as copying tools that keep file times do.
  auto calls = std::make_shared<int>(0);
  auto outcome = run(job, [calls, file] {
    if (++*calls == 2) {
      const auto before = std::filesystem::last_write_time(file);
      test::write_file(file, pattern_bytes(3 * kMiB, 89));
      std::filesystem::last_write_time(file, before);
    }
    return false;
  });
  ASSERT_FALSE(outcome.ok()) << "completed: " << object_of(job).size() << " bytes";
  EXPECT_EQ(outcome.error(), "The file changed while it was being uploaded");
  EXPECT_EQ(job.upload_progress->completed_parts, (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(parts().journal().size(), 1u);
  EXPECT_TRUE(cloud_.journal(kCompleteRoute).empty());
}

TEST_F(MultipartUpload, ExpiredTokenMidUploadIsRenewedAndTheRequestResent) {
  set_parts(1 * kMiB);
  const std::string bytes = pattern_bytes(3 * kMiB);
  QueueJob job = job_with_file(bytes);
  const std::string old_refresh = *auth::get_refresh_token();
  cloud_.unauthorized_once(kChunkRoute);
  log::Capture capture;

  auto outcome = run(job);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_TRUE(object_of(job) == bytes);

  // One exchange with the stored refresh token as the only cookie, no Authorization.
  auto refresh = cloud_.journal(kRefreshRoute);
  ASSERT_EQ(refresh.size(), 1u);
  EXPECT_EQ(refresh[0].header_values("cookie"), (std::vector<std::string>{"refresh_token=" + old_refresh}));
  EXPECT_TRUE(refresh[0].header_values("authorization").empty());
  EXPECT_TRUE(refresh[0].body.empty());
  // The callback got the new token once, and every later request carried it.
  ASSERT_EQ(refreshed_.size(), 1u);
  const std::string fresh = refreshed_[0];
  EXPECT_NE(fresh, access_token_);
  auto chunks = cloud_.journal(kChunkRoute);
  ASSERT_EQ(chunks.size(), 4u);  // the refused report, its resend, parts 2 and 3
  EXPECT_EQ(chunks[0].status, 401);
  EXPECT_EQ(chunks[0].header("authorization"), "Bearer " + access_token_);
  EXPECT_EQ(chunks[1].body, chunks[0].body);
  for (std::size_t i = 1; i < chunks.size(); ++i) EXPECT_EQ(chunks[i].header("authorization"), "Bearer " + fresh);
  EXPECT_EQ(cloud_.journal(kCompleteRoute)[0].header("authorization"), "Bearer " + fresh);
  // The rotated refresh token is the stored one now.
  EXPECT_NE(auth::get_refresh_token(), old_refresh);
  EXPECT_TRUE(capture.has(log::Level::Info, "Got 401 Unauthorized - token may have expired", kTarget));
  EXPECT_TRUE(capture.has(log::Level::Info, "Found refresh token, attempting refresh...", kTarget));
  EXPECT_TRUE(capture.has(log::Level::Info, "Attempting token refresh at: " + cloud_.base_url() + "/api/auth/refresh", kTarget));
  EXPECT_TRUE(capture.has(log::Level::Info, "Refresh token rotated and stored", kTarget));
  EXPECT_TRUE(capture.has(log::Level::Info, "Token refreshed successfully", kTarget));
  EXPECT_TRUE(capture.has(log::Level::Info, "Token refreshed, retrying request...", kTarget));
  for (const auto& r : capture.records()) {
    EXPECT_EQ(r.message.find(old_refresh), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find(fresh), std::string::npos) << r.message;
  }
}

TEST_F(MultipartUpload, RefusedRenewalEndsWithTheSignInText) {
  struct Case {
    const char* name;
    bool store_token;
    const char* refresh_log;
  };
  const std::vector<Case> cases = {
      {"refresh token spent", true, "Token refresh failed: Token refresh failed (401 Unauthorized): {\"message\":\"Invalid refresh token\"}"},
      {"no refresh token stored", false, "Token refresh failed: No refresh token stored. Please sign in again from Settings."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.store_token) {
      auth::store_refresh_token("not-a-token-the-service-knows");
    } else {
      auth::delete_refresh_token();
    }
    cloud_.clear_journal();
    QueueJob job = job_with_file(pattern_bytes(1000));
    cloud_.unauthorized_once(kStartRoute);
    log::Capture capture;
    auto outcome = run(job);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), "Authentication expired. Please sign in again from Settings.");
    EXPECT_TRUE(capture.has(log::Level::Error, c.refresh_log, kTarget));
    EXPECT_EQ(cloud_.journal(kStartRoute).size(), 1u);  // not sent again
    EXPECT_EQ(cloud_.journal(kRefreshRoute).size(), c.store_token ? 1u : 0u);
    if (!c.store_token) {
      EXPECT_TRUE(capture.has(log::Level::Error, "No refresh token found in keyring", kTarget));
    }
    EXPECT_TRUE(refreshed_.empty());
  }
}

TEST_F(MultipartUpload, UploadNameAndMediaMetadata) {
  struct Case {
    const char* name;
    bool matched_proxy;
    std::optional<nlohmann::json> metadata;
    const char* body;
  };
  const auto meta = [](const char* text) { return std::optional<nlohmann::json>(nlohmann::json::parse(text)); };
  const std::vector<Case> cases = {
      {"no metadata", false, std::nullopt,
       R"({"file":{"name":"clip_proxy.mp4","type":"video/mp4"},"process_with_azure":false})"},
      {"not an object", false, meta("[1,2]"),
       R"({"file":{"name":"clip_proxy.mp4","type":"video/mp4"},"process_with_azure":false})"},
      {"object without media", false, meta(R"({"general":{"a":1}})"),
       R"({"file":{"name":"clip_proxy.mp4","type":"video/mp4"},"process_with_azure":false})"},
      {"media null", false, meta(R"({"media":null,"general":1})"),
       R"({"file":{"name":"clip_proxy.mp4","type":"video/mp4"},"metadata":null,"process_with_azure":false})"},
      {"media a list", false, meta(R"({"media":[{"b":1,"a":2}]})"),
       R"({"file":{"name":"clip_proxy.mp4","type":"video/mp4"},"metadata":[{"a":2,"b":1}],"process_with_azure":false})"},
      {"media a text", false, meta(R"({"media":"x"})"),
       R"({"file":{"name":"clip_proxy.mp4","type":"video/mp4"},"metadata":"x","process_with_azure":false})"},
      {"matched proxy: the source's own name", true, std::nullopt,
       R"({"file":{"name":"clip.mov","type":"video/mp4"},"process_with_azure":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uploads().reset();
    QueueJob job = job_with_file(pattern_bytes(1000));
    if (c.matched_proxy) job.matched_proxy_id = "media-1";
    auto outcome = run(job, {}, c.metadata);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    auto media = uploads().media_records();
    ASSERT_EQ(media.size(), 1u);
    EXPECT_EQ(media[0].body.dump(), c.body);  // the fake prints keys sorted
    EXPECT_EQ(uploads().upload(*job.upload_id)->file_name, c.matched_proxy ? "clip.mov" : "clip_proxy.mp4");
  }
}

TEST_F(MultipartUpload, LocalFailures) {
  QueueJob no_proxy = job_with_file("x");
  no_proxy.proxy_path.reset();
  auto a = run(no_proxy);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "No proxy path set");

  QueueJob missing = job_with_file("x");
  missing.proxy_path = home() / "nowhere.mp4";
  auto b = run(missing);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), "No such file or directory");
  EXPECT_TRUE(cloud_.journal().empty());
}

TEST_F(MultipartUpload, FailedChunkReportLeavesThePartUncounted) {
  set_parts(1 * kMiB);
  QueueJob job = job_with_file(pattern_bytes(2 * kMiB));
  cloud_.script(kChunkRoute, test::answer_with(500, R"({"message":"Could not record the part"})"));
  auto outcome = run(job);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "Could not record the part");
  EXPECT_FALSE(job.upload_progress.has_value());
  EXPECT_TRUE(progress_.empty());
  EXPECT_TRUE(job.upload_id.has_value());
}

TEST_F(MultipartUpload, PartFailureEndsTheCallWithoutTheUrl) {
  set_parts(1 * kMiB);
  QueueJob job = job_with_file(pattern_bytes(2 * kMiB));
  parts().script_part(2, std::vector<fake::PartFault>(6, fake::PartFault::with_status(403)));
  log::Capture capture;
  auto outcome = run(job);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "Upload failed: 403 Forbidden");
  EXPECT_EQ(job.upload_progress->completed_parts, (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(clock_.sleeps().size(), 5u);
  for (const auto& r : capture.records()) EXPECT_EQ(r.message.find("signature"), std::string::npos) << r.message;
}

TEST(ResumePartSize, Limits) {
  struct Case {
    std::uint64_t size;
    std::uint64_t part;
  };
  const std::vector<Case> cases = {
      {0, 10485760},          {524288000, 10485760},  {524288001, 20971520},
      {2147483648, 20971520}, {2147483649, 52428800}, {1ULL << 40, 52428800},
  };
  for (const auto& c : cases) EXPECT_EQ(resume_part_size(c.size), c.part) << c.size;
}

}  // namespace
}  // namespace quillfern
