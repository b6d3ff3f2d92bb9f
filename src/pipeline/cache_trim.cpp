#include "pipeline/cache_trim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include "base/file_io.h"
#include "base/content_hash.h"
#include "base/file_io.h"
#include "base/log.h"
#include "base/text.h"
#include "pipeline/job_events.h"

namespace quillfern {
namespace {

namespace fs = std::filesystem;

// The encoder names its output "<stem>_<first 8 characters of the job id>_proxy.mp4".
constexpr std::size_t kIdPrefix = 8;
constexpr std::string_view kProxySuffix = "_proxy.mp4";
// How much of a cache file its record hashes.
constexpr std::uint64_t kHeadBytes = 1 << 20;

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

// The id prefix in an encoder's output name, or empty for a name of another form.
std::string_view id_prefix_of(std::string_view name) {
  const std::size_t tail = 1 + kIdPrefix + kProxySuffix.size();
  if (name.size() <= tail || !name.ends_with(kProxySuffix) || name[name.size() - tail] != '_') return {};
  return name.substr(name.size() - tail + 1, kIdPrefix);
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

Result<CacheFile> describe_cache_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail("Cannot read " + shown(path) + ": " + system_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("Cannot read " + shown(path) + ": " + system_text(err));
  }
  CacheFile f;
  f.path = path;
  f.size = static_cast<std::uint64_t>(st.st_size);
  auto hash = hash_file_range(fd, 0, std::min(*f.size, kHeadBytes), shown(path));
  ::close(fd);
  if (!hash) return std::move(hash).take_error();
  f.head_hash = std::move(hash).value();
  return f;
}

TrimResult trim_cache_folder(const fs::path& folder, std::uint64_t limit_bytes, const std::vector<QueueJob>& jobs,
                             const std::vector<CacheFile>& records) {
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
    if (!status_needs_proxy(job.status)) continue;
    if (job.proxy_path) spared_names.insert(job.proxy_path->filename().native());
    spared_ids.insert(job.id.substr(0, kIdPrefix));
  }
  std::map<fs::path, const CacheFile*> recorded;
  for (const CacheFile& r : records)
    if (r.size && r.head_hash) recorded.emplace(r.path.lexically_normal(), &r);

  struct Candidate {
    const CachedFile* file;
    const CacheFile* record;
  };
  std::vector<Candidate> candidates;
  for (const CachedFile& f : files) {
    const auto r = recorded.find(f.path.lexically_normal());
    if (r == recorded.end() || spared_names.count(f.name)) continue;
    const std::string_view id = id_prefix_of(f.name);
    if (!id.empty() && spared_ids.count(id)) continue;
    candidates.push_back({&f, r->second});
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.file->modified != b.file->modified ? a.file->modified < b.file->modified : a.file->name < b.file->name;
  });

  TrimResult result;
  for (const Candidate& c : candidates) {
    if (total <= limit_bytes) break;
    const CachedFile& f = *c.file;
    // The name is the encoder's only while the file holds what the encoder made there.
    auto now = describe_cache_file(f.path);
    if (!now) {
      log::warn(kManagerTarget, "Failed to check cached proxy {}: {}", shown(f.path), now.error());
      continue;
    }
    if (now->size != c.record->size || now->head_hash != c.record->head_hash) {
      log::info(kManagerTarget, "{} is no longer the proxy the encoder made there; it stays", shown(f.path));
      result.forgotten.push_back(c.record->path);
      continue;
    }
    std::error_code ec;
    if (!fs::remove(f.path, ec) || ec) {
      if (ec) log::warn(kManagerTarget, "Failed to remove cached proxy {}: {}", shown(f.path), ec.message());
      continue;
    }
    total -= f.size;
    log::info(kManagerTarget, "Removed cached proxy {} ({}): the cache is over its limit of {}", shown(f.path),
              format_bytes(f.size), format_bytes(limit_bytes));
    result.removed.push_back(f.path);
    result.forgotten.push_back(c.record->path);
  }
  if (total > limit_bytes) {
    log::warn(kManagerTarget,
              "The cache holds {}, over its limit of {}, in files that jobs still need or the encoder did not make",
              format_bytes(total), format_bytes(limit_bytes));
  }
  return result;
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
  auto records = store->get_cache_files();
  if (!records) {
    log::error(kManagerTarget, "Failed to get the cache's records for the cache trim: {}", records.error());
    return;
  }
  const TrimResult trimmed = trim_cache_folder(folder, limit, *jobs, *records);
  for (const fs::path& p : trimmed.forgotten)
    if (auto gone = store->forget_cache_file(p); !gone)
      log::warn(kManagerTarget, "Failed to forget the record of cached proxy {}: {}", shown(p), gone.error());
}

}  // namespace quillfern
