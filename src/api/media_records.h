// The service's media answers that the service client reads. The JSON keys are the service's.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/json.h"

namespace quillfern {

// GET /api/project/{project}/media/{media}/download-url?type={type}.
struct DownloadUrlApiResponse {
  std::string url;
  std::string filename;
  std::string type;
  bool has_proxy = false;
};

// One entry of a project's media list. Every key may be absent or null.
struct ApiMediaItem {
  std::optional<std::string> id;
  std::optional<std::string> filename;
  // file_size and size are separate keys, decoded independently. Nothing here prefers one or
  // reconciles them, so a reader has to cope with either, both or neither being set.
  std::optional<std::uint64_t> file_size;
  std::optional<std::uint64_t> size;
  std::optional<std::string> thumbnail_url;
  std::optional<std::string> thumbnail;
  std::optional<std::string> created_at;
  std::optional<std::string> type;
  std::optional<std::string> storage_path;
  // Kept as undecoded JSON, so its shape is not checked here. Holding it by value needs the
  // complete nlohmann::json type, so this header includes json.hpp and not just the forward
  // declarations.
  std::optional<nlohmann::json> metadata;
  std::optional<std::string> proxy_filename;
};

// GET /api/project/{project}/media?per_page=1000&thumbnail=true.
struct MediaListResponse {
  std::vector<ApiMediaItem> data;  // absent: empty
};

// One file behind a share link; the page receives it as decoded.
struct SharedMediaItem {
  std::string filename;
  std::string mimetype;
  std::optional<std::string> thumbnail;
  std::string download_url;
  bool has_proxy = false;
  bool has_original = false;
  std::optional<std::string> proxy_filename;

  // Memberwise, so every field counts: an item without a thumbnail differs from one whose
  // thumbnail is an empty string.
  bool operator==(const SharedMediaItem&) const = default;
};

// GET /api/media/shared?token={token}.
struct SharedMediaResponse {
  std::vector<SharedMediaItem> data;
  std::optional<std::string> email;
  std::optional<std::string> message;
};

// The object nested under the data key of SharedDownloadUrlResponse. get_shared_download_url
// returns download_url and uses filename only in its log line.
struct SharedDownloadUrlData {
  std::string download_url;
  std::string filename;
};

// GET /api/media/shared/download-url?token={}&filename={}&type={}.
struct SharedDownloadUrlResponse {
  SharedDownloadUrlData data;
  std::optional<std::string> message;
};

}  // namespace quillfern

namespace quillfern::json {

// Ties each JSON key to the member it fills, so renaming a member must leave the key string alone.
// An answer with url, filename and type but no has_proxy decodes with has_proxy false; one without
// url does not decode.
template <>
struct Describe<DownloadUrlApiResponse> {
  static constexpr const char* name = "DownloadUrlApiResponse";
  static constexpr auto fields = std::make_tuple(
      json::required("url", &DownloadUrlApiResponse::url),
      json::required("filename", &DownloadUrlApiResponse::filename),
      json::required("type", &DownloadUrlApiResponse::type),
      json::defaulted("has_proxy", &DownloadUrlApiResponse::has_proxy));
};

// No key is required, so even an empty object decodes, to an item with nothing set; whoever needs
// an id has to test for it. A new member needs an entry here too, or decoding leaves it empty.
template <>
struct Describe<ApiMediaItem> {
  using M = ApiMediaItem;
  static constexpr const char* name = "ApiMediaItem";
  static constexpr auto fields = std::make_tuple(
      json::optional("id", &M::id), json::optional("filename", &M::filename),
      json::optional("file_size", &M::file_size), json::optional("size", &M::size),
      json::optional("thumbnail_url", &M::thumbnail_url), json::optional("thumbnail", &M::thumbnail),
      json::optional("created_at", &M::created_at), json::optional("type", &M::type),
      json::optional("storage_path", &M::storage_path), json::optional("metadata", &M::metadata),
      json::optional("proxy_filename", &M::proxy_filename));
};

template <>
struct Describe<MediaListResponse> {
  static constexpr const char* name = "MediaListResponse";
  static constexpr auto fields = std::make_tuple(json::defaulted("data", &MediaListResponse::data));
};

// An item must bring filename, mimetype and download_url. Without the two flags it reads as having
// neither proxy nor original.
template <>
struct Describe<SharedMediaItem> {
  using S = SharedMediaItem;
  static constexpr const char* name = "SharedMediaItem";
  static constexpr auto fields = std::make_tuple(
      json::required("filename", &S::filename), json::required("mimetype", &S::mimetype),
      json::optional("thumbnail", &S::thumbnail), json::required("download_url", &S::download_url),
      json::defaulted("has_proxy", &S::has_proxy), json::defaulted("has_original", &S::has_original),
      json::optional("proxy_filename", &S::proxy_filename));
};

// Unlike in MediaListResponse, data is required: a shared answer without it is a decoding error,
// which get_shared_media returns. An empty array is still a success with zero items.
template <>
struct Describe<SharedMediaResponse> {
  using S = SharedMediaResponse;
  static constexpr const char* name = "SharedMediaResponse";
  static constexpr auto fields = std::make_tuple(json::required("data", &S::data), json::optional("email", &S::email),
                                                 json::optional("message", &S::message));
};

template <>
struct Describe<SharedDownloadUrlData> {
  using S = SharedDownloadUrlData;
  static constexpr const char* name = "SharedDownloadUrlData";
  static constexpr auto fields =
      std::make_tuple(json::required("download_url", &S::download_url), json::required("filename", &S::filename));
};

// Both keys inside data are required as well, so an answer lacking filename fails although the
// caller receives only the URL.
template <>
struct Describe<SharedDownloadUrlResponse> {
  using S = SharedDownloadUrlResponse;
  static constexpr const char* name = "SharedDownloadUrlResponse";
  static constexpr auto fields =
      std::make_tuple(json::required("data", &S::data), json::optional("message", &S::message));
};

}  // namespace quillfern::json
