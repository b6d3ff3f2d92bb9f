// The download queue against the fake cloud: three at once, throttled progress and its order
// against the status and the queue check, pause and resume byte for byte, retry from zero,
// cancel, clearing, share links, names that try to leave the folder, and failures that must end
// as a failed download which frees its place.
#include <gtest/gtest.h>

#include "base/log.h"
#include "download/download_events.h"
#include "download_fixture.h"

namespace quillfern::test {
namespace {

// Gives the statuses sent for one job, in sending order, and skips the events of other jobs. An
// empty result means that no status event of that job was sent, which is how the next test shows
// that the waiting job was not started.
std::vector<std::string> status_words(const RecordingSink& sink, const std::string& id) {
  std::vector<std::string> out;
  for (const auto& e : sink.events("download:status"))
    if (e.payload["id"] == id) out.push_back(e.payload["status"]);
  return out;
}

// Each body stalls after 1000 of its 50000 bytes, so a started download keeps its place until the
// stalls are released. Without that the first ones could finish and free a place before the counts
// are read.
TEST_F(DownloadFixture, ThreeRunAtOnceAndTheFourthWaits) {
  std::vector<DownloadJob> jobs;
  for (int i = 0; i < 4; ++i) {
    const std::string id = "m" + std::to_string(i);
    cloud_.files().script(add_media(id, 50000), {fake::FileFault::stall_after(1000)});
    jobs.push_back(queue_one(id, id + ".mov"));
  }
  start_downloads();
  // The newest three start; the oldest waits.
  for (int i = 1; i < 4; ++i) ASSERT_TRUE(sink_->wait_status(jobs[i].id, "downloading"));
  // The status says only that a run began. The 1000 bytes on disk show that its body got as far as
  // the stall, so the release further down finds all three held.
  for (int i = 1; i < 4; ++i) ASSERT_TRUE(wait_for_size(part_path(jobs[i].destination_path), 1000));
  EXPECT_EQ(active_count(), 3u);
  EXPECT_EQ(row(jobs[0].id)->status, DownloadStatus::Pending);
  start_downloads();  // no free place: nothing starts
  EXPECT_TRUE(status_words(*sink_, jobs[0].id).empty());

  // Has to be in place before the stalls are released: the first of the three to end sends the
  // queue check, and the waiting job starts only when that check is answered.
  answer_check_queue();
  cloud_.files().release_stalls();
  for (int i = 1; i < 4; ++i) ASSERT_TRUE(sink_->wait_status(jobs[i].id, "completed"));
  // A freed place and the page's answer to the queue check start the one that waited.
  ASSERT_TRUE(sink_->wait_status(jobs[0].id, "downloading"));
  ASSERT_TRUE(wait_for_size(part_path(jobs[0].destination_path), 1000));
  cloud_.files().release_stalls();
  ASSERT_TRUE(sink_->wait_status(jobs[0].id, "completed"));
  wait_idle();
  for (const auto& job : jobs) {
    EXPECT_EQ(row(job.id)->status, DownloadStatus::Completed);
    // The last argument is the seed of the generated bytes. add_media was called without one, and
    // 3 is what it then uses.
    EXPECT_EQ(read_file(job.destination_path), fake::FileHost::generated_bytes(0, 50000, 3));
  }
  EXPECT_EQ(active_count(), 0u);
  // A run has to take its pause signal out of the shared map when it ends, as well as give back
  // its place.
  EXPECT_TRUE(manager_->lock()->pause_signals->value.empty());
}

TEST_F(DownloadFixture, ProgressIsThrottledThenStatusThenQueueCheck) {
  add_media("slow", 120000);
  cloud_.files().set_rate(120000);  // one second, in twenty pieces
  const auto job = queue_one("slow", "slow.mov");
  start_downloads();
  ASSERT_TRUE(sink_->wait_status(job.id, "completed"));
  wait_idle();
  std::vector<SentEvent> mine;
  // The queue check carries a null payload, and value() throws on JSON that is not an object, so
  // is_object() has to be asked first. A log event is an object without an id: it yields the empty
  // default and is left out.
  for (const auto& e : sink_->events())
    if (e.name == "download:check-queue" || (e.payload.is_object() && e.payload.value("id", "") == job.id))
      mine.push_back(e);
  // downloading, progress..., completed, check-queue
  ASSERT_GE(mine.size(), 5u);
  EXPECT_EQ(mine.front().name, "download:status");
  EXPECT_EQ(mine.front().payload, nlohmann::json::parse(R"({"id":")" + job.id + R"(","status":"downloading","error":null})"));
  EXPECT_EQ(mine[mine.size() - 2].payload, nlohmann::json::parse(R"({"id":")" + job.id + R"(","status":"completed","error":null})"));
  EXPECT_EQ(mine.back().name, "download:check-queue");
  EXPECT_TRUE(mine.back().payload.is_null());
  // Drops the first event (downloading) and the last two (completed and the queue check). The size
  // check above keeps this range valid: five events would leave two here, and the next line asks
  // for at least three.
  std::vector<SentEvent> progress(mine.begin() + 1, mine.end() - 2);
  ASSERT_GE(progress.size(), 3u);
  for (std::size_t i = 0; i < progress.size(); ++i) {
    const auto& p = progress[i].payload;
    EXPECT_EQ(progress[i].name, "download:progress");
    EXPECT_EQ(p["status"], "downloading");
    EXPECT_EQ(p["total_bytes"], 120000);
    // Compared exactly, without a tolerance, because both sides are the same division: 60000 bytes
    // of 120000 must give 0.5.
    EXPECT_EQ(p["progress"].get<double>(), p["bytes_downloaded"].get<double>() / 120000.0);
  }
  // The spacing itself is tested on the reporter's clock (progress_test.cpp); here, of the twenty
  // pieces of the body, those that came within 100 ms of the last event sent none.
  EXPECT_LE(progress.size(), 15u);
  // Whatever the throttle held back, the last progress event has to show the whole body, or a
  // progress bar would stop short of the end.
  EXPECT_EQ(progress.back().payload["progress"], 1.0);
  EXPECT_EQ(progress.back().payload["bytes_downloaded"], 120000);
  // The record keeps what it had: only the fraction changes at completion.
  const auto stored = row(job.id);
  EXPECT_EQ(stored->progress, 1.0);
  // A completed row can therefore show progress 1.0 beside byte counts of zero, so code that reads
  // such a row must not take these counts for the size of the file.
  EXPECT_EQ(stored->bytes_downloaded, 0u);
  EXPECT_EQ(stored->total_bytes, 0u);
  EXPECT_FALSE(stored->error_message.has_value());
}

TEST_F(DownloadFixture, PauseMidBodyAndResumeFromTheStoredCount) {
  const auto name = add_media("big", 400000);
  cloud_.files().script(name, {fake::FileFault::stall_after(131072)});
  const auto job = queue_one("big", "big.mov");
  start_downloads();
  // Pausing only once the stall is reached makes the count exact: no further byte arrives, so the
  // row must hold 131072 and the resume must ask from there.
  ASSERT_TRUE(wait_for_size(part_path(job.destination_path), 131072));
  ASSERT_TRUE(manager_->lock()->pause_download(job.id).ok());
  ASSERT_TRUE(sink_->wait_status(job.id, "paused"));
  wait_idle();
  auto paused = row(job.id);
  EXPECT_EQ(paused->status, DownloadStatus::Paused);
  EXPECT_EQ(paused->bytes_downloaded, 131072u);
  // A list read later (after a restart) still shows how far it got.
  EXPECT_EQ(paused->total_bytes, 400000u);
  // 131072 of 400000 bytes is 0.32768.
  EXPECT_DOUBLE_EQ(paused->progress, 131072.0 / 400000.0);

  // Retry takes only failed rows, and resume only paused ones. The refused call must leave the row
  // as it is, since the resume on the next line still needs its stored count.
  EXPECT_EQ(manager_->lock()->retry_download(job.id).error(), "Job is not failed");
  // No start_downloads() follows: with a place free, resume_download starts the job itself.
  ASSERT_TRUE(manager_->lock()->resume_download(job.id).ok());
  ASSERT_TRUE(sink_->wait_status(job.id, "completed"));
  wait_idle();
  EXPECT_EQ(read_file(job.destination_path), fake::FileHost::generated_bytes(0, 400000, 3));
  const auto requests = cloud_.files().journal(name);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].range.has_value());
  // Offsets count from zero, so the 131072 bytes held are 0 to 131071 and 131072 is the first one
  // missing. The open end asks for the rest of the file.
  EXPECT_EQ(requests[1].range, "bytes=131072-");
  // Each run asked for its own URL.
  EXPECT_EQ(cloud_.journal("GET /api/project/{project}/media/{media}/download-url").size(), 2u);
}

