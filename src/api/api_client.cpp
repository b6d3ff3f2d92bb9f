/*
 * Sends authorized GET requests to the service and decodes the JSON answers into records or error
 * texts. Both public queries build an escaped path and pass it to send_with_refresh, which on a
 * 401 obtains a new access token and repeats the request once. Concurrent requests on one client
 * share a single renewal through refresh_mutex_ and its condition variable, while auth::session()
 * coordinates with renewals made elsewhere. The current token sits under token_mutex_ and is read
 * afresh for each request, which is how a retry picks up the new one.
 */
#include "api/api_client.h"

#include <nlohmann/json.hpp>

#include "api/records.h"
#include "auth/session.h"
#include "auth/token_store.h"
#include "auth/tokens.h"
#include "base/log.h"
#include "base/text.h"
#include "http/cookie_jar.h"
#include "http/json_body.h"
#include "json/json.h"

namespace quillfern {
namespace {

constexpr std::string_view kTarget = "quillfern_proxy_client_lib::api";
// Returned both when the refresh path itself answers 401 and when a renewal ends without a token
// but also without an error text of its own.
constexpr const char* kRefreshFailed = "Token refresh failed - please sign in again";

std::string without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// One path segment of a value. A value of "." or ".." would be taken as a step within the
// path (and folded away before sending), so its dots are escaped too.
std::string path_segment(std::string_view value) {
  if (value == ".") return "%2E";
  if (value == "..") return "%2E%2E";
  return text::percent_encode_path_segment(value);
}

}  // namespace

Result<std::shared_ptr<ApiClient>> ApiClient::create(std::string_view base_url, std::string access_token) {
  return create(base_url, std::move(access_token), Options{});
}

Result<std::shared_ptr<ApiClient>> ApiClient::create(std::string_view base_url, std::string access_token,
                                                     Options options) {
  http::ClientOptions http_options;
  http_options.timeout = options.timeout;
  // Each client gets a jar of its own, so cookies set for one ApiClient are not seen by another.
  http_options.cookie_jar = std::make_shared<http::CookieJar>();
  auto client = http::Client::create(http_options);
  if (!client) return fail("Failed to create HTTP client: " + client.error());
  return std::make_shared<ApiClient>(without_trailing_slashes(base_url), std::move(access_token),
                                     std::move(client).value());
}

ApiClient::ApiClient(std::string base_url, std::string token, http::Client client)
    : base_url_(std::move(base_url)), client_(std::move(client)), token_(std::move(token)) {}

// Returns a copy made under the shared lock, so a renewal replacing token_ cannot change the
// string while a header is being built from it.
std::string ApiClient::current_token() const {
  std::shared_lock lock(token_mutex_);
  return token_;
}

// A null body sends the request without one. The token is read at the time of the call, so calling
// this again after a renewal is enough to use the new token.
Result<http::Response> ApiClient::send_authorized(http::Method method, const std::string& url,
                                                  const nlohmann::json* body) {
  http::Request request(method, url);
  request.header("Authorization", "Bearer " + current_token());
  if (body) http::json_body(request, json::write_value(*body));
  return client_.send(request).into_result();
}

Result<http::Response> ApiClient::send_with_refresh(std::string_view path) {
  const std::string url = base_url_ + std::string(path);
  // Any renewal that succeeds from here on is newer than the token this request carries.
  const auto ticket = auth::session().ticket();
  auto first = send_authorized(http::Method::Get, url);
  // Transport errors and every status other than 401, a 500 for instance, go back unchanged for
  // the caller to judge.
  if (!first || first->status != 401) return first;
  // A 401 from the refresh path must not start another refresh.
  if (path.find("/auth/refresh") != std::string_view::npos) return fail(kRefreshFailed);

  log::info(kTarget, "Got 401, attempting token refresh...");
  bool waited = false;
  {
    std::unique_lock lock(refresh_mutex_);
    if (refreshing_) {
      // Waiting for the count to change, not for refreshing_ to turn false, lets a waiter leave
      // even if the next renewal has already begun. If it saw 4 and the count is now 5, its
      // renewal is over, whatever refreshing_ says.
      const auto seen = renewals_finished_;
      refresh_done_.wait(lock, [&] { return renewals_finished_ != seen; });
      waited = true;
    } else {
      refreshing_ = true;
    }
  }
  if (!waited) {
    std::string error;
    // The exchange runs without refresh_mutex_, so other requests that get a 401 meanwhile can
    // take the lock and join the wait.
    const auto outcome = refresh_exchange(ticket, error);
    {
      // Flag and count change together under the lock, so a waiter cannot check the old count and
      // then miss the notification.
      std::lock_guard lock(refresh_mutex_);
      refreshing_ = false;
      ++renewals_finished_;
    }
    refresh_done_.notify_all();
    if (outcome == RefreshOutcome::Failed) return fail(std::move(error));
    if (outcome == RefreshOutcome::NotRefreshed) return fail(kRefreshFailed);
  }
  log::info(kTarget, "Token refreshed, retrying request...");
  // There is no loop: a second 401 is returned as the answer. A request that waited comes here
  // without knowing the renewal's outcome and uses whatever token is current.
  return send_authorized(http::Method::Get, url);
}

// Fills error only when it returns Failed, which covers a request that got no answer and a success
// answer that cannot be decoded. A missing refresh token or a refusing status gives NotRefreshed.
ApiClient::RefreshOutcome ApiClient::refresh_exchange(std::uint64_t ticket, std::string& error) {
  const std::string refresh_url = base_url_ + "/api/auth/refresh";

  RefreshOutcome outcome = RefreshOutcome::NotRefreshed;
  // Runs only when no renewal of another party has answered this request's 401 already.
  const auto renewal = auth::session().renew(ticket, [&]() -> std::optional<std::string> {
    log::info(kTarget, "Calling refresh endpoint: {}", http::redact_url(refresh_url));
    // Only the service that issued the refresh token ever receives it.
    const auto refresh_token = auth::get_refresh_token_for(base_url_);
    if (!refresh_token) {
      log::error(kTarget, "No refresh token found for ApiClient refresh");
      return std::nullopt;
    }
    http::Request request(http::Method::Post, refresh_url);
    // The refresh token travels as a cookie set by hand, and the expired access token is not sent
    // along.
    request.header("Cookie", "refresh_token=" + *refresh_token);
    auto answer = client_.send(request);
    if (!answer) {
      outcome = RefreshOutcome::Failed;
      error = answer.error();
      return std::nullopt;
    }
    // A rotated refresh token is kept whatever the status: the old one is spent either way.
    for (const auto& rotated : auth::rotated_refresh_tokens(answer->headers)) {
      auth::store_refresh_token(rotated);
      log::info(kTarget, "Refresh token rotated and stored (ApiClient)");
    }
    // The status and body of a refusal go to the log only; outcome stays NotRefreshed, so the
    // caller sees the sign-in message.
    if (!answer->success()) {
      log::error(kTarget, "Token refresh failed ({}): {}", answer->status_text(), answer->text_or_empty());
      return std::nullopt;
    }
    auto decoded = http::decode_json<RefreshResponse>(*answer);
    if (!decoded) {
      outcome = RefreshOutcome::Failed;
      error = decoded.error();
      return std::nullopt;
    }
    return std::move(decoded->token);
  });

  // The token may come from the exchange above or from another party's renewal; both are stored in
  // token_ below, or this client would retry with the old one.
  if (!renewal.access_token) return outcome;
  {
    std::unique_lock lock(token_mutex_);
    token_ = *renewal.access_token;
  }
  if (renewal.shared) {
    log::info(kTarget, "Token already refreshed by another request, using it (ApiClient)");
  } else {
    log::info(kTarget, "Token refreshed successfully (ApiClient)");
  }
  return RefreshOutcome::Refreshed;
}

Result<DownloadUrlApiResponse> ApiClient::get_download_url(std::string_view project_id, std::string_view media_id,
                                                           std::string_view download_type) {
  const std::string path = "/api/project/" + path_segment(project_id) + "/media/" + path_segment(media_id) +
                           "/download-url?type=" + text::percent_encode_query_value(download_type);
  // URLs are logged only in redacted form, and the success line below names the file and type but
  // not the download URL received.
  log::info(kTarget, "get_download_url: Requesting URL: {}", http::redact_url(base_url_ + path));
  auto answer = send_with_refresh(path);
  if (!answer) return std::move(answer).take_error();
  log::info(kTarget, "get_download_url: Response status: {}", answer->status_text());
  if (answer->success()) {
    auto record = http::decode_json<DownloadUrlApiResponse>(*answer);
    if (!record) return record;
    log::info(kTarget, "get_download_url: Got URL for {} (type={})", record->filename, record->type);
    return record;
  }
  const std::string body = answer->text_or_empty();
  log::error(kTarget, "get_download_url: Failed with status={}, body={}", answer->status_text(), body);
  return fail("Failed to get download URL (" + answer->status_text() + "): " + body);
}

// Callers get the items without the envelope around them. A failed send, an undecodable body and a
// non-success status all come back as errors, the last with its status and body in the text.
Result<std::vector<ApiMediaItem>> ApiClient::get_project_media(std::string_view project_id) {
  const std::string path = "/api/project/" + path_segment(project_id) + "/media?per_page=1000&thumbnail=true";
  auto answer = send_with_refresh(path);
  if (!answer) return std::move(answer).take_error();
  if (answer->success()) {
    auto list = http::decode_json<MediaListResponse>(*answer);
    if (!list) return std::move(list).take_error();
    return std::move(list->data);
  }
  return fail("Failed to get project media (" + answer->status_text() + "): " + answer->text_or_empty());
}

}  // namespace quillfern
