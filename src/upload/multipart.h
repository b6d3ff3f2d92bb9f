// Multipart upload of a job's file into its project: the uploader (service base URL, access
// token, token renewal), the six service requests of an upload, the part PUTs, and
// upload_multipart, which starts or resumes an upload, sends the parts in the batches the
// service hands out, completes it and creates the project's media record.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/task.h"
#include "http/http.h"
#include "upload/messages.h"
#include "upload/part_transfer.h"

namespace quillfern {

struct QueueJob;
struct UploadProgress;

// Called with a renewed access token; must not block (job processing hands the saving to a task).
using TokenCallback = std::function<void(const std::string& token)>;
// Asked before every part and after every batch; true means pause now.
using PauseCheck = std::function<bool()>;
// Called after every part with completed parts / total parts x 100.
using ProgressCallback = std::function<void(double percent)>;
// Called with the job whenever its upload_id or upload_progress changed (the session was
// started, a part finished), so that the caller can store them at once and a crash resumes. The
// state after a part comes on a thread of the upload's own while the next part is sent: one
// call at a time, in order, and each done before the next part is reported and before the
// upload returns.
using UploadStateCallback = std::function<void(const QueueJob& job)>;
// Called while a resume reads the parts already sent, with the bytes read so far and the bytes
// it reads in all (the first call says 0).
using SentPartsProgress = std::function<void(std::uint64_t checked, std::uint64_t total)>;
// True when another job already holds the media record of this id as its own.
using MediaHeldCheck = std::function<bool(const std::string& media_id)>;
// Sends one request with the access token it is given; the same request can be sent again with
// another token. No answer is the failure "Request failed: {}".
using RequestFactory = std::function<Result<http::Response>(const std::string& token)>;

// Where the time of one part went, for a benchmark's breakdown. send runs from the PUT's start
// until libcurl has taken the part's last byte (retries and their waits among it), answer from
// there until the storage's answer is in; hash is the share of send spent hashing the bytes.
// report is the chunk status request; store_wait the time the upload waited for the store write
// of the part's state (on_upload_state), store that write's own length.
struct PartTimes {
  std::uint64_t part_number = 0;
  std::chrono::nanoseconds send{0}, answer{0}, hash{0}, report{0}, store_wait{0}, store{0};
};
using PartTimesCallback = std::function<void(const PartTimes& times)>;

// Knobs that tests and benchmarks turn; the defaults are the agent's own.
struct UploadTuning {
  // Sleeps between the attempts of a part PUT; null is the real clock.
  Clock* clock = nullptr;
  // Total time-out of each service request of an upload.
  std::chrono::milliseconds request_timeout{300000};
  // A part PUT is bounded by these instead of a total time-out, so a big part on a slow
  // uplink can finish as long as bytes keep moving.
  http::StallTimeouts part_timeouts{std::chrono::seconds(30), std::chrono::seconds(300)};
  // Total time-out of the token refresh on the uploader's own client.
  std::chrono::milliseconds refresh_timeout{30000};
  // Told where each part's time went once the part's state is stored; none: nothing is timed.
  PartTimesCallback on_part_timed;
};

class MultipartUploader {
 public:
  // The base URL loses every trailing "/". Building the uploader's own client is not expected to
  // fail; if it does, the token refresh reports "Failed to create HTTP client".
  MultipartUploader(std::string_view base_url, std::string access_token, UploadTuning tuning = {});

  const std::string& base_url() const { return base_url_; }
  const UploadTuning& tuning() const { return tuning_; }

  // A copy of the access token, taken under the token lock.
  std::string current_token() const;

  // Trades the stored refresh token for a new access token at the service, keeps a rotated
  // refresh token, and puts the new access token into this uploader. Gives the new token.
  Result<std::string> refresh_upload_token();
  // The same, taking the access token of any renewal of this process that succeeded after the
  // ticket (auth::session().ticket()) was taken instead of spending the refresh token again.
  Result<std::string> refresh_upload_token(std::uint64_t renewal_ticket);

  // Sends with the current token; on HTTP 401 renews the token once and sends again. The answer
  // may have any status (a second 401 included).
  Result<http::Response> send_with_refresh(const RequestFactory& factory,
                                           const TokenCallback& on_token_refreshed);

  // The six service requests of an upload, sent on the caller's client.
  Result<StartUploadResponse> start_upload(const http::Client& client,
                                           const TokenCallback& on_token_refreshed,
                                           const std::string& project_id,
                                           const std::string& file_name, std::uint64_t file_size);
  Result<ResumeUrlsResponse> get_resume_urls(const http::Client& client,
                                             const TokenCallback& on_token_refreshed,
                                             const std::string& upload_id,
                                             const std::string& project_id);
  Result<NextBatchResponse> get_next_batch(const http::Client& client,
                                           const TokenCallback& on_token_refreshed,
                                           const std::string& upload_id,
                                           const std::string& project_id);
  Result<ChunkStatusResponse> update_chunk_status(const http::Client& client,
                                                  const TokenCallback& on_token_refreshed,
                                                  const std::string& upload_id,
                                                  std::uint64_t part_number,
                                                  const std::string& etag,
                                                  const std::string& project_id);
  Result<CompleteUploadResponse> complete_upload(const http::Client& client,
                                                 const TokenCallback& on_token_refreshed,
                                                 const std::string& upload_id,
                                                 const std::string& project_id);
  Result<CreateMediaResponse> create_media_record(const http::Client& client,
                                                  const TokenCallback& on_token_refreshed,
                                                  const std::string& project_id,
                                                  const std::string& file_name,
                                                  const std::optional<nlohmann::json>& metadata,
                                                  bool process_with_azure);

