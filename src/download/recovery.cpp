#include "download/recovery.h"

#include "base/log.h"
#include "base/time.h"
#include "download/partial_file.h"
#include "queue/persistence.h"

namespace quillfern {

namespace {
constexpr std::string_view kTarget = "quillfern_proxy_client_lib::download::manager";
}

Status recover_interrupted_downloads(Database& db) {
  auto jobs = db.get_download_jobs();
  if (!jobs) return std::move(jobs).take_error();
  for (auto& job : *jobs) {
    if (job.status != DownloadStatus::Downloading) continue;
    job.status = DownloadStatus::Paused;
    // Rows and sizes only, under the store's lock: the content proof of what is kept takes
    // minutes on a slow card, and runs in the download's own task when it is resumed. The
    // record stays as the run left it, also when the drive is out.
    keep_paused_count(job, job.part ? kept_count(job.destination_path, *job.part) : 0);
    job.updated_at = utc_now();
    log::info(kTarget, "Recovering interrupted download: {} at {} bytes", job.id, job.bytes_downloaded);
    if (auto s = db.update_download_job(job); !s) return s;
  }
  return {};
}

}  // namespace quillfern
