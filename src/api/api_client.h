// The service client of the media and download side: authorised requests with the bearer access
// token, one renewal of the token on HTTP 401 and one resend, and the download-URL request.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/media_records.h"
#include "base/result.h"
#include "http/http.h"

namespace quillfern {

class ApiClient {
 public:
  struct Options {
    std::chrono::milliseconds timeout{std::chrono::seconds(300)};  // total, per request
  };

  // Fails with "Failed to create HTTP client: {}" when the HTTP client cannot be built.
  static Result<std::shared_ptr<ApiClient>> create(std::string_view base_url, std::string access_token);
  static Result<std::shared_ptr<ApiClient>> create(std::string_view base_url, std::string access_token, Options options);

  // Sends one request with "Authorization: Bearer {token}" and, when given, the JSON body.
  // Any answer comes back, whatever its status; an error is the HTTP client's.
  Result<http::Response> send_authorized(http::Method method, const std::string& url,
                                         const nlohmann::json* body = nullptr);

  // GET of base_url followed by path. On 401 renews the access token once and resends once; the
  // second answer comes back as it is (a second 401 included).
  Result<http::Response> send_with_refresh(std::string_view path);

  // GET /api/project/{project}/media/{media}/download-url?type={type}.
  Result<DownloadUrlApiResponse> get_download_url(std::string_view project_id, std::string_view media_id,
                                                  std::string_view download_type);

  // GET /api/project/{project}/media?per_page=1000&thumbnail=true: the media list's entries.
  Result<std::vector<ApiMediaItem>> get_project_media(std::string_view project_id);

  const std::string& base_url() const { return base_url_; }
  std::string current_token() const;

  ApiClient(std::string base_url, std::string token, http::Client client);

 private:
  enum class RefreshOutcome { Refreshed, NotRefreshed, Failed };
  RefreshOutcome refresh_exchange(std::uint64_t ticket, std::string& error);

  std::string base_url_;
  http::Client client_;

  mutable std::shared_mutex token_mutex_;
  std::string token_;

  // Renewals of this client: one at a time; a request that meets 401 meanwhile waits for the
  // running one to end and then resends.
  std::mutex refresh_mutex_;
  std::condition_variable refresh_done_;
  bool refreshing_ = false;
  std::uint64_t renewals_finished_ = 0;
};

}  // namespace quillfern
