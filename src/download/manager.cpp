#include "download/manager.h"

#include <algorithm>
#include <set>

#include "base/log.h"
#include "base/numbered_name.h"
#include "base/text.h"
#include "download/download_events.h"
#include "download/downloader.h"
#include "download/leftovers.h"
#include "download/run.h"
#include "platform/file_system_id.h"

namespace quillfern {
namespace {

constexpr std::string_view kTarget = "quillfern_proxy_client_lib::download::manager";

// Both queues store one job per item whose name stays inside the chosen folder, under one hold of
// the store; an item that cannot be stored is logged and left out, the others still go in.
// The first name of "<name>", "<stem> (2)<ext>", ... that no file holds (nor its partial file) and
// no other unfinished download is to end under: a download never replaces a file of the user's,
// and a second download of the same medium into the same folder is a new file. A name taken
// after this (by the user, another program, a drive that compares names without case) is found
// again by the download itself when it claims the name and when it moves the file there.
std::filesystem::path free_name(const std::filesystem::path& wanted, const std::set<std::filesystem::path>& reserved) {
  const auto held = [&](const std::filesystem::path& candidate) {
    return reserved.count(candidate) > 0 || files::name_state(part_path(candidate)) == files::NameState::Taken;
  };
  return files::first_free_name(wanted, held).value_or(wanted);
}

template <typename Item, typename Make>
std::vector<DownloadJob> store_jobs_in(Locked<Database>& db, const std::vector<Item>& items,
                                       const std::filesystem::path& destination, std::string_view kind, Make make) {
  std::vector<DownloadJob> stored;
  // The file system the folder is on now, so that a run can tell it from the plain folder a
  // drive's fixed mount point becomes once the drive is out, and from another card of the same
  // label mounted at the same folder. Looked up before the store is held: a drive may be slow
  // to answer.
  std::optional<platform::Place> place;
  if (auto now = platform::place_of(destination)) place = std::move(now).value();
  auto store = db.lock();
  // A name an ended download still holds (its drive was out when it ended) is given again: the
  // new download's run releases what the old one left there before it claims the name.
  std::vector<DownloadLeftover> leftovers;
  if (auto left = store->get_download_leftovers(); left) leftovers = std::move(left).value();
  std::set<std::filesystem::path> reserved;
  if (auto jobs = store->get_download_jobs(); jobs) {
    for (const auto& job : *jobs)
      if (job.status != DownloadStatus::Completed) reserved.insert(job.destination_path);
  }
  for (const Item& item : items) {
    auto path = confined_destination(destination, item.filename);
    if (!path) {
      log::error(kTarget, "Failed to save {} job: the file name {} cannot be used inside {}", kind,
                 text::debug_quote(item.filename), destination.string());
      continue;
    }
    if (!is_leftover_name(leftovers, *path) || reserved.count(*path) > 0) path = free_name(*path, reserved);
    reserved.insert(*path);
    DownloadJob job = make(item, std::move(*path));
    if (place) {
      job.destination_mount = place->mount_point;
      job.destination_file_system = place->file_system;
    }
    if (auto inserted = store->insert_download_job(job); !inserted) {
      log::error(kTarget, "Failed to save {} job: {}", kind, inserted.error());
      continue;
    }
    stored.push_back(std::move(job));
  }
  return stored;
}

}  // namespace

DownloadManager::DownloadManager(std::shared_ptr<host::EventSink> app_handle_, std::shared_ptr<Locked<Database>> db_,
                                 std::shared_ptr<Locked<AppSettings>> settings_)
    : app_handle(std::move(app_handle_)), db(std::move(db_)), settings(std::move(settings_)) {}

void DownloadManager::process_download_queue() {
  std::vector<DownloadJob> pending;
  {
    auto store = db->lock();
    auto all = store->get_download_jobs();
    if (!all) {
      log::error(kTarget, "Failed to get pending downloads: {}", all.error());
      return;
    }
    for (auto& job : *all)
      if (job.status == DownloadStatus::Pending) pending.push_back(std::move(job));
  }
  std::size_t running = 0;
  std::set<std::string> still_running;
  {
    std::shared_lock lock(active_downloads->mutex);
    running = active_downloads->value.size();
    for (const auto& [id, entry] : active_downloads->value) still_running.insert(id);
  }
  // A job set back to pending while its last task is still finishing waits for the next pass:
  // a job never has two tasks at once.
  std::erase_if(pending, [&](const DownloadJob& job) { return still_running.count(job.id) > 0; });
  const std::size_t free = max_concurrent_downloads > running ? max_concurrent_downloads - running : 0;
  const std::size_t count = std::min(pending.size(), free);
  for (std::size_t i = 0; i < count; ++i) {
    DownloadJob job = std::move(pending[i]);
    log::info(kTarget, "Starting download: {} ({})", job.filename, job.id);
    const std::uint64_t run_id = ++next_run_id_;
    auto signal = std::make_shared<Signal>(false);
    {
      std::unique_lock lock(pause_signals->mutex);
      pause_signals->value[job.id] = PauseEntry{run_id, signal};
    }
    job.status = DownloadStatus::Downloading;
    job.updated_at = utc_now();
    {
      auto store = db->lock();
      if (auto written = store->update_download_job(job); !written)
        log::error(kTarget, "Failed to update download job: {}", written.error());
      emit_download_status(*app_handle, job);
    }
    {
      std::unique_lock lock(active_downloads->mutex);
      active_downloads->value[job.id] = ActiveDownload{run_id, job};
    }
    DownloadTaskContext ctx{app_handle, db,     settings, active_downloads, pause_signals,
                            job,        run_id, signal,   downloader_options};
    spawn([ctx = std::move(ctx)]() mutable { download_task(std::move(ctx)); });
  }
}

std::vector<DownloadJob> DownloadManager::queue_downloads(const std::vector<QueueDownloadItem>& items,
                                                          const std::string& project_id,
                                                          const std::filesystem::path& destination,
                                                          const std::string& download_type) {
  auto stored = store_jobs_in(*db, items, destination, "download", [&](const QueueDownloadItem& item, std::filesystem::path path) {
    return DownloadJob::create(item.media_id, project_id, item.filename, std::move(path), download_type);
  });
  log::info(kTarget, "Queued {} download jobs", stored.size());
  release_left_in(destination);
  return stored;
}

std::vector<DownloadJob> DownloadManager::queue_shared_downloads(const std::vector<QueueSharedDownloadItem>& items,
                                                                 const std::string& share_token,
                                                                 const std::filesystem::path& destination,
                                                                 const std::string& download_type) {
  auto stored =
      store_jobs_in(*db, items, destination, "shared download", [&](const QueueSharedDownloadItem& item, std::filesystem::path path) {
        return DownloadJob::create_shared(item.filename, std::move(path), share_token, download_type);
      });
  log::info(kTarget, "Queued {} shared download jobs ({})", stored.size(), download_type);
  release_left_in(destination);
  return stored;
}

Result<std::vector<DownloadJob>> DownloadManager::get_download_jobs() {
  auto store = db->lock();
  return store->get_download_jobs();
}

Status DownloadManager::pause_download(const std::string& job_id) {
  std::shared_lock signals(pause_signals->mutex);
  if (auto it = pause_signals->value.find(job_id); it != pause_signals->value.end()) {
    it->second.signal->set(true);
    log::info(kTarget, "Sent pause signal for download: {}", job_id);
    return {};
  }
  auto store = db->lock();
  auto row = store->get_download_job(job_id);
  if (row && row->has_value()) {
    DownloadJob job = std::move(**row);
    job.status = DownloadStatus::Paused;
    job.updated_at = utc_now();
    (void)store->update_download_job(job);
    emit_download_status(*app_handle, job);
  }
  return {};
}

Status DownloadManager::resume_download(const std::string& job_id) {
  {
    auto store = db->lock();
    auto row = store->get_download_job(job_id);
    if (!row || !row->has_value()) return fail("Job not found");
    DownloadJob job = std::move(**row);
    if (job.status != DownloadStatus::Paused) return fail("Job is not paused");
    job.status = DownloadStatus::Pending;
    job.updated_at = utc_now();
    (void)store->update_download_job(job);
  }
  process_download_queue();
  return {};
}

Status DownloadManager::retry_download(const std::string& job_id) {
  {
    auto store = db->lock();
    auto row = store->get_download_job(job_id);
    if (!row || !row->has_value()) return fail("Job not found");
    DownloadJob job = std::move(**row);
    if (job.status != DownloadStatus::Failed) return fail("Job is not failed");
    job.status = DownloadStatus::Pending;
    job.error_message.reset();
    job.progress = 0.0;
    job.bytes_downloaded = 0;
    job.updated_at = utc_now();
    // The partial file goes with the retried run, which proves it the download's by its content
    // before it begins it again from byte 0 (a file it cannot prove is left as it is, and the run
    // takes the next free name): a check that may read gigabytes, which no command waits for.
    // The record stays until then, so a cancel meanwhile still knows the file.
    (void)store->update_download_job(job);
    emit_download_status(*app_handle, job);
  }
  process_download_queue();
  return {};
}

Status DownloadManager::cancel_download(const std::string& job_id) {
  {
    std::shared_lock lock(pause_signals->mutex);
    if (auto it = pause_signals->value.find(job_id); it != pause_signals->value.end()) it->second.signal->set(true);
  }
  {
    std::unique_lock lock(active_downloads->mutex);
    active_downloads->value.erase(job_id);
  }
  {
    std::unique_lock lock(pause_signals->mutex);
    pause_signals->value.erase(job_id);
  }
  auto store = db->lock();
  auto row = store->get_download_job(job_id);
  if (row && row->has_value()) {
    const DownloadJob& job = **row;
    // A row still downloading has a task that writes its end, finds the row gone and releases
    // the file itself once it has let go of it. Otherwise the row's record of its files moves to
    // the leftovers with the row's removal, and they are released in a task of their own: the
    // proof reads the kept bytes, minutes on a slow card, and the command answers at once; a
    // drive that is out keeps them recorded until it is back.
    (void)store->end_download_job(job_id);
    if (job.status != DownloadStatus::Downloading && job.part)
      spawn([db = db, id = job_id, sync = downloader_options.sync] {
        release_leftovers(*db, ReleaseScope::of(id), ReleaseOptions{"cancelled", sync});
      });
  }
  log::info(kTarget, "Cancelled download: {}", job_id);
  return {};
}

// A cleared row releases what its download made as a cancel does: its record goes to the
// leftovers with the row's removal, and they are released in a task of their own (proofs read
// the kept bytes), or when the drive is back.
Status DownloadManager::clear_completed_downloads() {
  {
    auto store = db->lock();
    auto removed = store->delete_completed_downloads();
    if (!removed) return std::move(removed).take_error();
  }
  release_cleared();
  return {};
}

Status DownloadManager::clear_pending_downloads() {
  {
    auto store = db->lock();
    auto removed = store->delete_pending_downloads();
    if (!removed) return std::move(removed).take_error();
  }
  release_cleared();
  return {};
}

void DownloadManager::release_left_in(const std::filesystem::path& folder) {
  spawn([db = db, folder, sync = downloader_options.sync] {
    release_leftovers(*db, ReleaseScope::in(folder), ReleaseOptions{"ended", sync});
  });
}

void DownloadManager::release_cleared() {
  spawn([db = db, sync = downloader_options.sync] {
    release_leftovers(*db, ReleaseScope::all(), ReleaseOptions{"cleared", sync});
  });
}

}  // namespace quillfern
