/*
 * Fetches what a share link gives access to, with the share token in the query string as the only
 * credential. Both requests follow one path: build a client for this call, join the trimmed base
 * URL with percent-encoded parameters, send a GET, then decode a success answer or turn any other
 * status into an error holding status and body. Errors from sending and decoding go back to the
 * caller. No state is kept between calls.
 */
#include "api/shared_links.h"

#include "base/log.h"
#include "base/text.h"
#include "http/http.h"
#include "http/json_body.h"

namespace quillfern {
namespace {

constexpr std::string_view kTarget = "quillfern_proxy_client_lib::api";

// The paths appended later begin with "/", so "base//" is cut to "base" to avoid doubled slashes.
// A text of slashes alone becomes empty.
std::string without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// The 30 seconds replace the client's default timeout. A build failure is reported with this fixed
// text; the underlying error is dropped.
Result<http::Client> share_client() {
  http::ClientOptions options;
  options.timeout = std::chrono::seconds(30);
  auto client = http::Client::create(options);
  if (!client) return fail("Failed to create HTTP client");
  return client;
}

}  // namespace

std::string extract_share_token(std::string_view link_or_token) {
  const auto at = link_or_token.find("token=");
  if (at == std::string_view::npos) return std::string(link_or_token);
  const auto rest = link_or_token.substr(at + 6);
  // For "page?token=abc&x=1", at is 5 and rest starts at 11 as "abc&x=1"; "&" is found at 3,
  // leaving "abc". Without an "&", find gives npos and substr keeps the whole rest.
  return std::string(rest.substr(0, rest.find('&')));
}

Result<std::vector<SharedMediaItem>> get_shared_media(std::string_view base_url, std::string_view token) {
  auto client = share_client();
  if (!client) return std::move(client).take_error();
  const std::string prefix = without_trailing_slashes(base_url) + "/api/media/shared?token=";
  // Logs the prefix only, which ends at "token=", so this line does not contain the share token.
  log::info(kTarget, "get_shared_media: Requesting {}", prefix);
  auto answer = client->send(http::Request(http::Method::Get, prefix + text::percent_encode_query_value(token)));
  if (!answer) return fail(answer.error());
  if (answer->success()) {
    auto decoded = http::decode_json<SharedMediaResponse>(*answer);
    if (!decoded) return std::move(decoded).take_error();
    log::info(kTarget, "get_shared_media: Got {} items", decoded->data.size());
    return std::move(decoded->data);
  }
  const std::string body = answer->text_or_empty();
  log::error(kTarget, "get_shared_media: Failed with status={}, body={}", answer->status_text(), body);
  return fail("Failed to get shared media (" + answer->status_text() + "): " + body);
}

Result<std::string> get_shared_download_url(std::string_view base_url, std::string_view token,
                                            std::string_view filename, std::string_view download_type) {
  auto client = share_client();
  if (!client) return std::move(client).take_error();
  // Each value is encoded on its own, so an "&" or "=" in a file name cannot start another
  // parameter.
  const std::string url = without_trailing_slashes(base_url) +
                          "/api/media/shared/download-url?token=" + text::percent_encode_query_value(token) +
                          "&filename=" + text::percent_encode_query_value(filename) +
                          "&type=" + text::percent_encode_query_value(download_type);
  log::info(kTarget, "get_shared_download_url: Requesting {} URL for {}", download_type, filename);
  auto answer = client->send(http::Request(http::Method::Get, url));
  if (!answer) return fail(answer.error());
  if (answer->success()) {
    auto decoded = http::decode_json<SharedDownloadUrlResponse>(*answer);
    if (!decoded) return std::move(decoded).take_error();
    log::info(kTarget, "get_shared_download_url: Got URL for {}", decoded->data.filename);
    return std::move(decoded->data.download_url);
  }
  const std::string body = answer->text_or_empty();
  log::error(kTarget, "get_shared_download_url: Failed with status={}, body={}", answer->status_text(), body);
  return fail("Failed to get shared download URL (" + answer->status_text() + "): " + body);
}

}  // namespace quillfern
