// One file over HTTP into a partial file beside its destination ("<name>.part"): a fresh start
// or a ranged resume from a byte offset, a stop when the pause signal turns true, a progress
// call per written piece, and the move onto the destination once the body is complete.
//
//   auto downloader = Downloader::create(api);
//   auto outcome = downloader->download_file(url, dest, job.bytes_downloaded, job.total_bytes,
//                                            signal, [&](std::uint64_t n, std::uint64_t total) {...});
//   if (!outcome) ...                                  // the error text of the failure
//   else if (outcome->kind == DownloadOutcome::Kind::Paused) ... outcome->bytes ...
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/task.h"
#include "http/http.h"

namespace quillfern {

class ApiClient;

struct DownloadOutcome {
  enum class Kind { Completed, Paused };
  Kind kind = Kind::Completed;
  std::uint64_t bytes = 0;  // Paused: bytes of the file kept, counted from its first byte

  static DownloadOutcome completed() { return {Kind::Completed, 0}; }
  static DownloadOutcome paused(std::uint64_t bytes) { return {Kind::Paused, bytes}; }
  bool operator==(const DownloadOutcome&) const = default;
};

// The pause signal of one running download: false = go on, true = stop.
using PauseSignal = std::shared_ptr<Signal>;

// Bytes of the file so far (from its first byte) and the total (0 when unknown).
using ProgressReporter = std::function<void(std::uint64_t bytes, std::uint64_t total)>;

// A body is bounded by the time to connect and by the time in which no byte arrives, never by
// a total: a large original on a slow line must be able to finish.
struct DownloaderOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds stall_limit{std::chrono::seconds(300)};
};

class Downloader {
 public:
  // Fails with "Failed to create HTTP client" when no HTTP client can be built.
  static Result<Downloader> create(std::shared_ptr<ApiClient> api, DownloaderOptions options = {});

  // Streams the URL into part_path(destination) from start_offset on and moves it onto the
  // destination when the body is complete. known_total 0 means unknown. Sends no credentials.
  Result<DownloadOutcome> download_file(const std::string& url, const std::filesystem::path& destination,
                                        std::uint64_t start_offset, std::uint64_t known_total,
                                        const PauseSignal& pause, const ProgressReporter& report) const;

  const std::shared_ptr<ApiClient>& api() const { return api_; }

 private:
  Downloader(http::Client client, std::shared_ptr<ApiClient> api, DownloaderOptions options)
      : client_(std::move(client)), api_(std::move(api)), options_(options) {}

  http::Client client_;
  std::shared_ptr<ApiClient> api_;
  DownloaderOptions options_;
};

// "<destination file name>.part" in the destination's folder ("download.part" when the
// destination has no file name or one that is not UTF-8).
std::filesystem::path part_path(const std::filesystem::path& destination);

// Deletes the destination's partial file; a missing one is success.
Status remove_part_file(const std::filesystem::path& destination);

// The destination of a file named by the service or a share link inside the chosen folder: the
// name's last component ("/" and "\" both separate). None for an empty name, ".", "..", or a
// name holding NUL, so that no name can write outside the folder.
std::optional<std::filesystem::path> confined_destination(const std::filesystem::path& folder, std::string_view name);

}  // namespace quillfern
