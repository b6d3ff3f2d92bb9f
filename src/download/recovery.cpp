#include "download/recovery.h"

#include "base/log.h"
#include "base/time.h"
#include "download/downloader.h"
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
    std::optional<PartRecord> own;
    if (job.part) own = own_part_file(job.destination_path, *job.part);
    job.status = DownloadStatus::Paused;
    // The total comes from the record the run left, which says it even when the file is gone.
    keep_paused_count(job, own ? own->size : 0);
    // A partial file whose bytes are no longer the recorded ones starts again from byte 0; the
    // record stays, as the file at the name is still the one this download made. A record of the
    // whole file stays as it is: the program may have ended between the move and the row's
    // write, and the next run proves the file under its name by it.
    if (own) job.part = own;
    else if (job.part && !records_whole_file(*job.part))
      job.part = adopt_part_file_from_zero(job.destination_path, *job.part);
    job.updated_at = utc_now();
    log::info(kTarget, "Recovering interrupted download: {} at {} bytes", job.id, job.bytes_downloaded);
    if (auto s = db.update_download_job(job); !s) return s;
  }
  return {};
}

}  // namespace quillfern
