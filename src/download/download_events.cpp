/*
 * Builds a payload from a job or log line, serializes it to JSON text and hands that to the sink;
 * when serializing fails, nothing is emitted and the caller isn't told.
 */
#include "download/download_events.h"

#include "events.h"

namespace quillfern {

void emit_download_status(host::EventSink& app, const DownloadJob& job) {
  DownloadStatusPayload payload{job.id, job.status, job.error_message};
  auto text = json::to_text(payload);
  if (text) app.emit(kDownloadStatusEvent, std::move(text).value());
}

void emit_download_log(host::EventSink& app, std::string_view level, std::string_view message) {
  // Both views are copied into the payload, so they need only outlive this call.
  BackendLogPayload payload{std::string(level), std::string(message), "download"};
  auto text = json::to_text(payload);
  if (text) app.emit(kDownloadLogEvent, std::move(text).value());
}

}  // namespace quillfern
