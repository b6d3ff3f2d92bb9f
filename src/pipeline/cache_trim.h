// Keeps the proxy cache under the size the user set (`cache_max_size_gb`): when a job ends and the
// cache folder holds more than that, its oldest proxies that no job still needs are removed
// until it holds no more. Log target "quillfern_proxy_client_lib::queue::manager".
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "queue/job.h"
#include "queue/persistence.h"
#include "settings.h"

namespace quillfern {

// The limit in bytes for a setting in GB (units of 1024^3, as the sizes the agent shows), capped
// at the largest byte count.
std::uint64_t cache_limit_bytes(std::uint64_t gigabytes);

// True when a job in this status may still upload its proxy or copy it: pending, encoding,
// uploading, paused, processed (it may be uploaded later) and failed (it may be retried).
bool status_needs_proxy(JobStatus status);

// The files removed from `folder`, oldest first. The folder's size is the sum of the sizes of the
// regular files directly in it; when it is over `limit_bytes`, files in the form the encoder names
// its outputs ("<stem>_<first 8 of a job id>_proxy.mp4") are removed, oldest modification time
// first, until it is not, sparing every file a job of `jobs` still needs: the proxy its row
// names, and the output its encode writes (named from the job's id), for every job whose status
// needs its proxy, and the source and the local copy's name of any job. No file of another form
// is ever removed. Each removal is logged at info.
std::vector<std::filesystem::path> trim_cache_folder(const std::filesystem::path& folder, std::uint64_t limit_bytes,
                                                     const std::vector<QueueJob>& jobs);

// The same for the settings' cache folder and limit, with the stored jobs. Reads the jobs only
// when the folder is over the limit; a failed read removes nothing. Trims run one at a time.
void trim_cache(Locked<Database>& db, Locked<AppSettings>& settings);

}  // namespace quillfern
