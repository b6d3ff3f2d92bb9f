#include "download/leftovers.h"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "base/log.h"
#include "download/downloader.h"
#include "download/naming.h"
#include "download/partial_file.h"

namespace quillfern {
namespace {

constexpr std::string_view kTarget = "quillfern_proxy_client_lib::download::manager";

// The leftovers a thread of this process is releasing now: one release of each at a time, so
// that a release never takes another's "nothing there" for its own and forgets a record that
// the other still needs.
class Releasing {
 public:
  bool take(const std::string& id) {
    std::lock_guard lock(mutex_);
    return held_.insert(id).second;
  }
  void give(const std::string& id) {
    {
      std::lock_guard lock(mutex_);
      held_.erase(id);
    }
    cv_.notify_all();
  }
  // Until no thread releases `id`, asking `stop` every 100 ms; false when it said stop.
  bool wait_free(const std::string& id, const std::function<bool()>& stop) {
    std::unique_lock lock(mutex_);
    while (held_.count(id) > 0) {
      if (stop && stop()) return false;
      cv_.wait_for(lock, std::chrono::milliseconds(100));
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::set<std::string> held_;
};

Releasing& releasing() {
  static Releasing r;
  return r;
}

std::filesystem::path folder_of(const std::filesystem::path& destination) {
  return destination.parent_path().empty() ? std::filesystem::path(".") : destination.parent_path();
}

std::filesystem::path spelled(const std::filesystem::path& folder) { return (folder / "").lexically_normal(); }

bool in_scope(const DownloadLeftover& left, const ReleaseScope& scope) {
  if (scope.id && left.id != *scope.id) return false;
  return !scope.folder || spelled(folder_of(left.destination_path)) == spelled(*scope.folder);
}

// A row of this profile has made a file at the leftover's partial name since (a new download of
// the same clip into the same folder, which took the name once it was free): the file there is
// that row's, whatever its bytes, which may well be the same as the ended download's.
bool partial_name_of_a_row(Locked<Database>& db, const DownloadLeftover& left) {
  const auto part = part_path(left.destination_path);
  auto rows = db.lock()->get_download_jobs();
  if (!rows) return true;  // not known: nothing is removed on a guess
  for (const auto& row : *rows)
    if (row.part && row.status != DownloadStatus::Completed && part_path(row.destination_path) == part) return true;
  return false;
}

// The partial file: removed when proven the download's, its fate logged either way. False when
// the removal failed (the record is kept for another try).
bool release_part(Locked<Database>& db, const DownloadLeftover& left, const ReleaseOptions& options) {
  const auto part = part_path(left.destination_path);
  struct stat st {};
  // A completed download's partial file is normally gone with its move: nothing to tell then.
  if (left.placed && ::lstat(part.c_str(), &st) != 0) return true;
  if (partial_name_of_a_row(db, left)) {
    log::info(kTarget, "Kept {}: it belongs to another download now, not to {} download {}", part.string(),
              options.how, left.id);
    return true;
  }
  auto removed = remove_part_file(left.destination_path, left.id, left.part, options.opened_here);
  if (!removed) {
    log::error(kTarget, "Failed to remove the partial file {} of {} download {}: {}", part.string(), options.how,
               left.id, removed.error());
    return false;
  }
  if (*removed) {
    log::info(kTarget, "Removed the partial file {} of {} download {}", part.string(), options.how, left.id);
  } else {
    log::info(kTarget, "Kept {}: it is not proven the partial file of {} download {}", part.string(), options.how,
              left.id);
  }
  return true;
}

// Releases one leftover; true when its record may go (released, or proven nobody's to release).
bool release_one(Locked<Database>& db, const DownloadLeftover& left, const ReleaseOptions& options) {
  const auto folder = folder_of(left.destination_path);
  const auto drive_out = [&] {
    std::optional<platform::Place> place;
    if (left.destination_mount) place = platform::Place{*left.destination_mount, left.destination_file_system};
    if (folder_available(folder, place)) return false;
    log::info(kTarget, "Kept what {} download {} left in {} until its drive is back", options.how, left.id,
              folder.string());
    return true;
  };
  if (drive_out()) return false;
  bool done = true;
  // What the final move would have needed; never at a name the download completed under, whose
  // file there stays whatever it holds.
  if (!left.placed)
    if (auto released = files::release_new(left.destination_path, download_placement(left.id, options.sync));
        !released) {
      log::error(kTarget, "Failed to let go of the name of {} download {}: {}", options.how, left.id, released.error());
      done = false;
    }
  if (left.part && !release_part(db, left, options)) done = false;
  // A drive that went out meanwhile answered "nothing there" of what it could not show.
  if (drive_out()) return false;
  return done;
}

}  // namespace

void release_leftovers(Locked<Database>& db, const ReleaseScope& scope, const ReleaseOptions& options) {
  std::vector<DownloadLeftover> leftovers;
  {
    auto all = db.lock()->get_download_leftovers();
    if (!all) {
      log::error(kTarget, "Failed to read what ended downloads left: {}", all.error());
      return;
    }
    for (auto& left : *all)
      if (in_scope(left, scope)) leftovers.push_back(std::move(left));
  }
  for (const auto& left : leftovers) {
    if (options.stop && options.stop()) return;
    if (!releasing().take(left.id)) {
      // Another thread has it; a run that needs the name waits for it to be done.
      if (options.wait_for_others && !releasing().wait_free(left.id, options.stop)) return;
      continue;
    }
    // Read again under the hold: another release may have finished it meanwhile.
    bool still = false;
    if (auto now = db.lock()->get_download_leftovers(); now)
      for (const auto& l : *now) still = still || l == left;
    if (still && release_one(db, left, options))
      if (auto forgotten = db.lock()->forget_download_leftover(left.id); !forgotten)
        log::error(kTarget, "Failed to forget what {} download {} left: {}", options.how, left.id, forgotten.error());
    releasing().give(left.id);
  }
}

bool is_leftover_name(const std::vector<DownloadLeftover>& leftovers, const std::filesystem::path& destination) {
  for (const auto& left : leftovers)
    if (!left.placed && left.destination_path == destination) return true;
  return false;
}

DownloadLeftover leftover_of(const DownloadJob& job) {
  return DownloadLeftover{job.id, job.destination_path, job.part, job.status == DownloadStatus::Completed,
                          job.destination_mount, job.destination_file_system};
}

}  // namespace quillfern
