#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/task.h"
#include "store/store_support.h"

namespace quillfern::test {
namespace {

constexpr const char* kPersistence = "quillfern_proxy_client_lib::queue::persistence";

using Recovery = StoreFixture;

std::vector<std::string> info_lines(const log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records()) {
    if (r.target == kPersistence && r.level == log::Level::Info) out.push_back(r.message);
  }
  return out;
}

TEST_F(Recovery, InterruptedJobsGoBackToPending) {
  QueueJob encoding = plain_job("enc", JobStatus::Encoding, "2024-01-02T00:00:00+00:00");
  encoding.progress = 42;
  QueueJob uploading = full_job("upl", "2024-01-01T00:00:00+00:00");
  uploading.status = JobStatus::Uploading;
  uploading.progress = 80;
  std::vector<QueueJob> others;
  for (JobStatus s : {JobStatus::Pending, JobStatus::Paused, JobStatus::Complete, JobStatus::Failed,
                      JobStatus::Cancelled, JobStatus::Processed}) {
    others.push_back(plain_job("other-" + std::to_string(static_cast<int>(s)), s, "2023-01-01T00:00:00+00:00"));
  }
  DownloadJob download = full_download("dl");
  download.status = DownloadStatus::Downloading;
  {
    auto db = open();
    ASSERT_TRUE(db.insert_job(encoding));
    ASSERT_TRUE(db.insert_job(uploading));
    for (const auto& j : others) ASSERT_TRUE(db.insert_job(j));
    ASSERT_TRUE(db.insert_download_job(download));
  }
  auto shared = std::make_shared<Locked<Database>>(open());
  log::Capture capture;
  recover_crashed_jobs(shared);

  EXPECT_EQ(info_lines(capture), (std::vector<std::string>{"Recovering crashed encoding job: enc",
                                                            "Recovering crashed uploading job: upl"}));
  auto g = shared->lock();
  auto enc = g->get_job("enc");
  ASSERT_TRUE(enc && *enc);
  QueueJob expected_enc = encoding;
  expected_enc.status = JobStatus::Pending;
  expected_enc.progress = 0;
  EXPECT_EQ(**enc, expected_enc);  // updated_at as it was

  auto upl = g->get_job("upl");
  ASSERT_TRUE(upl && *upl);
  QueueJob expected_upl = uploading;
  expected_upl.status = JobStatus::Pending;  // progress 80, upload id and state kept
  EXPECT_EQ(**upl, expected_upl);

  for (const auto& j : others) {
    auto got = g->get_job(j.id);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, j);
  }
  // A download left running has no task any more: paused, with no partial file of its own here
  // (its record names none), so it keeps no bytes.
  auto dl = g->get_download_job("dl");
  ASSERT_TRUE(dl && *dl);
  EXPECT_EQ((*dl)->status, DownloadStatus::Paused);
  EXPECT_EQ((*dl)->bytes_downloaded, 0u);
}

