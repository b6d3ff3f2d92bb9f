// The download queue: at most three downloads at once. A pass (process_download_queue) starts
// pending downloads in the free places; the tasks free their place when they end.
#pragma once

#include <cstddef>
#include <memory>

#include "base/task.h"
#include "host/event_sink.h"
#include "queue/persistence.h"
#include "settings.h"

namespace quillfern {

inline constexpr std::size_t MAX_CONCURRENT_DOWNLOADS = 3;

class DownloadManager {
 public:
  // DownloadManager::new: both maps empty, the limit 3. Starts nothing.
  DownloadManager(std::shared_ptr<host::EventSink> app_handle, std::shared_ptr<Locked<Database>> db,
                  std::shared_ptr<Locked<AppSettings>> settings);

  // One queue pass; the caller holds AppState's lock of the manager. Never fails.
  void process_download_queue();

  std::shared_ptr<host::EventSink> app_handle;
  std::shared_ptr<Locked<Database>> db;
  std::shared_ptr<Locked<AppSettings>> settings;
  std::size_t max_concurrent_downloads = MAX_CONCURRENT_DOWNLOADS;
};

}  // namespace quillfern
