// What an ended download (cancelled, cleared) made on its drive and no row owns any more: its
// partial file, and the claim and placeholder it held for its final move. Its record moves into
// the store's leftovers when the row goes; each is released here, after its proof, once its drive
// is there: at once when it is, else at the next start and whenever a download or the queue next
// touches its folder. What is not proven the download's (the user's, another profile's, a file
// that changed) stays, and its record goes.
//
//   store->end_download_job(id);                                // the row goes, its files stay listed
//   spawn([db, id] { release_leftovers(*db, ReleaseScope::of(id), "cancelled"); });
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/place_file.h"
#include "base/task.h"
#include "download/job.h"
#include "queue/persistence.h"

namespace quillfern {

// Which of the leftovers a release looks at: one download's, those in one folder, or all.
struct ReleaseScope {
  std::optional<std::string> id;
  std::optional<std::filesystem::path> folder;

  static ReleaseScope all() { return {}; }
  static ReleaseScope of(std::string id) { return {std::move(id), std::nullopt}; }
  static ReleaseScope in(std::filesystem::path folder) { return {std::nullopt, std::move(folder)}; }
};

struct ReleaseOptions {
  explicit ReleaseOptions(std::string_view how_ = "ended", files::SyncHook sync_ = {})
      : how(how_), sync(std::move(sync_)) {}

  // How the downloads ended, for the log: "Removed the partial file <part> of <how> download <id>".
  std::string_view how = "ended";
  files::SyncHook sync;
  // Asked between two leftovers and while one that another thread is releasing is waited for: a
  // run that must find its folder free of them answers its pause meanwhile.
  std::function<bool()> stop;
  // Wait for a leftover another thread is releasing (a run that needs its name), rather than
  // leave it to that thread.
  bool wait_for_others = false;
  // The download's own run had its partial file open until now: while the drive stays mounted its
  // device and inode tell it, and its content need not be read.
  bool opened_here = false;
};

// Releases the leftovers in scope, in turn; those whose drive is out stay recorded. Never under a
// lock of the caller's: a proof reads the kept bytes, minutes on a slow card.
void release_leftovers(Locked<Database>& db, const ReleaseScope& scope, const ReleaseOptions& options = ReleaseOptions());

// The names a leftover holds for its download: a queue may give them to a new download of the
// same name, whose run releases them before it claims one (and takes the next free name where
// they are not proven the old download's).
bool is_leftover_name(const std::vector<DownloadLeftover>& leftovers, const std::filesystem::path& destination);

// The leftover of a download whose run ended after its row was cancelled: what the run left.
DownloadLeftover leftover_of(const DownloadJob& job);

}  // namespace quillfern
