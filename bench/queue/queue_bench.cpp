// What the queue loop costs while a job runs and 10,000 finished jobs sit in the store.
//
//   bench_queue [--jobs N] [--seconds N]
//
// Fills a store in a temporary folder with finished jobs and one pending job, starts the queue
// loop with its real 500 ms pace and a worker that holds the pending job for the whole run, and
// measures this process's CPU time per pass and per second of running. The peer is one bare
// Database::get_all_jobs in the same run (its CPU time, median of several calls). Prints both,
// their ratio (goal: a pass costs at most one table read) and the loop's share of one core
// (goal: below 1%).
#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../bench_report.h"
#include "host/event_sink.h"
#include "pipeline/manager.h"
#include "queue/persistence.h"
#include "support/test_support.h"

namespace {

using namespace quillfern;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_queue: %s\n", why.c_str());
  std::exit(1);
}

double cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class NoEvents : public host::EventSink {
 public:
  void emit(std::string_view, std::string) override {}
};

// The real pace, counting the passes.
class CountingClock : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds d) override {
    std::this_thread::sleep_for(d);
    std::lock_guard lock(mutex_);
    ++passes_;
  }
  std::uint64_t passes() const {
    std::lock_guard lock(mutex_);
    return passes_;
  }

 private:
  mutable std::mutex mutex_;
  std::uint64_t passes_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int jobs = 10000, seconds = 20;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--jobs" && i + 1 < argc) jobs = std::atoi(argv[++i]);
    else if (a == "--seconds" && i + 1 < argc) seconds = std::atoi(argv[++i]);
    else die("usage: bench_queue [--jobs N] [--seconds N]");
  }
  if (jobs < 1 || seconds < 2) die("at least one job and two seconds");

  test::TempDir dir;
  auto opened = Database::open_at(dir.path() / "quillfern.db");
  if (!opened) die(opened.error());
  auto db = std::make_shared<Locked<Database>>(std::move(opened).value());
  {
    auto store = db->lock();
    sqlite3_exec(store->connection(), "BEGIN", nullptr, nullptr, nullptr);
    const JobStatus finished[] = {JobStatus::Complete, JobStatus::Failed, JobStatus::Cancelled, JobStatus::Processed};
    for (int i = 0; i < jobs; ++i) {
      QueueJob j = QueueJob::create(dir.path() / ("clip" + std::to_string(i) + ".mov"), 1000000 + i, "proj-1",
                                    ProcessingMode::Normal, false, JobType::Proxy, std::nullopt, std::nullopt);
      j.status = finished[i % 4];
      j.proxy_path = dir.path() / ("clip" + std::to_string(i) + "_proxy.mp4");
      j.media_id = "media-" + std::to_string(i);
      if (!store->insert_job(j).ok()) die("insert failed");
    }
    sqlite3_exec(store->connection(), "COMMIT", nullptr, nullptr, nullptr);
  }
  QueueJob running = QueueJob::create(dir.path() / "running.mov", 1, "proj-1", ProcessingMode::Normal, false,
                                      JobType::Proxy, std::nullopt, std::nullopt);
  if (!db->lock()->insert_job(running).ok()) die("insert failed");

  // The peer: one bare table read, median CPU time of several.
  std::vector<double> reads;
  for (int i = 0; i < 7; ++i) {
    const double t = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    auto all = db->lock()->get_all_jobs();
    if (!all || all->size() != static_cast<std::size_t>(jobs) + 1) die("unexpected listing");
    reads.push_back(cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - t);
  }
  std::sort(reads.begin(), reads.end());
  const double read_cpu = reads[reads.size() / 2];

  AppSettings s = AppSettings::defaults();
  auto settings = std::make_shared<Locked<AppSettings>>(s);
  QueueManager manager(std::make_shared<NoEvents>(), db, settings);
  CountingClock clock;
  manager.clock = &clock;
  std::mutex m;
  std::condition_variable cv;
  bool started = false, release = false;
  manager.run_job = [&](QueueJob, PauseSignal) {
    std::unique_lock lock(m);
    started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  manager.start_loop();
  {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return started; })) die("the job was not picked");
  }
  // Measure whole passes only: from one pass boundary to another.
  const std::uint64_t p0 = clock.passes();
  while (clock.passes() == p0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::uint64_t first = clock.passes();
  const double cpu0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  const auto wall0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const std::uint64_t last = clock.passes();
  const double cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  // The job is stored done before its worker ends, as a real worker's last status write is.
  running.status = JobStatus::Complete;
  if (!db->lock()->update_job(running).ok()) die("update failed");
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  while (manager.is_running->load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  const double passes = static_cast<double>(last - first);
  if (passes < 1) die("no pass finished");
  const double per_pass = cpu / passes;
  std::printf("store: %d finished jobs and 1 running; %.0f passes in %.1f s\n", jobs, passes, wall);
  std::printf("one bare get_all_jobs: %.2f ms CPU\n", read_cpu * 1e3);
  std::printf("one queue pass:        %.2f ms CPU\n", per_pass * 1e3);
  std::printf("ratio pass / table read: %.3f (goal <= 1.0 plus the pass's own small work)\n", per_pass / read_cpu);
  std::printf("CPU while running: %.3f%% of one core (goal < 1%%)\n", 100.0 * cpu / wall);
  bench::report_pair("queue pass vs one bare get_all_jobs (CPU)", per_pass * 1e3, read_cpu * 1e3, "ms",
                     per_pass / read_cpu, "ratio <= 1.0");
  bench::report_alone("queue loop CPU while a job runs", 100.0 * cpu / wall, "% of one core", "ours < 1");
  return 0;
}
