#include "pipeline/cache_trim.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include "base/log.h"
#include "base/text.h"
#include "pipeline/job_events.h"

namespace quillfern {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProxySuffix = "_proxy.mp4";
// The encoder names its output "<stem>_<first 8 characters of the job id>_proxy.mp4".
constexpr std::size_t kIdPrefix = 8;

struct CachedFile {
  fs::path path;
  std::string name;
  std::uint64_t size = 0;
  fs::file_time_type modified;
};

// The regular files directly in the folder; what cannot be read is left out (and so never
// removed). A missing folder holds nothing.
std::vector<CachedFile> list_folder(const fs::path& folder) {
  std::vector<CachedFile> files;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    // symlink_status: a link is not the cache's to measure or remove, whatever it points at.
    if (!fs::is_regular_file(it->symlink_status(entry_ec)) || entry_ec) continue;
    CachedFile f;
    f.path = it->path();
    f.name = it->path().filename().native();
    f.size = it->file_size(entry_ec);
    if (entry_ec) continue;
    f.modified = it->last_write_time(entry_ec);
    if (entry_ec) continue;
    files.push_back(std::move(f));
  }
  return files;
}

std::uint64_t total_size(const std::vector<CachedFile>& files) {
  std::uint64_t total = 0;
  for (const CachedFile& f : files) total += f.size;
  return total;
}

bool is_id_character(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The id prefix in an encoder's output name ("<stem>_<8 lower-case hex digits>_proxy.mp4"), or
// empty for a name of another form: a kept copy ("<stem>_proxy.mp4"), a copy under a free name
// ("... (2).mp4"), anything else the folder holds.
std::string_view id_prefix_of(std::string_view name) {
  const std::size_t tail = 1 + kIdPrefix + kProxySuffix.size();
  if (name.size() <= tail || !name.ends_with(kProxySuffix) || name[name.size() - tail] != '_') return {};
  std::string_view id = name.substr(name.size() - tail + 1, kIdPrefix);
  if (!std::all_of(id.begin(), id.end(), is_id_character)) return {};
  return id;
}

}  // namespace

std::uint64_t cache_limit_bytes(std::uint64_t gigabytes) {
  constexpr std::uint64_t kGiB = 1ull << 30;
  if (gigabytes > std::numeric_limits<std::uint64_t>::max() / kGiB) return std::numeric_limits<std::uint64_t>::max();
  return gigabytes * kGiB;
}

bool status_needs_proxy(JobStatus status) {
  switch (status) {
    case JobStatus::Pending:
    case JobStatus::Encoding:
    case JobStatus::Uploading:
    case JobStatus::Paused:
    case JobStatus::Processed:
    case JobStatus::Failed:
      return true;
    case JobStatus::Complete:
    case JobStatus::Cancelled:
      return false;
  }
  return true;
}

std::vector<fs::path> trim_cache_folder(const fs::path& folder, std::uint64_t limit_bytes,
                                        const std::vector<QueueJob>& jobs) {
  std::vector<CachedFile> files = list_folder(folder);
  std::uint64_t total = total_size(files);
  if (total <= limit_bytes) return {};

  // Names are compared, not whole paths: a stored path may spell the folder differently (a
  // relative cache folder, a changed setting), and sparing a file of the same name elsewhere
  // costs only space.
  std::set<std::string, std::less<>> spared_names;
  std::set<std::string, std::less<>> spared_ids;
  for (const QueueJob& job : jobs) {
    spared_names.insert(job.source_path.filename().native());
    // The copy a user keeps has the source's stem, which may itself end in "_" and eight hex
    // digits ("C0001_20240101.MOV"): the copy name of any job is never the encoder's.
    spared_names.insert(proxy_file_name(job.file_name()));
    if (!status_needs_proxy(job.status)) continue;
    if (job.proxy_path) spared_names.insert(job.proxy_path->filename().native());
    spared_ids.insert(job.id.substr(0, kIdPrefix));
  }

  std::vector<const CachedFile*> candidates;
  for (const CachedFile& f : files) {
    // Only what the encoder writes is the cache's: the folder may also be where the user keeps
    // copies, or the output folder of encode-only jobs.
    const std::string_view id = id_prefix_of(f.name);
    if (id.empty() || spared_ids.count(id) || spared_names.count(f.name)) continue;
    candidates.push_back(&f);
  }
  std::sort(candidates.begin(), candidates.end(), [](const CachedFile* a, const CachedFile* b) {
    return a->modified != b->modified ? a->modified < b->modified : a->name < b->name;
  });

  std::vector<fs::path> removed;
  for (const CachedFile* f : candidates) {
    if (total <= limit_bytes) break;
    std::error_code ec;
    if (!fs::remove(f->path, ec) || ec) {
      if (ec) log::warn(kManagerTarget, "Failed to remove cached proxy {}: {}", text::lossy_utf8(f->path.native()), ec.message());
      continue;
    }
    total -= f->size;
    log::info(kManagerTarget, "Removed cached proxy {} ({}): the cache is over its limit of {}",
              text::lossy_utf8(f->path.native()), format_bytes(f->size), format_bytes(limit_bytes));
    removed.push_back(f->path);
  }
  if (total > limit_bytes) {
    log::warn(kManagerTarget, "The cache holds {}, over its limit of {}, in files that jobs still need",
              format_bytes(total), format_bytes(limit_bytes));
  }
  return removed;
}

void trim_cache(Locked<Database>& db, Locked<AppSettings>& settings) {
  // Two jobs that end together would otherwise count and remove the same files.
  static std::mutex one_at_a_time;
  std::lock_guard trimming(one_at_a_time);
  fs::path folder;
  std::uint64_t limit = 0;
  {
    auto s = settings.lock();
    folder = s->cache_directory;
    limit = cache_limit_bytes(s->cache_max_size_gb);
  }
  if (total_size(list_folder(folder)) <= limit) return;
  // The store stays held while files go: every job that could start needing a proxy (a retry, a
  // new job's encode) is written through it, so none can come to need a file between the check
  // and its removal.
  auto store = db.lock();
  auto jobs = store->get_all_jobs();
  if (!jobs) {
    log::error(kManagerTarget, "Failed to get jobs for the cache trim: {}", jobs.error());
    return;
  }
  trim_cache_folder(folder, limit, *jobs);
}

}  // namespace quillfern