TEST_F(DownloadFixture, RetryStartsFromZeroAfterAFailure) {
  log::Capture capture;
  const auto name = add_media("r", 30000);
  cloud_.files().script(name, {fake::FileFault::cut_after(10000)});
  const auto job = queue_one("r", "r.mov");
  start_downloads();
  ASSERT_TRUE(sink_->wait_status(job.id, "failed"));
  wait_idle();
  auto failed = row(job.id);
  ASSERT_TRUE(failed->error_message.has_value());
  EXPECT_TRUE(failed->error_message->starts_with("Download stream error: ")) << *failed->error_message;
  // This text is stored in the row and shown to the user, so the signature in the download URL
  // must not get into it. The log records of both runs are checked for the same at the end.
  EXPECT_EQ(failed->error_message->find("X-Fake-Signature"), std::string::npos);
  // The partial file outlives the failure, yet the retry below sends no range. The 10000 bytes
  // already there must neither shorten the request nor end up in the finished file.
  EXPECT_TRUE(std::filesystem::exists(part_path(job.destination_path)));
  EXPECT_EQ(manager_->lock()->resume_download(job.id).error(), "Job is not paused");

  // Without this, events[0] below would be the downloading status of the failed run instead of the
  // pending one that the retry sends.
  sink_->clear();
  ASSERT_TRUE(manager_->lock()->retry_download(job.id).ok());
  ASSERT_TRUE(sink_->wait_status(job.id, "completed"));
  wait_idle();
  const auto events = sink_->events("download:status");
  ASSERT_GE(events.size(), 3u);
  // The whole payload is compared, so the error must be back to null: the failure text of the last
  // run does not go out with the new pending status.
  EXPECT_EQ(events[0].payload, nlohmann::json::parse(R"({"id":")" + job.id + R"(","status":"pending","error":null})"));
  EXPECT_EQ(events[1].payload["status"], "downloading");
  const auto requests = cloud_.files().journal(name);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[1].range.has_value());
  EXPECT_EQ(read_file(job.destination_path), fake::FileHost::generated_bytes(0, 30000, 3));
  EXPECT_EQ(row(job.id)->bytes_downloaded, 0u);
  for (const auto& r : capture.records()) EXPECT_EQ(r.message.find("X-Fake-Signature"), std::string::npos) << r.message;
}

