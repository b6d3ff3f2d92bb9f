// The crash recovery run at start: jobs an earlier run left encoding or uploading go back to pending.
#include "queue/persistence.h"

#include <memory>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/task.h"
#include "download/leftovers.h"
#include "download/recovery.h"
#include "queue/job.h"
#include "queue/persistence_internal.h"

namespace quillfern {

namespace {

using store_detail::kTarget;

// One pass over the list: every job in status `from` goes back to pending.
enum class Pass { Encoding, Uploading };

Status recover_pass(Database& db, Pass pass) {
  auto jobs = db.get_all_jobs();
  if (!jobs) return std::move(jobs).take_error();
  const JobStatus from = pass == Pass::Encoding ? JobStatus::Encoding : JobStatus::Uploading;
  for (auto& job : *jobs) {
    if (job.status != from) continue;
    if (pass == Pass::Encoding) {
      // The encode starts again from the beginning.
      log::info(kTarget, "Recovering crashed encoding job: {}", job.id);
      job.progress = 0.0;
    } else {
      // upload_id, upload_progress and progress stay: the upload resumes from them.
      log::info(kTarget, "Recovering crashed uploading job: {}", job.id);
    }
    job.status = JobStatus::Pending;
    if (auto s = db.update_job(job); !s) return s;
  }
  return {};
}

}  // namespace

void recover_crashed_jobs(Locked<Database>::Guard guard) {
  Status s = recover_pass(*guard, Pass::Encoding);
  if (s) s = recover_pass(*guard, Pass::Uploading);
  // Downloads go on even when the jobs could not: they are rows of their own.
  if (Status d = recover_interrupted_downloads(*guard); !d) {
    log::error("quillfern_proxy_client_lib", "Failed to recover interrupted downloads: {}", d.error());
  }
  { [[maybe_unused]] auto release = std::move(guard); }
  if (!s) log::error("quillfern_proxy_client_lib", "Failed to recover crashed jobs: {}", s.error());
}

void recover_crashed_jobs(const SharedDatabase& db) { recover_crashed_jobs(db->lock()); }

void spawn_crash_recovery(SharedDatabase db, Locked<Database>::Guard guard) {
  // spawn takes a copyable function; the hold travels in a shared box and is moved out once.
  // The hold is released before the store's handle (members go in reverse order).
  struct Hold {
    SharedDatabase db;
    std::optional<Locked<Database>::Guard> guard;
  };
  auto box = std::make_shared<Hold>(Hold{std::move(db), std::move(guard)});
  spawn([box] {
    if (box->guard) recover_crashed_jobs(std::move(*box->guard));
    box->guard.reset();
    // What ended downloads left on drives that were out goes once they are back; the proofs read
    // files, so after the store is free again.
    release_leftovers(*box->db, ReleaseScope::all(), ReleaseOptions{"ended"});
  });
}

}  // namespace quillfern
