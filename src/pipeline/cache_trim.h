// Keeps the proxy cache under the size the user set (`cache_max_size_gb`): when a job ends and the
// cache folder holds more than that, the oldest proxies the encoder recorded as its own there that
// no job still needs are removed until it holds no more. Log target
// "quillfern_proxy_client_lib::queue::manager".
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/result.h"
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

// What the file at `path` holds now, as its record: its size and the content hash of its first
// MiB (the proxy's index sits there, which no other file shares). The system's text when it
// cannot be read: "Cannot read <path>: <text>".
Result<CacheFile> describe_cache_file(const std::filesystem::path& path);

struct TrimResult {
  std::vector<std::filesystem::path> removed;  // oldest first
  // Records that name no file of the encoder's any more: the removed files, and files at a
  // recorded name whose size or first MiB is not what the encoder made (someone else's now).
  std::vector<std::filesystem::path> forgotten;
};

// Trims `folder` to `limit_bytes`. Its size is the sum of the sizes of the regular files directly
// in it; when it is over the limit, the files the encoder recorded as its own (`records`) that
// still have the recorded size and first MiB are removed, oldest modification time first, until
// it is not, sparing every file a job of `jobs` still needs: the proxy its row names, and the
// output its encode writes (named from the job's id), for every job whose status needs its
// proxy, and the source of any job. No other file is ever removed, whatever its name: the folder may also
// hold the user's copies and files. Each removal is logged at info.
TrimResult trim_cache_folder(const std::filesystem::path& folder, std::uint64_t limit_bytes,
                             const std::vector<QueueJob>& jobs, const std::vector<CacheFile>& records);

// The same for the settings' cache folder and limit, with the stored jobs and records, and the
// records it leaves behind forgotten. Reads the store only when the folder is over the limit; a
// failed read removes nothing. Trims run one at a time.
void trim_cache(Locked<Database>& db, Locked<AppSettings>& settings);

}  // namespace quillfern