TEST_F(DownloadFixture, ControlCommandsOnRowsWithoutATask) {
  const auto job = queue_one("media-1", "clip.mov");
  auto m = manager_->lock();
  EXPECT_EQ(m->resume_download("nope").error(), "Job not found");
  EXPECT_EQ(m->retry_download("nope").error(), "Job not found");
  // For a row that does not exist, pause and cancel succeed and send nothing, while resume and
  // retry above report an error.
  EXPECT_TRUE(m->pause_download("nope").ok());
  EXPECT_TRUE(m->cancel_download("nope").ok());
  EXPECT_TRUE(sink_->events().empty());
  // Pausing a pending job keeps it out of the queue until it is resumed.
  ASSERT_TRUE(m->pause_download(job.id).ok());
  EXPECT_EQ(sink_->events("download:status").back().payload,
            nlohmann::json::parse(R"({"id":")" + job.id + R"(","status":"paused","error":null})"));
  m->process_download_queue();
  // Still the single paused event: the pass just made did not pick the row up.
  EXPECT_EQ(sink_->events("download:status").size(), 1u);
  EXPECT_EQ(m->get_download_jobs()->front().status, DownloadStatus::Paused);
}

TEST_F(DownloadFixture, CancelOfARunningDownloadRemovesRowFileAndPlace) {
  const auto name = add_media("c", 90000);
  cloud_.files().script(name, {fake::FileFault::stall_after(4096)});
  const auto job = queue_one("c", "c.mov");
  start_downloads();
  ASSERT_TRUE(wait_for_size(part_path(job.destination_path), 4096));
  ASSERT_TRUE(manager_->lock()->cancel_download(job.id).ok());
  // The row and the place are gone as soon as cancel_download returns, while the task may still be
  // running. The files are looked for only after wait_idle(), when no task can be holding them.
  EXPECT_FALSE(row(job.id).has_value());
  EXPECT_EQ(active_count(), 0u);
  // The task notices, ends as paused on a row that is gone, and still asks for the next pass.
  ASSERT_TRUE(sink_->wait_status(job.id, "paused"));
  wait_idle();
  EXPECT_FALSE(row(job.id).has_value());
  EXPECT_FALSE(std::filesystem::exists(part_path(job.destination_path)));
  EXPECT_FALSE(std::filesystem::exists(job.destination_path));
}

