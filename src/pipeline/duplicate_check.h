// The duplicate search before a proxy is encoded: is a file of this name already in the
// project? Log target "quillfern_proxy_client_lib::upload::multipart".
#pragma once

#include <string>
#include <string_view>

#include "http/http.h"
#include "upload/multipart.h"

namespace quillfern {

// The names one search works with, from the candidate ("clip_proxy.mp4").
struct DuplicateNames {
  std::string base;         // the candidate without "_proxy.mp4" / "_proxy.mov"
  std::string second;       // the candidate when it holds "_proxy", else "{stem}_proxy.mp4"
  std::string search_term;  // the base up to its first ".", percent-encoded
};
DuplicateNames duplicate_names(std::string_view candidate);

struct DuplicateAnswer {
  enum class Kind { None, Found, Error };
  Kind kind = Kind::None;
  std::string text;  // the matching item's file name (Found) or the error text (Error)
};

// Searches the project's media for the candidate, with the uploader's access token; on HTTP 401
// renews the token once (calling on_token_refreshed with the new one) and asks again.
DuplicateAnswer check_duplicate(const http::Client& client, MultipartUploader& uploader,
                                const std::string& api_endpoint, const std::string& project_id,
                                const std::string& candidate, const TokenCallback& on_token_refreshed);

}  // namespace quillfern
