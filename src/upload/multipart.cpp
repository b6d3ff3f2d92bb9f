// The uploader (upload/multipart.h): the service requests of an upload, each renewing the access
// token once on 401, the part PUT and its verdict, and the text of a refused answer. The upload
// of one job, which drives them, is upload/multipart_job.cpp.
#include "upload/multipart.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "api/records.h"
#include "auth/session.h"
#include "auth/token_store.h"
#include "auth/tokens.h"
#include "base/content_hash.h"
#include "base/log.h"
#include "base/text.h"
#include "http/cookie_jar.h"
#include "json/json.h"
#include "upload/lookup.h"

namespace quillfern {
namespace {

constexpr std::string_view kTarget = "quillfern_proxy_client_lib::upload::multipart";
constexpr const char* kAuthExpired = "Authentication expired. Please sign in again from Settings.";

std::string without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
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
                                                   int max_retries, std::string* sent_hash,
                                                   PartTimes* times) const {
  using Steady = std::chrono::steady_clock;
  Clock& clock = tuning_.clock ? *tuning_.clock : system_clock();
  const Steady::time_point began = times ? Steady::now() : Steady::time_point{};
  Steady::time_point sent{};
  // The hash takes each byte once, from the buffer it is sent from, the first time it is read:
  // a rewind or a further attempt sends bytes that are already in it.
  std::optional<ContentHash> hash;
  if (sent_hash) hash.emplace();
  std::uint64_t hashed = 0;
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
      if (hash && pos + *got > hashed && pos <= hashed) {
        const std::size_t skip = static_cast<std::size_t>(hashed - pos);
        const Steady::time_point from = times ? Steady::now() : Steady::time_point{};
        hash->update(std::string_view(buf + skip, *got - skip));
        if (times) times->hash += Steady::now() - from;
        hashed = pos + *got;
      }
      pos += *got;
      if (times && pos == part.size()) sent = Steady::now();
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
    if (v.kind == PutVerdict::Kind::Done) {
      if (times) {
        const Steady::time_point answered = Steady::now();
        if (sent == Steady::time_point{} || sent < began) sent = answered;
        times->send = sent - began;
        times->answer = answered - sent;
      }
      if (hash) {
        // The service took the whole part, so every byte went out; a body the client skipped
        // over (a seek forward) is hashed from the file.
        std::vector<char> rest(hashed < part.size() ? std::size_t{1} << 16 : 0);
        while (hashed < part.size()) {
          auto got = part.read(hashed, rest.data(), rest.size());
          if (!got) return std::move(got).take_error();
          hash->update(std::string_view(rest.data(), *got));
          hashed += *got;
        }
        *sent_hash = hash->hex();
      }
      return std::move(v.text);
    }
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

}  // namespace quillfern