  // The project's media search by file name: the items whose names hold `term`.
  Result<upload::MediaListResponse> search_media(const http::Client& client,
                                                 const TokenCallback& on_token_refreshed,
                                                 const std::string& project_id,
                                                 const std::string& term);

  // PUTs one part to its presigned URL, retrying connect failures, time-outs, broken
  // connections and refused statuses up to max_retries more times with waits of 2, 4, 8, ...
  // seconds. Gives the ETag. The part is read from its file as it is sent; a read that fails
  // ends the call with its own text, without a retry. With sent_hash, the content hash of the
  // bytes sent goes there when the part is done, computed from the buffers as they were sent.
  // With times, its send, answer and hash are filled in.
  Result<std::string> upload_part(const http::Client& client, const std::string& url,
                                  const PartFile& part, int max_retries,
                                  std::string* sent_hash = nullptr, PartTimes* times = nullptr) const;

 private:
  // Reads the stored refresh token, exchanges it at the service and keeps a rotated one.
  Result<std::string> exchange_refresh_token();

  template <class T>
  Result<T> post_json(const http::Client& client, const TokenCallback& on_token_refreshed,
                      const std::string& path, std::string body);

  std::string base_url_;
  UploadTuning tuning_;
  mutable std::shared_mutex token_mutex_;
  std::string token_;
  std::optional<http::Client> own_client_;
};

// The error text of a refused service answer: its "message" when that is a JSON string, else
// its "error" when that is one, else the body unchanged.
std::string service_error_text(std::string_view body);

// How a part PUT ended: the ETag, another attempt, or a failure that ends the part.
struct PutVerdict {
  enum class Kind { Done, Retry, Fail };
  Kind kind;
  std::string text;  // the ETag (Done), the error text (Fail), or the error if retries run out
};
// Judges one PUT answer (or its absence) for attempt number `attempt` (0 for the first).
PutVerdict judge_part_put(const http::Outcome& outcome, int attempt, int max_retries);

// The part size an existing upload is resumed with, by file size: 10 MiB up to 500 MiB,
// 20 MiB up to 2 GiB, 50 MiB above.
std::uint64_t resume_part_size(std::uint64_t file_size);

class UploadOutcome {
 public:
  static UploadOutcome Completed(std::string media_id) {
    return UploadOutcome(false, std::move(media_id));
  }
  static UploadOutcome Paused() { return UploadOutcome(true, {}); }

  bool paused() const { return paused_; }
  bool completed() const { return !paused_; }
  // The new media record's id (empty when paused).
  const std::string& media_id() const { return media_id_; }

 private:
  UploadOutcome(bool paused, std::string id) : paused_(paused), media_id_(std::move(id)) {}
  bool paused_;
  std::string media_id_;
};

// Uploads the file at the job's proxy_path into its project, starting a new multipart upload or
// resuming the one named by upload_id. Changes only the job's upload_id (when an upload is
// started) and upload_progress (after every part, on a pause, and once the service has completed
// the session) in memory, and reports each change but the pause to on_upload_state (when set);
// the caller stores the job afterwards, whatever the result. A job whose progress says that the
// service completed its session gets only its media record; one whose progress holds every part
// asks for the completion again first. After such a restart the media record is looked up by
// its file name before it is created, so that a record made on the earlier run is not made twice;
// a record that held_elsewhere (when set) names as another job's is not taken. A file whose
// identity is no longer the one stored with an unfinished session is uploaded anew. The parts a
// resume reads again are reported to on_sent_parts_checked; should_pause is asked between its
// reads too, and a pause there leaves the job as it came.
Result<UploadOutcome> upload_multipart(QueueJob& job, std::string_view base_url,
                                       std::string_view access_token,
                                       TokenCallback on_token_refreshed, PauseCheck should_pause,
                                       ProgressCallback on_progress,
                                       std::optional<nlohmann::json> source_metadata,
                                       bool process_with_azure, const UploadTuning& tuning = {},
                                       UploadStateCallback on_upload_state = {},
                                       MediaHeldCheck held_elsewhere = {},
                                       SentPartsProgress on_sent_parts_checked = {});

// The content hashes of the parts of an upload, by part number.
using PartHashes = std::map<std::uint64_t, std::string>;

// What a resume finds when it reads the parts already sent from the file as it is now.
struct SentPartsCheck {
  PartHashes same;      // the hash of every part, when each is what was sent
  std::string differs;  // the reason the session cannot go on with them; empty when all are the same
  bool stopped = false;  // should_stop said so before every part was read: nothing is known
};
// Reads the parts that the progress names as completed from the file (at the part size the
// progress was counted in) and compares each with the hash of what was sent. Fails with "Cannot
// read the file: " and the operating system's text when the file cannot be read, and when the
// progress keeps no hashes. A check of many gigabytes on a slow card takes minutes: should_stop
// is asked before every read of at most a megabyte, and the drive is asked for a few megabytes
// ahead only, so a stop leaves it idle at once; on_checked hears of every 16 MiB.
Result<SentPartsCheck> check_sent_parts(const UploadFile& file, const UploadProgress& progress,
                                        const PauseCheck& should_stop = {},
                                        const SentPartsProgress& on_checked = {});

// The upload's own percentage as the progress records it: its completed parts of the parts the
// file makes at the part size they were counted in, x 100, as the upload reports after each
// part. 0 when it records no part.
double sent_percent(const UploadProgress& progress);

// The job's stored progress says that the service completed its upload session (only the media
// record may be missing): a retry keeps the session instead of uploading again.
bool upload_session_completed(const QueueJob& job);

}  // namespace quillfern
