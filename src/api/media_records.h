// The service's media answers that the service client reads. The JSON keys are the service's.
#pragma once

#include <string>
#include <tuple>

#include "json/json.h"

namespace quillfern {

// GET /api/project/{project}/media/{media}/download-url?type={type}.
struct DownloadUrlApiResponse {
  std::string url;
  std::string filename;
  std::string type;
  bool has_proxy = false;
};

}  // namespace quillfern

namespace quillfern::json {

template <>
struct Describe<DownloadUrlApiResponse> {
  static constexpr const char* name = "DownloadUrlApiResponse";
  static constexpr auto fields = std::make_tuple(
      json::required("url", &DownloadUrlApiResponse::url),
      json::required("filename", &DownloadUrlApiResponse::filename),
      json::required("type", &DownloadUrlApiResponse::type),
      json::defaulted("has_proxy", &DownloadUrlApiResponse::has_proxy));
};

}  // namespace quillfern::json
