// The download queue: at most three downloads at once. A pass (process_download_queue) starts
// pending downloads in the free places; each download runs as a task of its own that stores its
// end, frees its place and asks the page for the next pass ("download:check-queue").
//
// Locks: every caller of the methods below holds AppState's lock of the manager for the whole
// call. Inside, the store and the two maps are taken one at a time, except that pause_download
// holds the read lock of pause_signals while it takes the store. The tasks never take the
// manager's lock: only the settings, the store and the maps, one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/task.h"
#include "download/downloader.h"
#include "download/job.h"
#include "host/event_sink.h"
#include "queue/persistence.h"
#include "settings.h"

namespace quillfern {

inline constexpr std::size_t MAX_CONCURRENT_DOWNLOADS = 3;
inline constexpr std::int64_t PROGRESS_EMIT_INTERVAL_MS = 100;

// A map behind a read/write lock.
template <class T>
struct SharedLocked {
  std::shared_mutex mutex;
  T value;
};

// Each start of a download gets a run id, so that a task that is still finishing never removes
// the entries of a newer run of the same job.
struct PauseEntry {
  std::uint64_t run_id = 0;
  PauseSignal signal;
};
struct ActiveDownload {
  std::uint64_t run_id = 0;
  DownloadJob job;  // as the pass started it
};
using PauseSignals = SharedLocked<std::map<std::string, PauseEntry>>;
using ActiveDownloads = SharedLocked<std::map<std::string, ActiveDownload>>;

class DownloadManager {
 public:
  // Both maps empty, the limit 3. Starts nothing.
  DownloadManager(std::shared_ptr<host::EventSink> app_handle, std::shared_ptr<Locked<Database>> db,
                  std::shared_ptr<Locked<AppSettings>> settings);

  // One queue pass: the newest pending jobs fill the free places. Never fails (failures are
  // logged).
  void process_download_queue();

  // New pending jobs, one per item whose name can be used inside the destination folder; a
  // failed store write or an unusable name is logged and the item left out.
  std::vector<DownloadJob> queue_downloads(const std::vector<QueueDownloadItem>& items, const std::string& project_id,
                                           const std::filesystem::path& destination, const std::string& download_type);
  std::vector<DownloadJob> queue_shared_downloads(const std::vector<QueueSharedDownloadItem>& items,
                                                  const std::string& share_token,
                                                  const std::filesystem::path& destination,
                                                  const std::string& download_type);
  Result<std::vector<DownloadJob>> get_download_jobs();

  // The control commands. Errors: "Job not found", "Job is not paused", "Job is not failed".
  Status pause_download(const std::string& job_id);
  Status resume_download(const std::string& job_id);
  Status retry_download(const std::string& job_id);
  Status cancel_download(const std::string& job_id);

  // Delete the rows of that status; the error is the store's text.
  Status clear_completed_downloads();
  Status clear_pending_downloads();

  std::shared_ptr<host::EventSink> app_handle;
  std::shared_ptr<Locked<Database>> db;
  std::shared_ptr<Locked<AppSettings>> settings;
  std::shared_ptr<PauseSignals> pause_signals = std::make_shared<PauseSignals>();
  std::shared_ptr<ActiveDownloads> active_downloads = std::make_shared<ActiveDownloads>();
  std::size_t max_concurrent_downloads = MAX_CONCURRENT_DOWNLOADS;
  // The limits each download task's transfer runs with.
  DownloaderOptions downloader_options;

 private:
  // Releases what cleared rows' downloads left, in a task of its own.
  void release_cleared();
  // Releases what ended downloads left in a folder the queue has just touched.
  void release_left_in(const std::filesystem::path& folder);
  std::uint64_t next_run_id_ = 0;
};

}  // namespace quillfern
