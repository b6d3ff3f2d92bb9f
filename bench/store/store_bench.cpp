// Figures of the local store on a file of 10,000 jobs: insert and update rates (each statement
// commits on its own, as the store does; a durable update also syncs the log), and the job
// listing against a bare SQLite stepping loop that reads every column of the same query on the
// same file, measured in the same run.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "queue/job.h"
#include "queue/persistence.h"
#include "support/test_support.h"
#include "../bench_report.h"

namespace {

using namespace quillfern;
using Steady = std::chrono::steady_clock;

constexpr int kJobs = 10'000;
constexpr int kRounds = 15;

double seconds_since(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

// The processor time of this thread: on a loaded machine the wall time of a listing is mostly
// the time it waited for a core, on either side.
double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

QueueJob make_job(int i) {
  auto job = QueueJob::create("/media/footage/day " + std::to_string(i / 100) + "/clip_" + std::to_string(i) + ".mov",
                              1'000'000'000ull + static_cast<std::uint64_t>(i), "project-" + std::to_string(i % 7),
                              i % 3 == 0 ? ProcessingMode::DirectUpload : ProcessingMode::Normal, i % 2 == 0,
                              i % 5 == 0 ? JobType::HiRes : JobType::Proxy, std::nullopt, std::nullopt);
  job.created_at += std::chrono::milliseconds(i);
  job.updated_at = job.created_at;
  job.proxy_path = "/cache/QuillfernProxy/cache/clip_" + std::to_string(i) + "_proxy.mp4";
  job.hardware_encoder = HardwareEncoder::None;
  if (i % 2 == 1) {
    job.status = JobStatus::Uploading;
    job.upload_id = "upload-" + std::to_string(i);
    UploadProgress up;
    up.total_bytes = 400'000'000;
    for (std::uint64_t p = 1; p <= 20; ++p) up.completed_parts.push_back(p);
    up.uploaded_bytes = 20 * 10'000'000;
    up.current_part = 21;
    job.upload_progress = up;
    job.progress = 50.0;
  }
  return job;
}

// The same query stepped with the C API on a connection of its own, reading every column by its
// stored kind; prepared anew each time, as the store does.
double bare_listing(sqlite3* db, std::size_t& rows, std::size_t& bytes) {
  const char* sql =
      "SELECT id, source_path, proxy_path, file_size, proxy_file_size, status, progress, error_message, "
      "project_id, upload_id, upload_progress, hardware_encoder, created_at, updated_at, media_id, "
      "processing_mode, process_with_azure, job_type, matched_proxy_id, output_directory, "
      "upload_source_after_proxy FROM jobs ORDER BY created_at DESC";
  const auto start = Steady::now();
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
  rows = 0;
  bytes = 0;
  const int columns = sqlite3_column_count(s);
  while (sqlite3_step(s) == SQLITE_ROW) {
    ++rows;
    for (int c = 0; c < columns; ++c) {
      switch (sqlite3_column_type(s, c)) {
        case SQLITE_INTEGER: bytes += static_cast<std::size_t>(sqlite3_column_int64(s, c) & 1); break;
        case SQLITE_FLOAT: bytes += sqlite3_column_double(s, c) > 0 ? 1 : 0; break;
        case SQLITE_TEXT:
          if (sqlite3_column_text(s, c)) bytes += static_cast<std::size_t>(sqlite3_column_bytes(s, c));
          break;
        default: break;
      }
    }
  }
  sqlite3_finalize(s);
  return seconds_since(start);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  test::TempDir dir;
  const auto file = dir / "quillfern.db";
  auto opened = Database::open_at(file);
  if (!opened) {
    std::fprintf(stderr, "cannot open the store: %s\n", opened.error().c_str());
    return 1;
  }
  Database db = std::move(opened).value();

  std::vector<QueueJob> jobs;
  jobs.reserve(kJobs);
  for (int i = 0; i < kJobs; ++i) jobs.push_back(make_job(i));

  auto start = Steady::now();
  for (const auto& j : jobs) {
    if (auto s = db.insert_job(j); !s) {
      std::fprintf(stderr, "insert failed: %s\n", s.error().c_str());
      return 1;
    }
  }
  const double insert_s = seconds_since(start);

  start = Steady::now();
  for (auto& j : jobs) {
    j.progress += 1.0;
    if (auto s = db.update_job(j); !s) {
      std::fprintf(stderr, "update failed: %s\n", s.error().c_str());
      return 1;
    }
  }
  const double update_s = seconds_since(start);

  // The writes that record a step of the upload service sync the log at their commit.
  constexpr int kDurable = 500;
  start = Steady::now();
  for (int i = 0; i < kDurable; ++i) {
    QueueJob& j = jobs[static_cast<std::size_t>(i)];
    j.progress += 1.0;
    if (auto s = db.update_job_durably(j); !s) {
      std::fprintf(stderr, "durable update failed: %s\n", s.error().c_str());
      return 1;
    }
  }
  const double durable_s = seconds_since(start);

  sqlite3* peer = nullptr;
  sqlite3_open_v2(file.c_str(), &peer, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  std::vector<double> ours, bare, ratios, ours_cpu, bare_cpu;
  std::size_t listed = 0, bare_rows = 0, bare_bytes = 0;
  // Paired rounds, alternating which side goes first, so that the file's pages are as warm for
  // one as for the other.
  for (int round = 0; round < kRounds; ++round) {
    const auto run_ours = [&] {
      const double cpu = thread_seconds();
      start = Steady::now();
      auto all = db.get_all_jobs();
      ours.push_back(seconds_since(start));
      ours_cpu.push_back(thread_seconds() - cpu);
      if (!all) {
        std::fprintf(stderr, "listing failed: %s\n", all.error().c_str());
        std::exit(1);
      }
      listed = all->size();
    };
    const auto run_bare = [&] {
      const double cpu = thread_seconds();
      bare.push_back(bare_listing(peer, bare_rows, bare_bytes));
      bare_cpu.push_back(thread_seconds() - cpu);
    };
    if (round % 2) {
      run_bare();
      run_ours();
    } else {
      run_ours();
      run_bare();
    }
    ratios.push_back(ours.back() / bare.back());
    bench::report_round("get_all_jobs vs bare stepping loop (time)", ratios.back());
  }
  sqlite3_close(peer);
  const double ours_ms = median(ours) * 1000.0;
  const double bare_ms = median(bare) * 1000.0;

  std::printf("store file with %d jobs (half of them with a 20-part upload state)\n", kJobs);
  std::printf("insert_job:   %8.0f rows/s  (%.2f s for %d, one commit each)\n", kJobs / insert_s, insert_s, kJobs);
  std::printf("update_job:   %8.0f rows/s  (%.2f s for %d, one commit each)\n", kJobs / update_s, update_s, kJobs);
  std::printf("update_job_durably: %8.0f rows/s  (%.2f s for %d, one synced commit each)\n", kDurable / durable_s,
              durable_s, kDurable);
  std::printf("get_all_jobs: %8.2f ms  (median of %d, %zu jobs decoded)\n", ours_ms, kRounds, listed);
  std::printf("bare stepping loop: %8.2f ms  (median of %d, %zu rows, every column read)\n", bare_ms, kRounds, bare_rows);
  std::printf("ratio get_all_jobs / bare loop: %.2f, median of the per-round ratios %.2f  (goal <= 1.5)\n",
              ours_ms / bare_ms, median(ratios));
  std::printf("processor time of the thread: get_all_jobs %.2f ms, bare loop %.2f ms (medians), ratio %.2f\n",
              median(ours_cpu) * 1000.0, median(bare_cpu) * 1000.0, median(ours_cpu) / median(bare_cpu));
  bench::report_pair("get_all_jobs vs bare stepping loop (time)", ours_ms, bare_ms, "ms", median(ratios), "ratio <= 1.5");
  return 0;
}
