// The task of one started download: a fresh download URL, the transfer into the partial file
// with throttled progress events, the stored end status, the freed place and the request for
// the next pass.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/task.h"
#include "download/downloader.h"
#include "download/job.h"
#include "download/manager.h"
#include "host/event_sink.h"

namespace quillfern {

// What a pass hands to a download task.
struct DownloadTaskContext {
  std::shared_ptr<host::EventSink> app;
  std::shared_ptr<Locked<Database>> db;
  std::shared_ptr<Locked<AppSettings>> settings;
  std::shared_ptr<ActiveDownloads> active_downloads;
  std::shared_ptr<PauseSignals> pause_signals;
  DownloadJob job;  // as the pass changed it (downloading)
  std::uint64_t run_id = 0;
  PauseSignal pause;
  DownloaderOptions options;
  // Set by the run: it had the partial file its record describes open as the download's own.
  bool part_opened_here = false;
};

// Runs to the stored end; every failure, thrown ones included, ends the job as failed.
void download_task(DownloadTaskContext ctx);

// The progress reporter of one run: "download:progress" at most every 100 ms while the
// fraction is below 1, on every call once it reaches 1. Any thread.
class ProgressEmitter {
 public:
  ProgressEmitter(std::shared_ptr<host::EventSink> app, std::string job_id, Clock& clock = system_clock());
  void operator()(std::uint64_t bytes, std::uint64_t total);
  // The check of the `kept` bytes a resume keeps has read `checked` of them: the same event,
  // with the kept count as the bytes so far and the check's figures beside it; the first and
  // the last of a check are always sent.
  void checking(std::uint64_t checked, std::uint64_t kept, std::uint64_t total);

 private:
  std::shared_ptr<host::EventSink> app_;
  std::string job_id_;
  Clock& clock_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace quillfern
