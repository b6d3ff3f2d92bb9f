#include "download/manager.h"

namespace quillfern {

DownloadManager::DownloadManager(std::shared_ptr<host::EventSink> app_handle_, std::shared_ptr<Locked<Database>> db_,
                                 std::shared_ptr<Locked<AppSettings>> settings_)
    : app_handle(std::move(app_handle_)), db(std::move(db_)), settings(std::move(settings_)) {}

void DownloadManager::process_download_queue() {}

}  // namespace quillfern