TEST_F(DownloadFixture, CancelAndClearingKeepFinishedFiles) {
  const auto done = queue_one("media-2", "interview.mxf");
  start_downloads();
  ASSERT_TRUE(sink_->wait_status(done.id, "completed"));
  wait_idle();
  const auto waiting = queue_one("media-1", "clip.mov");
  // Written by the test and not by a run of this job, so the row has no record of it and clearing
  // must leave it alone. A partial file that the job's own download made does go with a cleared
  // row.
  write_file(part_path(waiting.destination_path), "resumed part");
  const auto failed = queue_one("media-1", "other.mov");
  {
    // The block gives the store's lock back before the manager is called, because the manager
    // locks the same store for its own work.
    auto d = db_->lock();
    auto f = *d->get_download_job(failed.id);
    f->status = DownloadStatus::Failed;
    ASSERT_TRUE(d->update_download_job(*f).ok());
  }
  sink_->clear();
  auto m = manager_->lock();
  ASSERT_TRUE(m->clear_completed_downloads().ok());
  ASSERT_TRUE(m->clear_pending_downloads().ok());
  auto left = m->get_download_jobs();
  // A failed row belongs to neither kind of clearing. It stays until it is cancelled, as at the
  // end of this test, or retried.
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().id, failed.id);
  EXPECT_TRUE(std::filesystem::exists(done.destination_path));
  EXPECT_EQ(read_file(part_path(waiting.destination_path)), "resumed part");
  EXPECT_TRUE(sink_->events().empty());
  ASSERT_TRUE(m->cancel_download(failed.id).ok());
  EXPECT_TRUE(m->get_download_jobs()->empty());
}

TEST_F(DownloadFixture, HostileNamesStayInsideTheFolder) {
  auto m = manager_->lock();
  const auto jobs = m->queue_downloads(
      {{"media-1", "../../escape.mov"}, {"media-1", ".."}, {"media-1", "a\\b\\win.mov"}, {"media-1", ""}}, "proj-1",
      folder_, "original");
  // The names ".." and "" leave no file name once the folders are taken off, so they get no row. A
  // backslash separates folders just as a slash does, which turns "a\b\win.mov" into "win.mov".
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].filename, "../../escape.mov");  // as the item gave it
  EXPECT_EQ(jobs[0].destination_path, folder_ / "escape.mov");
  EXPECT_EQ(jobs[1].destination_path, folder_ / "win.mov");
  const auto shared = m->queue_shared_downloads({{"/etc/../../x.mov"}}, "share-token-1", folder_, "original");
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(shared[0].destination_path, folder_ / "x.mov");
  EXPECT_EQ(m->get_download_jobs()->size(), 3u);
}

