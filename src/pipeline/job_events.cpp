/*
 * Turns a job's state into events for the interface and keeps renewed access tokens in the
 * settings. Each emitter writes its payload as JSON and hands the text to the event sink; a
 * payload that cannot be written is dropped without a log line. Renewed tokens go from the
 * callback into one queue, which a spawned task empties one save after another. The session
 * generation noted when the callback was made travels with each token and is compared just before
 * the save.
 */
#include "pipeline/job_events.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "events.h"
#include "json/json.h"

namespace quillfern {

void emit_job_status(host::EventSink& app, const QueueJob& job) {
  JobStatusPayload payload{job.id, job.status, job.error_message, job.media_id, job.proxy_file_size};
  auto text = json::to_text(payload);
  if (text) app.emit(kJobStatusEvent, std::move(text).value());
}

void update_job_and_emit(host::EventSink& app, Database& db, const QueueJob& job) {
  // After a failed write the event still carries the job as it is in memory, so the stored row may
  // be behind what the interface shows.
  if (auto written = db.update_job(job); !written)
    log::error(kManagerTarget, "Failed to update job in database: {}", written.error());
  emit_job_status(app, job);
}

void update_job_and_emit(host::EventSink& app, Locked<Database>& db, const QueueJob& job) {
  auto store = db.lock();
  update_job_and_emit(app, *store, job);
}

void emit_job_progress(host::EventSink& app, const std::string& id, double progress, JobStatus status) {
  // The two empty fields are the byte counts that only emit_sent_parts_check fills.
  auto text = json::to_text(JobProgressPayload{id, progress, status, std::nullopt, std::nullopt});
  if (text) app.emit(kJobProgressEvent, std::move(text).value());
}

void emit_sent_parts_check(host::EventSink& app, const std::string& id, double progress, std::uint64_t checked,
                           std::uint64_t total) {
  auto text = json::to_text(JobProgressPayload{id, progress, JobStatus::Uploading, checked, total});
  if (text) app.emit(kJobProgressEvent, std::move(text).value());
}

void emit_backend_log(host::EventSink& app, std::string_view level, std::string_view message,
                      std::string_view source) {
  auto text = json::to_text(BackendLogPayload{std::string(level), std::string(message), std::string(source)});
  if (text) app.emit(kBackendLogEvent, std::move(text).value());
}

// The unit is chosen on the exact integer and the value rounded afterwards: 1536 gives "1.50 KB",
// while 1048575, one byte short of the next unit, gives "1024.00 KB".
std::string format_bytes(std::uint64_t n) {
  constexpr double kKiB = 1024.0, kMiB = kKiB * 1024.0, kGiB = kMiB * 1024.0;
  const double d = static_cast<double>(n);
  if (n < 1024) return fmt::format("{} bytes", n);
  if (n < 1024ull * 1024) return fmt::format("{:.2f} KB", d / kKiB);
  if (n < 1024ull * 1024 * 1024) return fmt::format("{:.2f} MB", d / kMiB);
  return fmt::format("{:.2f} GB", d / kGiB);
}

void save_refreshed_token(Locked<AppSettings>& settings, Locked<Database>& db, const std::string& token,
                          TokenOrigin origin, std::optional<auth::SessionGeneration> session) {
  auto s = settings.lock();
  // Compared with the settings lock already held, and that lock stays held until the save is done,
  // so no other holder of it can change the settings in between.
  if (session && auth::session().generation() != *session) {
    log::info(kManagerTarget, "Refreshed token of an ended session not saved");
    return;
  }
  // Set in memory before the save: when the save fails, the shared settings still carry the new
  // token and only the stored copy is behind.
  s->api_key = token;
  auto store = db.lock();
  auto saved = store->save_settings(*s);
  const bool dup = origin == TokenOrigin::DuplicateCheck;
  if (!saved) {
    if (dup) log::error(kManagerTarget, "Failed to save refreshed token from duplicate check: {}", saved.error());
    else log::error(kManagerTarget, "Failed to save refreshed token: {}", saved.error());
  } else if (dup) {
    log::info(kManagerTarget, "Refreshed token saved from duplicate check");
  } else {
    log::info(kManagerTarget, "Refreshed token saved to settings");
  }
}

namespace {

// One queue for the whole program, drained by at most one task at a time: the saves happen in
// the order the callbacks were called, and no caller waits for the settings or the store.
struct TokenSaver {
  struct Item {
    SharedSettings settings;
    SharedDatabase db;
    std::string token;
    TokenOrigin origin;
    auth::SessionGeneration session;
  };
  std::mutex mutex;
  std::condition_variable idle;
  std::deque<Item> queue;
  // Guarded by the mutex; true from the push that spawns a task until that task finds the queue
  // empty.
  bool draining = false;

  void push(Item item) {
    {
      std::lock_guard lock(mutex);
      queue.push_back(std::move(item));
      // The running task looks at the queue again under this mutex before it clears the flag, so
      // an item added here is not left behind.
      if (draining) return;
      draining = true;
    }
    spawn([this] { drain(); });
  }

  void drain() {
    std::unique_lock lock(mutex);
    while (!queue.empty()) {
      Item item = std::move(queue.front());
      queue.pop_front();
      // Released during the save, which may block on the settings and store locks, so that push
      // can go on adding tokens meanwhile.
      lock.unlock();
      save_refreshed_token(*item.settings, *item.db, item.token, item.origin, item.session);
      lock.lock();
    }
    draining = false;
    idle.notify_all();
  }

  void wait() {
    std::unique_lock lock(mutex);
    // An empty queue alone is not enough: the last item is taken out before it is saved, and the
    // flag covers that time.
    idle.wait(lock, [this] { return queue.empty() && !draining; });
  }
};

TokenSaver& token_saver() {
  static TokenSaver* saver = new TokenSaver;  // outlives every task that may still drain it
  return *saver;
}

}  // namespace

TokenCallback on_token_refreshed(SharedSettings settings, SharedDatabase db, TokenOrigin origin) {
  // The generation is read once, here, and not at each call; otherwise a late token would pass as
  // one of the session that followed.
  return [settings = std::move(settings), db = std::move(db), origin,
          session = auth::session().generation()](const std::string& token) {
    token_saver().push({settings, db, token, origin, session});
  };
}

void wait_for_token_saves() { token_saver().wait(); }

}  // namespace quillfern
