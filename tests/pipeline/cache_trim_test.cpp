// The cache trim: which proxies may go and in which order, and a limit crossed as a job ends in
// the queue. Sizes come from sparse files, so gigabytes cost no disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "pipeline/cache_trim.h"
#include "pipeline/manager.h"
#include "pipeline/pipeline_fixture.h"
#include "support/test_support.h"

namespace quillfern {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kMiB = 1ull << 20;

// A file of this apparent size, last written `age` ago.
fs::path cached(const fs::path& folder, const std::string& name, std::uint64_t size, std::chrono::hours age) {
  fs::create_directories(folder);
  const fs::path p = folder / name;
  std::ofstream(p).put('x');
  fs::resize_file(p, size);
  fs::last_write_time(p, fs::file_time_type::clock::now() - age);
  return p;
}

QueueJob job_in(JobStatus status, const std::string& source) {
  QueueJob j = QueueJob::create("/media/" + source, 1, "proj-1", ProcessingMode::Normal, false, JobType::Proxy,
                                std::nullopt, std::nullopt);
  j.status = status;
  return j;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The record the encoder makes of its output.
CacheFile made(const fs::path& p) {
  auto r = describe_cache_file(p);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : CacheFile{p, std::nullopt, std::nullopt};
}

TEST(CacheTrim, WhichProxiesMayGo) {
  struct Case {
    const char* what;
    JobStatus status;
    bool row_names_it;  // the row's proxy_path names the file (else only the id in the name ties them)
    bool may_go;
  };
  const Case cases[] = {
      {"pending, encoded before", JobStatus::Pending, true, false},
      {"pending, being picked", JobStatus::Pending, false, false},
      {"encoding, output not stored yet", JobStatus::Encoding, false, false},
      {"uploading", JobStatus::Uploading, true, false},
      {"paused", JobStatus::Paused, true, false},
      {"processed, may be uploaded later", JobStatus::Processed, true, false},
      {"failed, may be retried", JobStatus::Failed, true, false},
      {"complete", JobStatus::Complete, true, true},
      {"cancelled", JobStatus::Cancelled, true, true},
      {"complete, encoder's name", JobStatus::Complete, false, true},
  };
  test::TempDir home;
  const fs::path cache = home / "cache";
  std::vector<QueueJob> jobs;
  std::vector<CacheFile> records;
  std::vector<std::string> kept;
  int n = 0;
  for (const Case& c : cases) {
    QueueJob j = job_in(c.status, "clip" + std::to_string(n++) + ".mov");
    const std::string stem = fs::path(j.file_name()).stem().string();
    const std::string name = stem + "_" + j.id.substr(0, 8) + "_proxy.mp4";
    const fs::path p = cached(cache, name, kMiB, std::chrono::hours(n));
    records.push_back(made(p));
    if (c.row_names_it) j.proxy_path = p;
    jobs.push_back(j);
    if (!c.may_go) kept.push_back(name);
  }
  // A proxy of a job that was cleared, and one that a complete job and a failed one both name.
  records.push_back(made(cached(cache, "removed_0badf00d_proxy.mp4", kMiB, std::chrono::hours(50))));
  QueueJob done = job_in(JobStatus::Complete, "shared.mov");
  QueueJob failed = job_in(JobStatus::Failed, "shared.mov");
  done.proxy_path = failed.proxy_path = cached(cache, "shared_1234abcd_proxy.mp4", kMiB, std::chrono::hours(60));
  records.push_back(made(*done.proxy_path));
  jobs.push_back(done);
  jobs.push_back(failed);
  kept.push_back("shared_1234abcd_proxy.mp4");
  // Files in the encoder's form that it has no record of, no job naming them: kept copies of
  // sources whose stems end like the encoder's names (a hex word, a date), a file of the user's
  // from before any job, and an old proxy of an earlier version.
  for (const char* unrecorded : {"C0001_1a2b3c4d_proxy.mp4", "interview_20240315_proxy.mp4", "C0002_deadbeef_proxy.mp4",
                                 "trip-01_proxy.mp4", "trip-01_proxy (2).mp4", "old_0123abcd_proxy.mp4"}) {
    cached(cache, unrecorded, kMiB, std::chrono::hours(90));
    kept.push_back(unrecorded);
  }
  // Recorded names that no longer hold what the encoder made there: another file of the same size,
  // one of another size; and an encode that never finished (no size recorded).
  const fs::path swapped = cached(cache, "swap_5a5a5a5a_proxy.mp4", kMiB, std::chrono::hours(95));
  records.push_back(made(swapped));
  { std::fstream(swapped, std::ios::in | std::ios::out | std::ios::binary).put('y'); }
  fs::last_write_time(swapped, fs::file_time_type::clock::now() - std::chrono::hours(95));
  const fs::path grown = cached(cache, "grow_6b6b6b6b_proxy.mp4", kMiB, std::chrono::hours(95));
  records.push_back(made(grown));
  fs::resize_file(grown, 2 * kMiB);
  const fs::path cut = cached(cache, "cut_7c7c7c7c_proxy.mp4", kMiB, std::chrono::hours(95));
  records.push_back({cut, std::nullopt, std::nullopt});
  for (const fs::path& p : {swapped, grown, cut}) kept.push_back(p.filename().string());
  // Files that are no proxies, however old: the folder may hold other things.
  cached(cache, "notes.txt", kMiB, std::chrono::hours(70));
  kept.push_back("notes.txt");
  // A job's own source inside the cache folder, recorded as the encoder's once.
  QueueJob own_source = job_in(JobStatus::Complete, "x");
  own_source.source_path = cached(cache, "mine_9d9d9d9d_proxy.mp4", kMiB, std::chrono::hours(80));
  records.push_back(made(own_source.source_path));
  jobs.push_back(own_source);
  kept.push_back("mine_9d9d9d9d_proxy.mp4");
  fs::create_directories(cache / "sub_proxy.mp4");  // a folder is no file to remove
  kept.push_back("sub_proxy.mp4");
  std::sort(kept.begin(), kept.end());

  log::Capture logs;
  const TrimResult trimmed = trim_cache_folder(cache, 0, jobs, records);
  EXPECT_EQ(names_in(cache), kept);
  EXPECT_EQ(trimmed.removed.size(), 4u);
  for (const fs::path& p : trimmed.removed) {
    EXPECT_TRUE(logs.has(log::Level::Info, "Removed cached proxy " + p.string() +
                                               " (1.00 MB): the cache is over its limit of 0 bytes"))
        << p;
  }
  // The removed files' records go, and so do those of the files that are someone else's now.
  std::vector<fs::path> forgotten = trimmed.removed;
  forgotten.push_back(swapped);
  forgotten.push_back(grown);
  std::sort(forgotten.begin(), forgotten.end());
  std::vector<fs::path> got = trimmed.forgotten;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, forgotten);
}

TEST(CacheTrim, OldestFirstUntilNotOverTheLimit) {
  test::TempDir home;
  const fs::path cache = home / "cache";
  const std::vector<CacheFile> records = {made(cached(cache, "c_0000000c_proxy.mp4", 3 * kMiB, std::chrono::hours(1))),
                                          made(cached(cache, "a_0000000a_proxy.mp4", 3 * kMiB, std::chrono::hours(3))),
                                          made(cached(cache, "b_0000000b_proxy.mp4", 3 * kMiB, std::chrono::hours(2)))};
  cached(cache, "notes.txt", 1 * kMiB, std::chrono::hours(9));
  // 10 MiB: at the limit nothing goes.
  EXPECT_TRUE(trim_cache_folder(cache, 10 * kMiB, {}, records).removed.empty());
  EXPECT_EQ(names_in(cache).size(), 4u);
  // Two proxies must go for 4 MiB; the newest stays.
  auto removed = trim_cache_folder(cache, 4 * kMiB, {}, records).removed;
  EXPECT_EQ(removed, (std::vector<fs::path>{cache / "a_0000000a_proxy.mp4", cache / "b_0000000b_proxy.mp4"}));
  EXPECT_EQ(names_in(cache), (std::vector<std::string>{"c_0000000c_proxy.mp4", "notes.txt"}));
  // A missing folder holds nothing.
  EXPECT_TRUE(trim_cache_folder(home / "none", 0, {}, records).removed.empty());
}

TEST(CacheTrim, LimitInGigabytes) {
  EXPECT_EQ(cache_limit_bytes(0), 0u);
  EXPECT_EQ(cache_limit_bytes(50), 50ull << 30);
  EXPECT_EQ(cache_limit_bytes(~0ull), ~0ull);
}

// A job that ends puts the cache over its limit: the oldest proxy that no job needs goes, an
// older one that a failed job needs stays, and so does the new one.
class CacheTrimInQueue : public test::PipelineFixture {};

TEST_F(CacheTrimInQueue, LimitCrossedByACompletedJob) {
  const fs::path cache = home() / "cache";
  settings_->lock()->cache_max_size_gb = 1;
  QueueJob failed = job_in(JobStatus::Failed, "failed.mov");
  failed.proxy_path = cached(cache, "failed_proxy.mp4", 400 * kMiB, std::chrono::hours(4));
  ASSERT_TRUE(db_->lock()->insert_job(failed));
  const fs::path orphan = cached(cache, "removed_0badf00d_proxy.mp4", 400 * kMiB, std::chrono::hours(3));
  ASSERT_TRUE(db_->lock()->record_cache_file(made(orphan)));
  QueueJob job = stored_job(clip("new.mov"));

  std::mutex m;
  std::condition_variable cv;
  bool stopped = false;
  log::Capture logs([&](const log::Record& r) {
    if (r.message != "Queue manager stopped") return;
    std::lock_guard lock(m);
    stopped = true;
    cv.notify_all();
  });
  FakeClock clock;
  QueueManager manager(sink_, db_, settings_);
  manager.clock = &clock;
  // The worker encodes (a sparse file in the encoder's name) and stores the job complete. Under
  // the limit before it: 800 MiB.
  fs::path made;
  manager.run_job = [&](QueueJob j, PauseSignal) {
    EXPECT_EQ(names_in(cache), (std::vector<std::string>{"failed_proxy.mp4", "removed_0badf00d_proxy.mp4"}));
    made = cached(cache, "new_" + j.id.substr(0, 8) + "_proxy.mp4", 400 * kMiB, std::chrono::hours(0));
    j.proxy_path = made;
    j.status = JobStatus::Complete;
    ASSERT_TRUE(db_->lock()->update_job(j));
  };
  manager.start_loop();
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return stopped; }));
  }
  EXPECT_EQ(names_in(cache), (std::vector<std::string>{"failed_proxy.mp4", made.filename().string()}));
  EXPECT_TRUE(logs.has(log::Level::Info, "Removed cached proxy " + orphan.string() +
                                             " (400.00 MB): the cache is over its limit of 1.00 GB",
                       "quillfern_proxy_client_lib::queue::manager"));
  EXPECT_EQ(stored(job.id).status, JobStatus::Complete);
  auto record = db_->lock()->get_cache_file(orphan);
  ASSERT_TRUE(record) << record.error();
  EXPECT_FALSE(*record) << "the removed file's record stayed";
}

}  // namespace
}  // namespace quillfern
