// How a job's worker reports: the status write that stores the whole job and announces it
// ("job-status"), progress events ("job-progress"), the interface's copy of selected log lines
// ("backend-log"), byte-count texts, and the saving of access tokens renewed during a job.
// Log target "quillfern_proxy_client_lib::queue::manager".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/session.h"
#include "base/log.h"
#include "base/task.h"
#include "host/event_sink.h"
#include "queue/job.h"
#include "queue/persistence.h"
#include "settings.h"
#include "upload/multipart.h"

namespace quillfern {

inline constexpr std::string_view kManagerTarget = "quillfern_proxy_client_lib::queue::manager";

using SharedSettings = std::shared_ptr<Locked<AppSettings>>;

// Writes the whole job row and sends "job-status", both under one hold of the store lock, so
// the order of the events is the order of the writes. A failed write is logged and the event
// still goes out.
void update_job_and_emit(host::EventSink& app, Locked<Database>& db, const QueueJob& job);
// The same with the store lock already held by the caller.
void update_job_and_emit(host::EventSink& app, Database& db, const QueueJob& job);

// "job-status" {id, status, error, media_id, proxy_file_size when known} for the job as it is.
void emit_job_status(host::EventSink& app, const QueueJob& job);

// "job-progress" {id, progress, status}. Sent from the caller's thread: the event sink never
// blocks and keeps the order of its calls, so no progress value can arrive after the status
// write that follows it.
void emit_job_progress(host::EventSink& app, const std::string& id, double progress, JobStatus status);

// "job-progress" {id, progress, status "uploading", checked_bytes, check_total_bytes}: how far
// a resume has read the parts already sent, beside the upload's own percentage of what was sent
// before. Sent from the caller's thread, like the one above.
void emit_sent_parts_check(host::EventSink& app, const std::string& id, double progress, std::uint64_t checked,
                           std::uint64_t total);

// "backend-log" {level, message, source}, whatever the log filter lets through.
void emit_backend_log(host::EventSink& app, std::string_view level, std::string_view message,
                      std::string_view source);

// Writes the line to the log and repeats it to the interface with its source word.
template <class... A>
void mirrored(host::EventSink& app, log::Level level, std::string_view source, fmt::format_string<A...> f,
              A&&... a) {
  std::string message = fmt::format(f, std::forward<A>(a)...);
  if (log::enabled(level, kManagerTarget)) log::write(level, kManagerTarget, message);
  emit_backend_log(app, level == log::Level::Warn ? "warn" : level == log::Level::Error ? "error" : "info", message,
                   source);
}

// 512 bytes, 1.50 KB, 3.00 MB, 5120.00 GB (powers of 1,024).
std::string format_bytes(std::uint64_t n);

// Who renewed the token: selects the log texts of the save.
enum class TokenOrigin { DuplicateCheck, Upload };

// Puts the token into the settings' api_key and saves the settings (settings lock, then the
// store lock). Blocks; logs its success or failure text. With a session given, the token is
// dropped instead when that session has ended by the time the settings lock is held: a sign-in,
// switch or sign-out writes its own settings, which a token of the ended session must not undo.
void save_refreshed_token(Locked<AppSettings>& settings, Locked<Database>& db, const std::string& token,
                          TokenOrigin origin, std::optional<auth::SessionGeneration> session = std::nullopt);

// A callback that hands each renewed token to one saver queue shared by the whole program and
// returns at once. Tokens are saved one at a time in the order the renewals finished, so an
// older token is never saved over a newer one. The callback belongs to the session in force
// when it is made: a token it is handed after that session ended is not saved.
TokenCallback on_token_refreshed(SharedSettings settings, SharedDatabase db, TokenOrigin origin);

// Waits until every token handed to the saver queue so far is saved (tests, shutdown).
void wait_for_token_saves();

}  // namespace quillfern
