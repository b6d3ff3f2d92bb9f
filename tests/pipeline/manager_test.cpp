/*
 * Tests how queued jobs are chosen and how the queue manager's loop hands them to workers, starts,
 * pauses and ends. The choice is checked as a plain function over tables of jobs. The loop runs
 * for real against the fixture's store, but with a clock that cuts its sleeps short and a worker
 * body that blocks until the test lets it go. A test therefore steps the loop by waiting for a
 * started job, releasing it and waiting for its finish, or by letting passes go by to show that
 * nothing happened. Each loop test must end with its workers released and the loop stopped,
 * because both use objects the fixture owns.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/log.h"
#include "pipeline/manager.h"
#include "pipeline_fixture.h"

namespace quillfern {
namespace {

// Builds a job in memory only, with no store row or file behind it; the id doubles as the file
// name, so "p" gets /media/p.mov.
QueueJob job_of(const std::string& id, JobStatus status, JobType type = JobType::Proxy,
                ProcessingMode mode = ProcessingMode::Normal) {
  QueueJob j;
  j.id = id;
  j.source_path = "/media/" + id + ".mov";
  j.status = status;
  j.job_type = type;
  j.processing_mode = mode;
  return j;
}

// One row of the table: the jobs, the ids that already have a worker, and the id expected, or
// nullopt when nothing may start. A null gate_line means the choice was made before hi-res jobs
// were considered, and then no log line may mention hi-res at all.
struct PickCase {
  const char* what;
  std::vector<QueueJob> jobs;  // newest first, as the store lists them
  std::set<std::string> running;
  std::optional<std::string> picked;
  const char* gate_line;  // the hi-res gate's line, when the pass reaches it
};

TEST(PickNextJob, OrderOfPreference) {
  using S = JobStatus;
  using T = JobType;
  using M = ProcessingMode;
  // The gate counts proxy uploads by their stored status, even when a worker has them. With h a
  // pending hi-res job and p a pending direct upload in the running set, p cannot be picked again
  // but still counts, so the line says 1 pending and 0 active and h waits. Make p process-only and
  // it uploads nothing, so it drops out of the count and h is picked.
  const std::vector<PickCase> cases = {
      {"encoding without a worker beats a newer pending job",
       {job_of("p", S::Pending), job_of("e", S::Encoding)}, {}, "e", nullptr},
      {"encoding with a worker is skipped, uploading without one is next",
       {job_of("p", S::Pending), job_of("u", S::Uploading), job_of("e", S::Encoding)}, {"e"}, "u", nullptr},
      {"the newest pending proxy job first",
       {job_of("new", S::Pending), job_of("old", S::Pending)}, {}, "new", nullptr},
      {"a running pending job is skipped",
       {job_of("new", S::Pending), job_of("old", S::Pending)}, {"new"}, "old", nullptr},
      {"pending proxy jobs come before hi-res jobs",
       {job_of("h", S::Pending, T::HiRes), job_of("p", S::Pending)}, {}, "p", nullptr},
      {"hi-res waits for a pending proxy upload that has a worker",
       {job_of("h", S::Pending, T::HiRes), job_of("p", S::Pending, T::Proxy, M::DirectUpload)}, {"p"}, std::nullopt,
       "Waiting for 1 pending and 0 active proxy uploads before processing hi-res"},
      {"hi-res waits for a running proxy upload",
       {job_of("h", S::Pending, T::HiRes), job_of("u", S::Uploading)}, {"u"}, std::nullopt,
       "Waiting for 0 pending and 1 active proxy uploads before processing hi-res"},
      {"a running process-only proxy job does not hold hi-res back",
       {job_of("h", S::Pending, T::HiRes), job_of("p", S::Pending, T::Proxy, M::ProcessOnly)}, {"p"}, "h",
       "No proxy uploads pending or active, processing hi-res jobs"},
      {"the newest free hi-res job",
       {job_of("h2", S::Pending, T::HiRes), job_of("h1", S::Pending, T::HiRes)}, {"h2"}, "h1",
       "No proxy uploads pending or active, processing hi-res jobs"},
      {"finished and paused jobs are never picked",
       {job_of("a", S::Paused), job_of("b", S::Complete), job_of("c", S::Failed), job_of("d", S::Cancelled),
        job_of("e", S::Processed), job_of("f", S::Paused, T::HiRes)},
       {}, std::nullopt, "No proxy uploads pending or active, processing hi-res jobs"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each row, so that a line logged by an earlier row can neither satisfy
    // nor spoil this one's check.
    log::Capture capture;
    auto picked = pick_next_job(c.jobs, c.running);
    EXPECT_EQ(picked ? std::optional<std::string>(picked->id) : std::nullopt, c.picked) << c.what;
    if (c.gate_line) EXPECT_TRUE(capture.has(log::Level::Info, c.gate_line)) << c.what;
    else EXPECT_FALSE(capture.contains("hi-res")) << c.what;
  }
}

// The returned ids tell the caller which jobs were signalled; the signals are shared pointers, so
// a worker holding a copy sees the change too.
TEST(SignalJobPause, SetsEverySignalAndLogsEachJob) {
  RunningJobs map{{"a", std::make_shared<Signal>(false)}, {"b", std::make_shared<Signal>(false)}};
  log::Capture capture;
  EXPECT_EQ(signal_job_pause(map), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(map["a"]->get() && map["b"]->get());
  EXPECT_TRUE(capture.has(log::Level::Info, "Signaling job b to pause"));
}

// Counts the loop's sleeps (one per pass that does not stop it) and keeps the passes short.
class PassClock : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  // Ignores the length asked for and sleeps 2 ms. The pass is counted after the sleep, so a higher
  // count means that the loop has come through that sleep and goes on.
  void sleep_for(std::chrono::milliseconds) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    {
      std::lock_guard lock(mutex_);
      ++passes_;
    }
    cv_.notify_all();
  }
  std::uint64_t passes() const {
    std::lock_guard lock(mutex_);
    return passes_;
  }
  // Waits until n more passes than `from` have slept.
  bool wait_passes(std::uint64_t from, std::uint64_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return passes_ >= from + n; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t passes_ = 0;
};

// A worker body that records the jobs it got and holds each until the test releases it; then it
// stores the job as complete, as a real worker ends with a status write.
class HeldRunner {
 public:
  explicit HeldRunner(std::function<void(const std::string&)> finish) : finish_(std::move(finish)) {}
  JobRunner runner() {
    // The wait has no deadline, so each job must be released or its worker thread never ends. The
    // lambda keeps a bare pointer to this object, which must outlive the workers.
    return [this](QueueJob job, PauseSignal) {
      std::unique_lock lock(mutex_);
      started_.push_back(job.id);
      ++running_;
      max_running_ = std::max(max_running_, running_);
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_.count(job.id) || release_all_; });
      // The finish callback takes the store lock, so it runs without this mutex; the test can go
      // on calling started() or release() meanwhile.
      lock.unlock();
      finish_(job.id);
      lock.lock();
      --running_;
      // Recorded only after the callback has returned, so once wait_finished(n) succeeds those n
      // jobs already have their final status in the store.
      finished_.push_back(job.id);
      cv_.notify_all();
    };
  }
  // The id is remembered, so releasing a job before its worker reaches the wait works as well. All
  // waiters are woken because workers and the test share one condition variable.
  void release(const std::string& id) {
    std::lock_guard lock(mutex_);
    released_.insert(id);
    cv_.notify_all();
  }
  void release_all() {
    std::lock_guard lock(mutex_);
    release_all_ = true;
    cv_.notify_all();
  }
  bool wait_started(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return started_.size() >= n; });
  }
  bool wait_finished(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return finished_.size() >= n; });
  }
  std::vector<std::string> started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }
  int max_running() const {
    std::lock_guard lock(mutex_);
    return max_running_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> started_, finished_;
  std::set<std::string> released_;
  std::function<void(const std::string&)> finish_;
  bool release_all_ = false;
  int running_ = 0, max_running_ = 0;
};

class Loop : public test::PipelineFixture {
 protected:
  void SetUp() override {
    PipelineFixture::SetUp();
    // The base set-up comes first, since it creates the sink, store and settings passed here. The
    // clock and worker body must be in place before start_loop.
    manager_ = std::make_unique<QueueManager>(sink_, db_, settings_);
    manager_->clock = &clock_;
    manager_->run_job = held_.runner();
  }
  void TearDown() override {
    // Workers are let go first, since the loop does not end while one is active; only then may the
    // base class remove the folder that holds the store.
    held_.release_all();
    wait_stopped();
    PipelineFixture::TearDown();
  }

  // A larger age means an older job, which comes later in the store's newest-first list. The media
  // file is never created, because the held worker does not open it.
  QueueJob add(const std::string& name, int age_seconds, JobStatus status = JobStatus::Pending,
               JobType type = JobType::Proxy) {
    QueueJob j = QueueJob::create(media_dir() / name, 1, "proj-1", ProcessingMode::Normal, false, type,
                                  std::nullopt, std::nullopt);
    j.created_at -= std::chrono::seconds(age_seconds);
    j.status = status;
    EXPECT_TRUE(db_->lock()->insert_job(j).ok());
    return j;
  }
  // Waits until the loop task has logged its end (and the flag is down).
  bool wait_stopped() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      // The flag alone cannot tell a loop that has ended from one that never ran, so the logged
      // stops are counted too. With expected_stops_ still 0 the flag decides alone, which suits
      // TearDown after a test that started no loop.
      if (!manager_->is_running->load() && stopped_lines() >= expected_stops_) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  int stopped_lines() const {
    int n = 0;
    for (const auto& r : capture_.records())
      if (r.message == "Queue manager stopped") ++n;
    return n;
  }

  void complete(const std::string& id) {
    // One lock covers both the read and the write, so no other store user can change the row in
    // between.
    auto store = db_->lock();
    auto row = store->get_job(id);
    ASSERT_TRUE(row.ok() && row->has_value());
    (*row)->status = JobStatus::Complete;
    ASSERT_TRUE(store->update_job(**row).ok());
  }

  log::Capture capture_;
  PassClock clock_;
  HeldRunner held_{[this](const std::string& id) { complete(id); }};
  // Declared after the clock and the runner, so it is destroyed before them; it holds a plain
  // pointer to the clock.
  std::unique_ptr<QueueManager> manager_;
  int expected_stops_ = 0;
};

TEST_F(Loop, StopsByItselfWhenThereIsNothingToDo) {
  expected_stops_ = 1;
  manager_->start_loop();
  ASSERT_TRUE(wait_stopped());
  for (const char* line : {"Queue manager started", "Queue manager loop started",
                           "Queue empty and no active workers - stopping queue manager loop", "Queue manager stopped"})
    EXPECT_TRUE(capture_.has(log::Level::Info, line)) << line;
  EXPECT_FALSE(manager_->is_running->load());
}

TEST_F(Loop, PicksInStoreOrderOneWorkerAtATimeAndCleansUp) {
  settings_->lock()->max_concurrent_jobs = 1;
  QueueJob old_job = add("old.mov", 20);
  QueueJob new_job = add("new.mov", 10);
  QueueJob hires = add("src.mov", 30, JobStatus::Pending, JobType::HiRes);
  add("done.mov", 5, JobStatus::Complete);
  expected_stops_ = 1;
  manager_->start_loop();
  for (std::size_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(held_.wait_started(n));
    // With a limit of 1 the last started job is the one being held. The ages 10, 20 and 30 give
    // new, old, then the hi-res job; done.mov is newest of all at 5 but already complete.
    held_.release(held_.started().back());
    ASSERT_TRUE(held_.wait_finished(n));
  }
  ASSERT_TRUE(wait_stopped());
  EXPECT_EQ(held_.started(), (std::vector<std::string>{new_job.id, old_job.id, hires.id}));
  EXPECT_EQ(*manager_->active_workers->lock(), 0u);
  EXPECT_TRUE(manager_->running_jobs->lock()->empty());
  EXPECT_TRUE(capture_.has(log::Level::Info, "Job " + hires.id + " process_job completed, cleaning up"));
}

TEST_F(Loop, NeverRunsMoreWorkersThanTheLimit) {
  settings_->lock()->max_concurrent_jobs = 2;
  add("a.mov", 3);
  add("b.mov", 2);
  QueueJob c = add("c.mov", 1);
  manager_->start_loop();
  ASSERT_TRUE(held_.wait_started(2));
  // Several full passes with both workers busy start nobody else.
  ASSERT_TRUE(clock_.wait_passes(clock_.passes(), 5));
  EXPECT_EQ(held_.started().size(), 2u);
  // A lower limit holds the third back even after one worker is done...
  settings_->lock()->max_concurrent_jobs = 1;
  held_.release(held_.started()[0]);
  ASSERT_TRUE(held_.wait_finished(1));
  ASSERT_TRUE(clock_.wait_passes(clock_.passes(), 5));
  EXPECT_EQ(held_.started().size(), 2u);
  // ... and the limit 0 stops all picking without ending the loop.
  settings_->lock()->max_concurrent_jobs = 0;
  held_.release(held_.started()[1]);
  ASSERT_TRUE(held_.wait_finished(2));
  ASSERT_TRUE(clock_.wait_passes(clock_.passes(), 5));
  EXPECT_EQ(held_.started().size(), 2u);
  // A pending job keeps the loop alive even when the limit forbids starting it; raising the limit
  // is then enough, with no new start_loop.
  EXPECT_TRUE(manager_->is_running->load());
  settings_->lock()->max_concurrent_jobs = 2;
  ASSERT_TRUE(held_.wait_started(3));
  EXPECT_EQ(held_.max_running(), 2);
  held_.release_all();
  expected_stops_ = 1;
  ASSERT_TRUE(wait_stopped());
  (void)c;
}

TEST_F(Loop, PausedLoopNeitherPicksNorStops) {
  // Set before the start, so that no pass can pick the job first.
  manager_->is_paused->store(true);
  QueueJob j = add("a.mov", 1);
  manager_->start_loop();
  ASSERT_TRUE(clock_.wait_passes(clock_.passes(), 5));
  EXPECT_TRUE(held_.started().empty());
  EXPECT_TRUE(manager_->is_running->load());
  manager_->is_paused->store(false);
  ASSERT_TRUE(held_.wait_started(1));
  EXPECT_EQ(held_.started()[0], j.id);
  held_.release(j.id);
  expected_stops_ = 1;
  ASSERT_TRUE(wait_stopped());
}

TEST_F(Loop, SecondStartWhileRunningStartsNoSecondLoop) {
  QueueJob j = add("a.mov", 1);
  manager_->start_loop();
  // The held worker keeps the loop from stopping, so the second start is sure to meet a running
  // one.
  ASSERT_TRUE(held_.wait_started(1));
  manager_->start_loop();
  EXPECT_TRUE(capture_.has(log::Level::Info,
                           "Queue manager already running, will pick up jobs on next loop iteration"));
  held_.release(j.id);
  expected_stops_ = 1;
  ASSERT_TRUE(wait_stopped());
  int loops = 0;
  for (const auto& r : capture_.records())
    if (r.message == "Queue manager loop started") ++loops;
  EXPECT_EQ(loops, 1);
}

TEST_F(Loop, StartDuringTheStopDecisionIsNotLost) {
  // The start arrives after the loop found nothing to do and before it lowers its flag: it sees
  // the loop still running and leaves the new job to it.
  std::optional<QueueJob> late;
  manager_->before_stop = [&] {
    // The hook runs again at the next stop decision; without this check it would add a job each
    // time and the loop would never end.
    if (late) return;
    late = add("late.mov", 1);
    manager_->start_loop();
  };
  manager_->start_loop();
  ASSERT_TRUE(held_.wait_started(1));
  EXPECT_EQ(held_.started()[0], late->id);
  EXPECT_TRUE(manager_->is_running->load());
  held_.release(late->id);
  expected_stops_ = 1;
  ASSERT_TRUE(wait_stopped());
}

}  // namespace
}  // namespace quillfern