TEST_F(Recovery, NothingToDoLogsNothing) {
  {
    auto db = open();
    ASSERT_TRUE(db.insert_job(plain_job("p", JobStatus::Pending, "2024-01-01T00:00:00+00:00")));
  }
  auto shared = std::make_shared<Locked<Database>>(open());
  log::Capture capture;
  recover_crashed_jobs(shared->lock());
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(Recovery, UnreadableRowStopsItWithTwoErrorLines) {
  {
    auto db = open();
    ASSERT_TRUE(db.insert_job(plain_job("enc", JobStatus::Encoding, "2024-01-01T00:00:00+00:00")));
    ASSERT_TRUE(db.insert_job(plain_job("bad", JobStatus::Encoding, "2024-01-02T00:00:00+00:00")));
  }
  RawSql(file).exec("UPDATE jobs SET file_size = -1 WHERE id = 'bad'");
  auto shared = std::make_shared<Locked<Database>>(open());
  log::Capture capture;
  recover_crashed_jobs(shared);
  const std::string error = "Integer -1 out of range at index: 3, name: file_size";
  EXPECT_TRUE(capture.has(log::Level::Error, "Failed to collect jobs: " + error, kPersistence));
  EXPECT_TRUE(capture.has(log::Level::Error, "Failed to recover crashed jobs: " + error, "quillfern_proxy_client_lib"));
  EXPECT_EQ(RawSql(file).one("SELECT status FROM jobs WHERE id = 'enc'"), "encoding");
  // The lock is free again.
  EXPECT_TRUE(shared->try_lock());
}

// A write that fails ends the recovery at once: the jobs already written stay pending, the rest
// of that pass and the whole second pass are left as they were.
TEST_F(Recovery, FailedWriteStopsItWhereItIs) {
  {
    auto db = open();
    ASSERT_TRUE(db.insert_job(plain_job("enc-new", JobStatus::Encoding, "2024-01-03T00:00:00+00:00")));
    ASSERT_TRUE(db.insert_job(plain_job("enc-mid", JobStatus::Encoding, "2024-01-02T00:00:00+00:00")));
    ASSERT_TRUE(db.insert_job(plain_job("enc-old", JobStatus::Encoding, "2024-01-01T00:00:00+00:00")));
    ASSERT_TRUE(db.insert_job(plain_job("upl", JobStatus::Uploading, "2024-01-04T00:00:00+00:00")));
  }
  RawSql(file).exec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON jobs WHEN NEW.id = 'enc-mid' "
      "BEGIN SELECT RAISE(ABORT, 'the disk is full'); END");
  auto shared = std::make_shared<Locked<Database>>(open());
  log::Capture capture;
  recover_crashed_jobs(shared);
  EXPECT_EQ(info_lines(capture), (std::vector<std::string>{"Recovering crashed encoding job: enc-new",
                                                            "Recovering crashed encoding job: enc-mid"}));
  EXPECT_TRUE(capture.has(log::Level::Error, "Failed to recover crashed jobs: the disk is full",
                          "quillfern_proxy_client_lib"));
  EXPECT_EQ(RawSql(file).rows("SELECT id, status FROM jobs ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"enc-mid", "encoding"},
                                                   {"enc-new", "pending"},
                                                   {"enc-old", "encoding"},
                                                   {"upl", "uploading"}}));
  EXPECT_TRUE(shared->try_lock());
}

// The setup step takes the store lock before the shared state is visible and hands that hold
// to the recovery task, so a command that reaches the store right after setup finds every
// interrupted job already set back.
TEST_F(Recovery, CommandRightAfterSetupWaitsUntilRecoveryIsDone) {
  constexpr int kJobs = 300;
  {
    auto db = open();
    for (int i = 0; i < kJobs; ++i) {
      ASSERT_TRUE(db.insert_job(plain_job("enc-" + std::to_string(i), JobStatus::Encoding, "2024-01-01T00:00:00+00:00")));
    }
  }
  auto shared = std::make_shared<Locked<Database>>(open());
  {
    auto guard = shared->lock();
    auto settings = guard->load_settings();  // the setup step reads the settings under the same hold
    ASSERT_TRUE(settings);
    spawn_crash_recovery(shared, std::move(guard));
  }
  // The first command.
  auto g = shared->lock();
  auto jobs = g->get_all_jobs();
  ASSERT_TRUE(jobs) << jobs.error();
  ASSERT_EQ(jobs->size(), static_cast<std::size_t>(kJobs));
  for (const auto& j : *jobs) ASSERT_EQ(j.status, JobStatus::Pending) << j.id;
}

// A run that ends right after setup lets go of the store while the recovery still works on
// it: the recovery keeps the store open until it is done, and its work is kept.
TEST_F(Recovery, OwnerLettingGoFirstLeavesTheRecoveryItsStore) {
  constexpr int kJobs = 300;
  {
    auto db = open();
    for (int i = 0; i < kJobs; ++i) {
      ASSERT_TRUE(db.insert_job(plain_job("enc-" + std::to_string(i), JobStatus::Encoding, "2024-01-01T00:00:00+00:00")));
    }
  }
  std::weak_ptr<Locked<Database>> weak;
  {
    auto shared = std::make_shared<Locked<Database>>(open());
    weak = shared;
    spawn_crash_recovery(shared, shared->lock());
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!weak.expired() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(weak.expired()) << "the recovery never let go of the store";
  // The store's own connection waits while the last one is still closing.
  auto jobs = open().get_all_jobs();
  ASSERT_TRUE(jobs) << jobs.error();
  ASSERT_EQ(jobs->size(), static_cast<std::size_t>(kJobs));
  for (const auto& j : *jobs) ASSERT_EQ(j.status, JobStatus::Pending) << j.id;
}

}  // namespace
}  // namespace quillfern::test
