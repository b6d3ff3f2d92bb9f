// Helpers of the job commands that have rules of their own.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace quillfern::commands {

// The web application's base URL derived from the service's API base URL: a local API on port
// 8080 becomes port 3000 without "/api"; an "api." host becomes "app."; otherwise the URL loses
// its trailing "/" characters.
std::string web_app_url(std::string_view api_url);

// The page of a media item: "{web base}/projects/{project}/media/{media}", the ids encoded as
// path segments. Fails with "invalid URL" unless the result is an http or https URL with a host
// and without control characters.
Result<std::string> media_page_url(std::string_view api_url, std::string_view project_id, std::string_view media_id);

}  // namespace quillfern::commands
