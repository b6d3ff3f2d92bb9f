/*
 * Splits URLs with libcurl's parser and trims them for messages. parse_url hands the text to a
 * CURLU handle, copies out scheme, host and path through part(), and normalises them so that they
 * can be compared directly. redact_url is plain text cutting and works on unparsable URLs too.
 */
#include "http/url_parts.h"

#include <curl/curl.h>

#include <memory>

#include "http/http.h"

namespace quillfern::http {

std::string redact_url(std::string_view url) {
  const auto cut = url.find_first_of("?#");
  // With neither mark present, cut is npos and substr keeps the whole URL.
  return std::string(url.substr(0, cut));
}

namespace detail {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> part(CURLU* u, CURLUPart which) {
  char* out = nullptr;
  if (curl_url_get(u, which, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  // libcurl allocated the text, so it is released with curl_free once copied.
  curl_free(out);
  return s;
}

std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

std::optional<UrlParts> parse_url(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  const std::string text(url);
  // c_str() would end at an embedded NUL, and libcurl would judge a shorter URL than the caller
  // gave.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  // The flag lets schemes unknown to libcurl parse, leaving the choice of scheme to the caller.
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  auto scheme = part(u.get(), CURLUPART_SCHEME);
  auto host = part(u.get(), CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  UrlParts p;
  p.scheme = ascii_lower(*scheme);
  p.host = ascii_lower(*host);
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']')
    p.host = p.host.substr(1, p.host.size() - 2);
  auto path = part(u.get(), CURLUPART_PATH);
  if (path && !path->empty()) p.path = std::move(*path);
  else p.path.assign(1, '/');
  return p;
}

}  // namespace detail
}  // namespace quillfern::http
