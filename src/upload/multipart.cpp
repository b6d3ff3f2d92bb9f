#include "upload/multipart.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <utility>

#include "api/records.h"
#include "auth/session.h"
#include "auth/token_store.h"
#include "auth/tokens.h"
#include "base/log.h"
#include "base/text.h"
#include "http/cookie_jar.h"
#include "json/json.h"
#include "queue/job.h"
#include "upload/lookup.h"

namespace quillfern {
namespace {

constexpr std::string_view kTarget = "quillfern_proxy_client_lib::upload::multipart";
constexpr const char* kAuthExpired = "Authentication expired. Please sign in again from Settings.";

constexpr std::uint64_t kMiB = 1024 * 1024;
// The largest part the agent sends in one request; a service that asks for larger parts (a
// fault or a hostile answer) is refused rather than followed.
constexpr std::uint64_t kMaxPartSize = 512 * kMiB;

std::string without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// Parts of part_size bytes that it takes to hold size bytes; an empty file is one empty part.
std::uint64_t parts_to_hold(std::uint64_t size, std::uint64_t part_size) {
  if (size == 0) return 1;
  return size / part_size + (size % part_size ? 1 : 0);
}

// total parts of part_size bytes reach the end of a file of size bytes (without overflowing).
bool parts_cover(std::uint64_t total, std::uint64_t part_size, std::uint64_t size) {
  if (size == 0) return true;
  return total >= parts_to_hold(size, part_size);
}

// An existing upload can only go on if its parts, cut at part_size, are the parts it was
// started with: the service's part count must be the count the file makes at that size.
bool resume_lines_up(std::uint64_t total, std::uint64_t part_size, std::uint64_t size) {
  if (size == 0) return total <= 1;
  return total == parts_to_hold(size, part_size);
}

// The part size that the job's recorded progress was counted in, when it tells one.
std::optional<std::uint64_t> recorded_part_size(const std::optional<UploadProgress>& p,
                                                std::uint64_t file_size) {
  if (!p || p->completed_parts.empty() || p->total_bytes != file_size) return std::nullopt;
  return p->uploaded_bytes / p->completed_parts.size();
}

UploadProgress progress_of(const std::vector<std::uint64_t>& completed, std::uint64_t part_size,
                           std::uint64_t file_size, std::uint64_t current) {
  UploadProgress p;
  p.uploaded_bytes = static_cast<std::uint64_t>(completed.size()) * part_size;
  p.total_bytes = file_size;
  p.completed_parts = completed;
  p.current_part = current;
  return p;
}

// The progress of a session that the service has completed: every part in, and no current part,
// which no state of a running upload has (a part in flight or the next one is always named).
UploadProgress completed_progress(const std::vector<std::uint64_t>& completed, std::uint64_t part_size,
                                  std::uint64_t file_size) {
  UploadProgress p = progress_of(completed, part_size, file_size, 0);
  p.current_part.reset();
  return p;
}

bool session_completed(const std::optional<UploadProgress>& p, std::uint64_t file_size) {
  return p && !p->current_part && p->total_bytes == file_size && p->uploaded_bytes >= file_size;
}

// Every part of the file is stored as taken by the service, at the recorded part size: the
// completion may have been asked for, and its answer lost.
bool every_part_recorded(const std::optional<UploadProgress>& p, std::uint64_t file_size) {
  const auto part_size = recorded_part_size(p, file_size);
  if (!part_size || *part_size == 0) return false;
  const std::set<std::uint64_t> parts(p->completed_parts.begin(), p->completed_parts.end());
  const std::uint64_t total = parts_to_hold(file_size, *part_size);
  return parts.size() == total && *parts.begin() == 1 && *parts.rbegin() == total;
}

// The service's refusal of a completion it already made.
bool says_already_completed(const std::string& text) {
  return text::to_lower(text).find("already completed") != std::string::npos;
}

// The project's media record for an uploaded file; its metadata is the "media" member of the
// source metadata, when there is one.
Result<UploadOutcome> create_media(MultipartUploader& uploader, const http::Client& client,
                                   const TokenCallback& cb, const std::string& project_id,
                                   const std::string& upload_name,
                                   const std::optional<nlohmann::json>& source_metadata,
                                   bool process_with_azure) {
  std::optional<nlohmann::json> media;
  if (source_metadata && source_metadata->is_object()) {
    if (auto it = source_metadata->find("media"); it != source_metadata->end()) media = *it;
  }
  auto record = uploader.create_media_record(client, cb, project_id, upload_name, media, process_with_azure);
  if (!record) return std::move(record).take_error();
  log::info(kTarget, "Media record created/updated: {}", record->data.id);
  return UploadOutcome::Completed(record->data.id);
}

// The media record of an upload that an earlier run completed. That run may have sent the
// record's request and ended before its answer came: the project is searched for a record of
// the upload's name first, and one is created only when there is none. The service's record
// carries no upload id, so a record of the same name that was in the project before counts as
// this upload's. A failed search does not stop the upload: the record is created, as a run
// without the earlier one would.
Result<UploadOutcome> media_after_restart(MultipartUploader& uploader, const http::Client& client,
                                          const TokenCallback& cb, const std::string& project_id,
                                          const std::string& upload_name,
                                          const std::optional<nlohmann::json>& source_metadata,
                                          bool process_with_azure) {
  const std::size_t dot = upload_name.find('.');
  auto found = uploader.search_media(client, cb, project_id, upload_name.substr(0, dot));
  if (!found) {
    log::warn(kTarget, "Could not look for the media record of {}: {}", upload_name, found.error());
  } else if (auto id = find_media_record(found->data, upload_name)) {
    log::info(kTarget, "Media record of {} already exists: {}", upload_name, *id);
    return UploadOutcome::Completed(*id);
  }
  return create_media(uploader, client, cb, project_id, upload_name, source_metadata, process_with_azure);
}

}  // namespace

// ---- Uploader ----

MultipartUploader::MultipartUploader(std::string_view base_url, std::string access_token,
                                     UploadTuning tuning)
    : base_url_(without_trailing_slashes(base_url)),
      tuning_(tuning),
      token_(std::move(access_token)) {
  http::ClientOptions options;
  options.timeout = tuning_.refresh_timeout;
  options.cookie_jar = std::make_shared<http::CookieJar>();
  auto client = http::Client::create(std::move(options));
  if (client) own_client_.emplace(std::move(client).value());
}

std::string MultipartUploader::current_token() const {
  std::shared_lock lock(token_mutex_);
  return token_;
}

Result<std::string> MultipartUploader::refresh_upload_token() {
  return refresh_upload_token(auth::session().ticket());
}

Result<std::string> MultipartUploader::refresh_upload_token(std::uint64_t ticket) {
  // The exchange is a renewal of the process's session, which runs one at a time: the service
  // accepts a refresh token once, so two parties that renew at the same time must not both
  // spend the stored one. A party that waited while another renewal succeeded takes that
  // renewal's access token.
  std::string error;
  auto renewal = auth::session().renew(ticket, [&]() -> std::optional<std::string> {
    auto exchanged = exchange_refresh_token();
    if (!exchanged) {
      error = exchanged.error();
      return std::nullopt;
    }
    return std::move(exchanged).value();
  });
  if (!renewal.access_token) return fail(std::move(error));
  {
    std::unique_lock lock(token_mutex_);
    token_ = *renewal.access_token;
  }
  if (renewal.shared) log::info(kTarget, "Took the access token of a renewal that just finished");
  else log::info(kTarget, "Token refreshed successfully");
  return std::move(*renewal.access_token);
}

Result<std::string> MultipartUploader::exchange_refresh_token() {
  auto refresh = auth::get_refresh_token_for(base_url_);  // only its issuer ever receives it
  if (!refresh) {
    log::error(kTarget, "No refresh token found in keyring");
    return fail("No refresh token stored. Please sign in again from Settings.");
  }
  log::info(kTarget, "Found refresh token, attempting refresh...");
  const std::string url = base_url_ + "/api/auth/refresh";
  log::info(kTarget, "Attempting token refresh at: {}", url);
  if (!own_client_) return fail("Failed to create HTTP client");

  http::Request req;
  req.method = http::Method::Post;
  req.url = url;
  req.header("Cookie", "refresh_token=" + *refresh);
  auto out = own_client_->send(req);
  if (!out) return fail(out.error());

  // A rotated refresh token is kept whatever the status says; the last one set stays.
  for (const auto& rotated : auth::rotated_refresh_tokens(out->headers)) {
    auth::store_refresh_token(rotated);
    log::info(kTarget, "Refresh token rotated and stored");
  }
  if (!out->success())
    return fail(fmt::format("Token refresh failed ({}): {}", out->status_text(),
                            out->text_or_empty()));
  if (out->body_error) return fail(out->body_error->message);
  auto answer = json::from_http_body<RefreshResponse>(out->body);
  if (!answer) return std::move(answer).take_error();
  return std::move(answer->token);
}

Result<http::Response> MultipartUploader::send_with_refresh(const RequestFactory& factory,
                                                            const TokenCallback& on_token_refreshed) {
  // Taken before the send: a renewal that another party finishes after this point answers
  // this request's 401 too.
  const auto ticket = auth::session().ticket();
  auto answer = factory(current_token());
  if (!answer || answer->status != 401) return answer;

  log::info(kTarget, "Got 401 Unauthorized - token may have expired");
  auto renewed = refresh_upload_token(ticket);
  if (!renewed) {
    log::error(kTarget, "Token refresh failed: {}", renewed.error());
    return fail(kAuthExpired);
  }
  if (on_token_refreshed) on_token_refreshed(*renewed);
  log::info(kTarget, "Token refreshed, retrying request...");
  return factory(*renewed);
}

template <class T>
Result<T> MultipartUploader::post_json(const http::Client& client,
                                       const TokenCallback& on_token_refreshed,
                                       const std::string& path, std::string body) {
  const std::string url = base_url_ + path;
  RequestFactory factory = [&](const std::string& token) -> Result<http::Response> {
    http::Request req;
    req.method = http::Method::Post;
    req.url = url;
    req.header("Authorization", "Bearer " + token);
    req.header("Content-Type", "application/json");
    req.body = body;
    auto out = client.send(req);
    if (!out) return fail("Request failed: " + out.error());
    return std::move(out).value();
  };
  auto answer = send_with_refresh(factory, on_token_refreshed);
  if (!answer) return std::move(answer).take_error();
  if (answer->success()) {
    if (answer->body_error) return fail(answer->body_error->message);
    return json::from_http_body<T>(answer->body);
  }
  return fail(service_error_text(answer->text_or_empty()));
}

Result<StartUploadResponse> MultipartUploader::start_upload(const http::Client& client,
                                                            const TokenCallback& cb,
                                                            const std::string& project_id,
                                                            const std::string& file_name,
                                                            std::uint64_t file_size) {
  StartUploadRequest body;
  body.file_name = file_name;
  body.project_id = project_id;
  body.file_size = file_size;
  return post_json<StartUploadResponse>(client, cb, "/api/project/media/start-upload",
                                        to_json_text(body));
}

Result<ResumeUrlsResponse> MultipartUploader::get_resume_urls(const http::Client& client,
                                                              const TokenCallback& cb,
                                                              const std::string& upload_id,
                                                              const std::string& project_id) {
  return post_json<ResumeUrlsResponse>(client, cb, "/api/project/media/get-resume-urls",
                                       to_json_text(UploadSessionRequest{upload_id, project_id}));
}

Result<NextBatchResponse> MultipartUploader::get_next_batch(const http::Client& client,
                                                            const TokenCallback& cb,
                                                            const std::string& upload_id,
                                                            const std::string& project_id) {
  return post_json<NextBatchResponse>(client, cb, "/api/project/media/get-next-batch",
                                      to_json_text(UploadSessionRequest{upload_id, project_id}));
}

Result<ChunkStatusResponse> MultipartUploader::update_chunk_status(
    const http::Client& client, const TokenCallback& cb, const std::string& upload_id,
    std::uint64_t part_number, const std::string& etag, const std::string& project_id) {
  ChunkStatusRequest body{upload_id, part_number, etag, project_id};
  return post_json<ChunkStatusResponse>(client, cb, "/api/project/media/update-chunk-status",
                                        to_json_text(body));
}

Result<CompleteUploadResponse> MultipartUploader::complete_upload(const http::Client& client,
                                                                  const TokenCallback& cb,
                                                                  const std::string& upload_id,
                                                                  const std::string& project_id) {
  return post_json<CompleteUploadResponse>(
      client, cb, "/api/project/media/complete-upload",
      to_json_text(UploadSessionRequest{upload_id, project_id}));
}

Result<CreateMediaResponse> MultipartUploader::create_media_record(
    const http::Client& client, const TokenCallback& cb, const std::string& project_id,
    const std::string& file_name, const std::optional<nlohmann::json>& metadata,
    bool process_with_azure) {
  CreateMediaRequest body;
  body.file.name = file_name;
  body.process_with_azure = process_with_azure;
  body.metadata = metadata;
  // The project id goes into the path as it is, like the service's own web application does.
  return post_json<CreateMediaResponse>(client, cb, "/api/project/" + project_id + "/media",
                                        to_json_text(body));
}

Result<upload::MediaListResponse> MultipartUploader::search_media(const http::Client& client,
                                                                  const TokenCallback& cb,
                                                                  const std::string& project_id,
                                                                  const std::string& term) {
  const std::string url = base_url_ + "/api/project/" + text::percent_encode_path_segment(project_id) +
                          "/media?search=" + text::percent_encode_query_value(term);
  RequestFactory factory = [&](const std::string& token) -> Result<http::Response> {
    http::Request req(http::Method::Get, url);
    req.header("Authorization", "Bearer " + token);
    auto out = client.send(req);
    if (!out) return fail("Request failed: " + out.error());
    return std::move(out).value();
  };
  auto answer = send_with_refresh(factory, cb);
  if (!answer) return std::move(answer).take_error();
  if (!answer->success()) return fail(service_error_text(answer->text_or_empty()));
  if (answer->body_error) return fail(answer->body_error->message);
  return json::from_http_body<upload::MediaListResponse>(answer->body);
}

// ---- Part PUT ----

PutVerdict judge_part_put(const http::Outcome& outcome, int attempt, int max_retries) {
  auto again_or = [&](std::string last_error) {
    if (attempt < max_retries) return PutVerdict{PutVerdict::Kind::Retry, std::move(last_error)};
    return PutVerdict{PutVerdict::Kind::Fail, std::move(last_error)};
  };
  if (!outcome) {
    const http::Failure& f = outcome.failure();
    std::string text = "Upload failed: " + f.message;
    // A PUT to a presigned part URL is idempotent, so a connection that broke while the part
    // was sent or before its answer came (reset, empty answer, send or receive error) is tried
    // again like a refused connection. A request refused before sending or stopped by us is not.
    if (f.kind == http::FailureKind::Connect || f.kind == http::FailureKind::Timeout ||
        f.kind == http::FailureKind::Transfer)
      return again_or(std::move(text));
    return PutVerdict{PutVerdict::Kind::Fail, std::move(text)};
  }
  const http::Response& r = *outcome;
  if (r.success()) {
    auto etag = r.header("etag");
    if (!etag || !text::is_visible_ascii(*etag))
      return PutVerdict{PutVerdict::Kind::Fail, "Missing ETag header"};
    return PutVerdict{PutVerdict::Kind::Done, *etag};
  }
  if (r.status == 429) return again_or("Upload failed: rate limited");
  return again_or("Upload failed: " + r.status_text());
}

Result<std::string> MultipartUploader::upload_part(const http::Client& client,
                                                   const std::string& url, const PartFile& part,
                                                   int max_retries) const {
  Clock& clock = tuning_.clock ? *tuning_.clock : system_clock();
  for (int attempt = 0;;) {
    // The body is read from the file as libcurl sends it, straight into libcurl's own buffer.
    // libcurl may move back (a seek) to send the part again on a fresh connection when a
    // kept-alive one turns out dead. A failed read is no failure of the link: it ends the call
    // with its own text instead of a retry.
    std::uint64_t pos = 0;
    std::optional<std::string> read_error;
    http::BodyReader body;
    body.size = part.size();
    body.read = [&](char* buf, std::size_t n) -> std::int64_t {
      auto got = part.read(pos, buf, n);
      if (!got) {
        read_error = got.error();
        return -1;
      }
      pos += *got;
      return static_cast<std::int64_t>(*got);
    };
    body.seek = [&](std::uint64_t offset) {
      if (offset > part.size()) return false;
      pos = offset;
      return true;
    };
    http::Request req;
    req.method = http::Method::Put;
    req.url = url;
    req.body_reader = std::move(body);
    req.stall_timeouts = tuning_.part_timeouts;
    // Storage error bodies are not read; drop them as they come.
    req.on_body = [](std::string_view) { return true; };
    http::Outcome outcome = client.send(req);
    if (read_error) return fail(std::move(*read_error));
    PutVerdict v = judge_part_put(outcome, attempt, max_retries);
    if (v.kind == PutVerdict::Kind::Done) return std::move(v.text);
    if (v.kind == PutVerdict::Kind::Fail) return fail(std::move(v.text));
    ++attempt;
    clock.sleep_for(std::chrono::seconds(std::uint64_t{1} << attempt));
  }
}

// ---- Refused answers ----

std::string service_error_text(std::string_view body) {
  auto value = json::parse_value(body);
  if (!value || !value->is_object()) return std::string(body);
  const nlohmann::json& obj = *value;
  if (auto m = obj.find("message"); m != obj.end())
    return m->is_string() ? m->get<std::string>() : std::string(body);
  if (auto e = obj.find("error"); e != obj.end() && e->is_string()) return e->get<std::string>();
  return std::string(body);
}

std::uint64_t resume_part_size(std::uint64_t file_size) {
  if (file_size <= 500 * kMiB) return 10 * kMiB;
  if (file_size <= 2048 * kMiB) return 20 * kMiB;
  return 50 * kMiB;
}

// ---- The upload of one job ----

namespace {

struct Session {
  std::string upload_id;
  std::uint64_t part_size = 0;
  std::uint64_t total = 0;
  std::vector<PresignedUrl> batch;
  std::vector<std::uint64_t> completed;
};

}  // namespace

Result<UploadOutcome> upload_multipart(QueueJob& job, std::string_view base_url,
                                       std::string_view access_token,
                                       TokenCallback on_token_refreshed, PauseCheck should_pause,
                                       ProgressCallback on_progress,
                                       std::optional<nlohmann::json> source_metadata,
                                       bool process_with_azure, const UploadTuning& tuning,
                                       UploadStateCallback on_upload_state) {
  http::ClientOptions client_options;
  client_options.timeout = tuning.request_timeout;
  auto made = http::Client::create(std::move(client_options));
  if (!made) return std::move(made).take_error();
  const http::Client& client = *made;
  auto uploader = std::make_shared<MultipartUploader>(base_url, std::string(access_token), tuning);
  const TokenCallback& cb = on_token_refreshed;

  if (!job.proxy_path) return fail("No proxy path set");
  // One descriptor for the whole upload: the size declared to the service and every part come
  // from the file as it was opened here, and a file changed in place meanwhile ends the upload
  // before another part goes out.
  auto opened = UploadFile::open(*job.proxy_path);
  if (!opened) return std::move(opened).take_error();
  const UploadFile& file = *opened;
  const std::uint64_t file_size = file.size();

  const std::string upload_name =
      job.matched_proxy_id ? job.file_name() : proxy_file_name(job.file_name());

  // The service completed this session on an earlier run, which ended before the job was stored
  // complete: only the media record is missing. A resume request cannot work for a completed
  // session, and a new upload would put the file into the project twice.
  if (job.upload_id && session_completed(job.upload_progress, file_size)) {
    log::info(kTarget, "Upload {} was completed before; creating its media record", *job.upload_id);
    return media_after_restart(*uploader, client, cb, job.project_id, upload_name, source_metadata,
                               process_with_azure);
  }

  // Every part was taken on an earlier run, which may have asked for the completion and ended
  // before its answer came (a resume request is refused for a completed session). The
  // completion is asked for again, and the service's "already completed" is its answer. Any
  // other refusal goes on with a resume, which sends whatever the service turns out to lack.
  if (job.upload_id && every_part_recorded(job.upload_progress, file_size)) {
    log::info(kTarget, "Upload {} has every part; completing it", *job.upload_id);
    auto completed = uploader->complete_upload(client, cb, *job.upload_id, job.project_id);
    if (completed || says_already_completed(completed.error())) {
      if (completed) log::info(kTarget, "S3 upload complete: {}", completed->location);
      else log::info(kTarget, "Upload {} was already completed", *job.upload_id);
      const UploadProgress& p = *job.upload_progress;
      job.upload_progress = completed_progress(p.completed_parts, p.uploaded_bytes / p.completed_parts.size(), file_size);
      if (on_upload_state) on_upload_state(job);
      return media_after_restart(*uploader, client, cb, job.project_id, upload_name, source_metadata,
                                 process_with_azure);
    }
    log::info(kTarget, "Upload {} could not be completed ({}); resuming it", *job.upload_id, completed.error());
  }

  std::optional<Session> session;
  if (job.upload_id) {
    log::info(kTarget, "Resuming upload: {}", *job.upload_id);
    auto resume = uploader->get_resume_urls(client, cb, *job.upload_id, job.project_id);
    if (!resume) return std::move(resume).take_error();
    const std::uint64_t part_size = resume_part_size(file_size);
    // Parts cut at the resume size must be the parts the upload was started with, or the
    // assembled file would be wrong. The service's part count must be the one the file makes
    // at that size, and the part size an earlier call recorded (if any) must be that size.
    const auto earlier = recorded_part_size(job.upload_progress, file_size);
    if (!resume_lines_up(resume->total_chunks, part_size, file_size)) {
      log::info(kTarget,
                "Upload {} cannot be resumed: its part count {} does not fit {}-byte parts of "
                "this {}-byte file; starting a new upload",
                *job.upload_id, resume->total_chunks, part_size, file_size);
    } else if (earlier && *earlier != part_size) {
      log::info(kTarget,
                "Upload {} cannot be resumed: it was sent in {}-byte parts, a resume sends "
                "{}-byte parts; starting a new upload",
                *job.upload_id, *earlier, part_size);
    } else if (!earlier && !resume->uploaded_parts.empty()) {
      // The service took parts whose size this agent never recorded (it ended while a part's
      // report was answered): they may be cut at another size than a resume cuts.
      log::info(kTarget,
                "Upload {} cannot be resumed: the service holds {} of its parts, of a size that "
                "was never recorded; starting a new upload",
                *job.upload_id, resume->uploaded_parts.size());
    } else {
      session = Session{*job.upload_id, part_size, resume->total_chunks,
                        std::move(resume->missing_parts), std::move(resume->uploaded_parts)};
    }
  }
  if (!session) {
    log::info(kTarget, "Starting new upload for: {}", upload_name);
    auto started = uploader->start_upload(client, cb, job.project_id, upload_name, file_size);
    if (!started) return std::move(started).take_error();
    std::uint64_t chunk = started->dynamic_config.chunk_size;
    if (chunk == 0) return fail("The upload service gave a part size of 0 bytes");
    if (chunk > kMaxPartSize)
      return fail(fmt::format("The upload service gave a part size of {} bytes, above the limit of {} bytes", chunk,
                              kMaxPartSize));
    if (!parts_cover(started->total_chunks, chunk, file_size))
      return fail(fmt::format(
          "The upload service gave {} parts of {} bytes, too few for a file of {} bytes",
          started->total_chunks, chunk, file_size));
    job.upload_id = started->upload_id;
    if (on_upload_state) on_upload_state(job);
    session = Session{started->upload_id, chunk, started->total_chunks,
                      std::move(started->presigned_urls), {}};
  }

  Session& s = *session;
  std::set<std::uint64_t> done(s.completed.begin(), s.completed.end());
  bool has_more = s.total > s.completed.size() + s.batch.size();

  while (!s.batch.empty() || has_more) {
    std::vector<PresignedUrl> batch = std::move(s.batch);
    s.batch.clear();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const PresignedUrl& target = batch[i];
      if (should_pause && should_pause()) {
        log::info(kTarget, "Upload paused at part {}/{}", s.completed.size(), s.total);
        job.upload_progress = progress_of(s.completed, s.part_size, file_size, target.part_number);
        return UploadOutcome::Paused();
      }
      if (done.count(target.part_number)) continue;
      {
        if (auto same = file.check_unchanged(); !same) return std::move(same).take_error();
        const PartFile part = PartFile::of(file, target.part_number, s.part_size);
        auto etag = uploader->upload_part(client, target.url, part, MAX_PART_RETRIES);
        if (!etag) return std::move(etag).take_error();
        // A part read while the file was being written may mix old and new bytes: it is not
        // reported, so the service never counts it.
        if (auto same = file.check_unchanged(); !same) return std::move(same).take_error();
        auto reported = uploader->update_chunk_status(client, cb, s.upload_id, target.part_number,
                                                      *etag, job.project_id);
        if (!reported) return std::move(reported).take_error();
      }
      s.completed.push_back(target.part_number);
      done.insert(target.part_number);
      if (on_progress)
        on_progress(s.total ? static_cast<double>(s.completed.size()) /
                                  static_cast<double>(s.total) * 100.0
                            : 100.0);
      job.upload_progress = progress_of(s.completed, s.part_size, file_size, target.part_number);
      if (on_upload_state) on_upload_state(job);
    }
    if (should_pause && should_pause()) {
      log::info(kTarget, "Upload paused after batch, {} parts complete", s.completed.size());
      return UploadOutcome::Paused();
    }
    if (has_more && s.completed.size() < s.total) {
      auto next = uploader->get_next_batch(client, cb, s.upload_id, job.project_id);
      if (!next) return std::move(next).take_error();
      s.batch = std::move(next->presigned_urls);
      has_more = next->has_more_batches;
      bool brings_new = std::any_of(s.batch.begin(), s.batch.end(),
                                    [&](const PresignedUrl& u) { return !done.count(u.part_number); });
      if (has_more && !brings_new)
        return fail("The upload service announced more part URLs but sent none that are still missing");
    } else {
      has_more = false;
    }
  }

  // Complete only a whole file: every part 1..total must be in. Otherwise the upload id stays in
  // the job, so that a retry resumes with the parts the service holds.
  std::uint64_t held = std::count_if(done.begin(), done.end(),
                                     [&](std::uint64_t n) { return n >= 1 && n <= s.total; });
  if (held < s.total)
    return fail(fmt::format(
        "Only {} of {} parts reached the upload service; retry to resume the upload", held,
        s.total));

  auto completed = uploader->complete_upload(client, cb, s.upload_id, job.project_id);
  if (!completed) return std::move(completed).take_error();
  log::info(kTarget, "S3 upload complete: {}", completed->location);
  job.upload_progress = completed_progress(s.completed, s.part_size, file_size);
  if (on_upload_state) on_upload_state(job);

  return create_media(*uploader, client, cb, job.project_id, upload_name, source_metadata,
                      process_with_azure);
}

}  // namespace quillfern
