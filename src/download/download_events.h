// The four events of the download side and their payloads, as the page receives them. The event
// names and the payload keys are what the page listens for; keep them as they are.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "download/job.h"
#include "host/event_sink.h"
#include "json/json.h"

namespace quillfern {

inline constexpr const char* kDownloadProgressEvent = "download:progress";
inline constexpr const char* kDownloadStatusEvent = "download:status";
inline constexpr const char* kDownloadCheckQueueEvent = "download:check-queue";
inline constexpr const char* kDownloadLogEvent = "backend:log";

struct DownloadProgressPayload {
  std::string id;
  double progress = 0.0;  // fraction 0 to 1; 0 while the total is unknown
  std::uint64_t bytes_downloaded = 0;
  std::uint64_t total_bytes = 0;
  DownloadStatus status = DownloadStatus::Downloading;
  // While a resume checks the bytes it keeps (both keys left out otherwise): the bytes read and
  // found to be the download's so far, and the bytes it checks in all (the kept count, which
  // bytes_downloaded then holds too).
  std::optional<std::uint64_t> checked_bytes;
  std::optional<std::uint64_t> check_total_bytes;

  bool operator==(const DownloadProgressPayload&) const = default;
};

struct DownloadStatusPayload {
  std::string id;
  DownloadStatus status = DownloadStatus::Pending;
  std::optional<std::string> error;

  bool operator==(const DownloadStatusPayload&) const = default;
};

// "download:status" with the job's id, status and error message. Never fails.
void emit_download_status(host::EventSink& app, const DownloadJob& job);

// "backend:log" with the level word, the message and the source "download". Never fails.
void emit_download_log(host::EventSink& app, std::string_view level, std::string_view message);

}  // namespace quillfern

template <>
struct quillfern::json::Describe<quillfern::DownloadProgressPayload> {
  using P = quillfern::DownloadProgressPayload;
  static constexpr const char* name = "DownloadProgressPayload";
  static constexpr auto fields = std::make_tuple(
      json::required("id", &P::id), json::required("progress", &P::progress),
      json::required("bytes_downloaded", &P::bytes_downloaded), json::required("total_bytes", &P::total_bytes),
      json::required("status", &P::status), json::optional("checked_bytes", &P::checked_bytes).skip_if_none(),
      json::optional("check_total_bytes", &P::check_total_bytes).skip_if_none());
};

template <>
struct quillfern::json::Describe<quillfern::DownloadStatusPayload> {
  using P = quillfern::DownloadStatusPayload;
  static constexpr const char* name = "DownloadStatusPayload";
  static constexpr auto fields = std::make_tuple(json::required("id", &P::id), json::required("status", &P::status),
                                                 json::optional("error", &P::error));
};
