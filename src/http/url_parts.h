// The parts of an absolute URL that the client and the cookie jar look at (internal).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillfern::http::detail {

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, without brackets for IPv6
  std::string path;    // "/" when empty, without query
};

// None when libcurl's URL parser refuses the text (it must be absolute, with a scheme).
std::optional<UrlParts> parse_url(std::string_view url);

}  // namespace quillfern::http::detail
