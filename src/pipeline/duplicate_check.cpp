/*
 * Asks the project's media search whether a file of the candidate's name is already there. One
 * candidate yields the names to compare and a shorter search term, and the items that come back
 * are matched here against those names. An expired access token is renewed once and the search
 * repeated. A request that gets no response, or a renewal that fails, gives Error; a refused or
 * unreadable answer counts as no duplicate.
 */
#include "pipeline/duplicate_check.h"

#include "auth/session.h"
#include "base/log.h"
#include "base/text.h"
#include "json/json.h"
#include "upload/lookup.h"
#include "upload/messages.h"

namespace quillfern {
namespace {

constexpr std::string_view kTarget = "quillfern_proxy_client_lib::upload::multipart";
constexpr const char* kAuthExpired = "Authentication expired. Please sign in again from Settings.";

bool ends_with(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// The items of a search answer; an answer that does not read is an empty list.
std::vector<MediaItem> items_of(const http::Response& r) {
  if (r.body_error) return {};
  auto list = json::from_http_body<upload::MediaListResponse>(r.body);
  if (!list) return {};
  return std::move(list->data);
}

}  // namespace

// "clip.v2_proxy.mov" gives the base "clip.v2", itself as second name and the search term "clip".
// A candidate without "_proxy" keeps its extension in the base, so "clip.mov" is compared whole as
// well as in its "_proxy.mp4" form.
DuplicateNames duplicate_names(std::string_view candidate) {
  DuplicateNames n;
  std::string_view base = candidate;
  // Both endings are ten characters long, so a candidate that is nothing but the ending leaves an
  // empty base.
  if (candidate.size() >= 10) {
    if (ends_with(candidate, "_proxy.mp4") || ends_with(candidate, "_proxy.mov"))
      base = candidate.substr(0, candidate.size() - 10);
  }
  n.base = std::string(base);
  if (candidate.find("_proxy") != std::string_view::npos) {
    n.second = std::string(candidate);
  } else {
    std::string stem = file_stem(candidate);
    n.second = (stem.empty() ? std::string("video") : stem) + "_proxy.mp4";
  }
  // Cutting at the first dot makes the search wider than the names; find_duplicate then decides
  // with the full ones.
  const std::size_t dot = n.base.find('.');
  n.search_term = text::percent_encode_query_value(dot == std::string::npos ? n.base : n.base.substr(0, dot));
  return n;
}

DuplicateAnswer check_duplicate(const http::Client& client, MultipartUploader& uploader,
                                const std::string& api_endpoint, const std::string& project_id,
                                const std::string& candidate, const TokenCallback& on_token_refreshed) {
  const DuplicateNames names = duplicate_names(candidate);
  log::info(kTarget, "Checking for existing files matching: {} or {}", names.base, names.second);
  // The project id is one path segment, whatever it holds.
  const std::string url = api_endpoint + "/api/project/" + text::percent_encode_path_segment(project_id) +
                          "/media?search=" + names.search_term;
  auto search = [&](const std::string& token) {
    http::Request req(http::Method::Get, url);
    req.header("Authorization", "Bearer " + token);
    return client.send(req);
  };
  auto found = [&](const http::Response& r, bool log_count) {
    auto items = items_of(r);
    if (log_count) log::info(kTarget, "Found {} media items to check for duplicates", items.size());
    auto name = find_duplicate(items, names.base, names.second, candidate);
    if (name) return DuplicateAnswer{DuplicateAnswer::Kind::Found, *name};
    return DuplicateAnswer{};
  };

  // Taken before the first request, so a renewal is given the session as it was when the search
  // began, not as it is after the 401.
  const auto ticket = auth::session().ticket();
  http::Outcome first = search(uploader.current_token());
  if (!first) return {DuplicateAnswer::Kind::Error, first.error()};
  if (first->status == 401) {
    auto renewed = uploader.refresh_upload_token(ticket);
    if (!renewed) {
      log::error(kTarget, "Token refresh failed during duplicate check: {}", renewed.error());
      return {DuplicateAnswer::Kind::Error, kAuthExpired};
    }
    // Handed on before the second search, so the new token is kept even if that search fails.
    if (on_token_refreshed) on_token_refreshed(*renewed);
    http::Outcome again = search(*renewed);
    if (!again) return {DuplicateAnswer::Kind::Error, again.error()};
    // A second refusal, even another 401, ends as no duplicate: there is no further renewal and so
    // no loop.
    if (!again->success()) return {};
    return found(*again, false);
  }
  if (!first->success()) {
    log::warn(kTarget, "Failed to check for duplicates, proceeding with upload");
    return {};
  }
  return found(*first, true);
}

}  // namespace quillfern