// A long name that is taken gets a numbered name the file system can hold: the stem is cut (at a
// character boundary) so that " (2).mov" fits in 255 bytes, and the download completes under it.
TEST_F(DownloadFixture, ALongTakenNameIsSavedUnderANumberedNameThatFits) {
  std::string stem;
  for (int i = 0; i < 124; ++i) stem += "\xc3\xa9";  // "é": 248 bytes, 252 with ".mov"
  const std::string name = stem + ".mov";
  add_media("long", 200000);
  write_file(folder_ / name, "the user's own");
  const auto job = queue_one("long", name);
  // 255 - " (2).mov" leaves 247 bytes, which would cut an "é" in two: 246.
  const std::string expected = stem.substr(0, 246) + " (2).mov";
  EXPECT_EQ(job.destination_path, folder_ / expected);
  // Queueing alone would not prove enough: ".part" behind the 254 bytes would make 259, too long
  // for a file name, so the run has to find a partial name that fits as well.
  start_downloads();
  // Waits for either end, so that a failed download shows its stored error below instead of only a
  // timeout.
  ASSERT_TRUE(sink_->wait([&](const std::vector<SentEvent>& es) {
    for (const auto& e : es)
      if (e.name == "download:status" && e.payload["id"] == job.id &&
          (e.payload["status"] == "completed" || e.payload["status"] == "failed"))
        return true;
    return false;
  }));
  wait_idle();
  const auto done = row(job.id);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, DownloadStatus::Completed) << done->error_message.value_or("");
  EXPECT_EQ(done->destination_path, folder_ / expected);
  EXPECT_EQ(read_file(folder_ / expected), fake::FileHost::generated_bytes(0, 200000, 3));
  EXPECT_EQ(read_file(folder_ / name), "the user's own");
}

TEST_F(DownloadFixture, SharedDownloadRunsWithoutSignInAndSendsNoCredentials) {
  settings_->lock()->api_key = "";
  auto jobs = manager_->lock()->queue_shared_downloads({{"clip.mov"}}, "share-token-1", folder_, "proxy");
  ASSERT_EQ(jobs.size(), 1u);
  start_downloads();
  ASSERT_TRUE(sink_->wait_status(jobs[0].id, "completed"));
  wait_idle();
  EXPECT_EQ(read_file(jobs[0].destination_path), std::string(16 * 1024, 'p'));
  const auto asked = cloud_.journal("GET /api/media/shared/download-url");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].query, "token=share-token-1&filename=clip.mov&type=proxy");
  // Neither the request for the URL nor the one for the file may carry an authorization header.
  // The share token in the query is all that identifies the caller.
  EXPECT_FALSE(asked[0].header("authorization").has_value());
  EXPECT_FALSE(cloud_.files().journal("media/media-1/proxy").front().had_authorization);
  std::vector<std::string> lines;
  for (const auto& e : sink_->events("backend:log")) {
    EXPECT_EQ(e.payload["source"], "download");
    lines.push_back(e.payload["message"]);
  }
  // The log gives only the length of the URL, never the URL itself, which would let any reader of
  // the log fetch the file.
  EXPECT_EQ(lines, (std::vector<std::string>{"Starting shared download: clip.mov",
                                             "Fetching shared download URL for clip.mov (proxy)",
                                             "Got shared download URL (length=" +
                                                 std::to_string(cloud_.files().url("media/media-1/proxy")->size()) +
                                                 ")"}));
}

TEST_F(DownloadFixture, FailuresOfTheUrlRequestAreStoredWithTheirTexts) {
  log::Capture capture;
  {
    SCOPED_TRACE("shared link refused");
    cloud_.script("GET /api/media/shared/download-url", fake::Fault::answer(500, "oops"));
    auto jobs = manager_->lock()->queue_shared_downloads({{"clip.mov"}}, "secret-share-token", folder_, "original");
    start_downloads();
    ASSERT_TRUE(sink_->wait_status(jobs[0].id, "failed"));
    // The opening words stand there twice because the error from the request already begins with
    // them and the download puts them in front again.
    EXPECT_EQ(row(jobs[0].id)->error_message,
              "Failed to get shared download URL: Failed to get shared download URL (500 Internal Server Error): oops");
    const auto logs = sink_->events("backend:log");
    EXPECT_EQ(logs.back().payload, nlohmann::json::parse(
                                       R"({"level":"error","message":"Failed to get shared download URL: Failed to get shared download URL (500 Internal Server Error): oops","source":"download"})"));
  }
  {
    SCOPED_TRACE("project media unknown");
    const auto job = queue_one("no-such-media", "x.mov");
    start_downloads();
    ASSERT_TRUE(sink_->wait_status(job.id, "failed"));
    EXPECT_EQ(row(job.id)->error_message,
              R"(Failed to get download URL: Failed to get download URL (404 Not Found): {"message":"Media not found"})");
  }
  {
    SCOPED_TRACE("not signed in");
    settings_->lock()->api_key = "";
    // The task of the case before may still send its last events after the failed status. Clearing
    // the sink before it is done would let them in among the events of this case.
    wait_idle();
    sink_->clear();
    const auto job = queue_one("media-1", "clip.mov");
    start_downloads();
    ASSERT_TRUE(sink_->wait_status(job.id, "failed"));
    EXPECT_EQ(row(job.id)->error_message, "Not signed in");
    // The sign-in check comes before the first log line of a download, so nothing is logged at
    // all.
    EXPECT_TRUE(sink_->events("backend:log").empty());
  }
  wait_idle();
  EXPECT_EQ(active_count(), 0u);
  for (const auto& r : capture.records()) {
    EXPECT_EQ(r.message.find("secret-share-token"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("X-Fake-Signature"), std::string::npos) << r.message;
  }
}

TEST_F(DownloadFixture, AThrowInsideATaskEndsTheDownloadAsFailed) {
  // Breaks the first log line a task sends, and only that one, so the failed status that follows
  // can still get through the same sink.
  sink_->throw_once_on("backend:log");
  const auto job = queue_one("media-1", "clip.mov");
  start_downloads();
  ASSERT_TRUE(sink_->wait_status(job.id, "failed"));
  wait_idle();
  EXPECT_EQ(row(job.id)->error_message, "Download task failed: the event sink broke");
  EXPECT_EQ(active_count(), 0u);
  EXPECT_TRUE(manager_->lock()->pause_signals->value.empty());
}

TEST_F(DownloadFixture, AJobWhoseLastTaskStillRunsIsNotStartedTwice) {
  const auto job = queue_one("media-1", "clip.mov");
  {
    // As if a task of an earlier run of this job were still finishing.
    auto m = manager_->lock();
    std::unique_lock lock(m->active_downloads->mutex);
    // An entry under the job's id is enough to hold the job back, even though its row is pending
    // and places are free. The block ends before start_downloads() so that both locks are released
    // by then.
    m->active_downloads->value[job.id] = ActiveDownload{99, job};
  }
  start_downloads();
  EXPECT_TRUE(sink_->events().empty());
  // The job is passed over, not failed or dropped, so the pass after the entry is erased can start
  // it.
  EXPECT_EQ(row(job.id)->status, DownloadStatus::Pending);
  {
    auto m = manager_->lock();
    std::unique_lock lock(m->active_downloads->mutex);
    m->active_downloads->value.erase(job.id);
  }
  start_downloads();
  ASSERT_TRUE(sink_->wait_status(job.id, "completed"));
}

TEST_F(DownloadFixture, ARestartedProgramLeavesDownloadingRowsAlone) {
  const auto job = queue_one("media-1", "clip.mov");
  {
    auto d = db_->lock();
    auto j = *d->get_download_job(job.id);
    j->status = DownloadStatus::Downloading;
    ASSERT_TRUE(d->update_download_job(*j).ok());
  }
  // A queue pass starts pending rows only. A row that says downloading but has no task behind it
  // stays as it is, and no event is sent for it.
  start_downloads();
  EXPECT_TRUE(sink_->events().empty());
  // Pause makes it resumable.
  ASSERT_TRUE(manager_->lock()->pause_download(job.id).ok());
  ASSERT_TRUE(manager_->lock()->resume_download(job.id).ok());
  ASSERT_TRUE(sink_->wait_status(job.id, "completed"));
}

}  // namespace
}  // namespace quillfern::test
