/*
 * Derives a remaining lifetime from a JWT payload and picks refresh tokens out of Set-Cookie
 * values, keeping no state between calls. The one-argument expiry function supplies the system
 * clock and leaves parsing and arithmetic to the two-argument one. Both header scans use the same
 * cookie parser: one collects every match in header order, the other returns at the first and logs
 * as it goes.
 */
#include "auth/tokens.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <limits>

#include "base/base64.h"
#include "base/log.h"
#include "base/text.h"
#include "json/json.h"

namespace quillfern::auth {
namespace {

constexpr std::string_view kTarget = "quillfern_proxy_client_lib::auth";
constexpr std::string_view kPrefix = "refresh_token=";

// The cookie's name alone, for a log line that must not show the value. A cookie without "="
// is all value (no name), so nothing of it is shown.
std::string_view cookie_name(std::string_view value) {
  // Cutting at ";" comes first: in "abc; Path=/" the only "=" belongs to an attribute, and
  // searching the whole value would put "abc" in the log.
  const std::string_view pair = value.substr(0, value.find(';'));
  const auto eq = pair.find('=');
  return eq == std::string_view::npos ? std::string_view{} : pair.substr(0, eq);
}

}  // namespace

std::optional<std::int64_t> jwt_seconds_until_expiry(std::string_view token, std::int64_t now_unix_seconds) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  const auto payload = base64::decode_url(token.substr(first + 1, second - first - 1));
  if (!payload) return std::nullopt;
  auto value = json::parse_value(*payload);
  if (!value || !value->is_object()) return std::nullopt;
  const auto it = value->find("exp");
  if (it == value->end()) return std::nullopt;
  std::int64_t exp = 0;
  // is_number_integer is also true for unsigned values, so this case is tested first: a number
  // above the int64 maximum is refused instead of turning negative in the conversion. A float such
  // as 1700000000.0 gives none.
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    exp = static_cast<std::int64_t>(u);
  } else if (it->is_number_integer()) {
    exp = it->get<std::int64_t>();
  } else {
    return std::nullopt;
  }
  // Saturate rather than overflow for values near the ends of the range.
  if (now_unix_seconds > 0 && exp < std::numeric_limits<std::int64_t>::min() + now_unix_seconds) return std::nullopt;
  // With now = -5, an exp above the maximum minus 5 has no representable difference, so the answer
  // is none.
  if (now_unix_seconds < 0 && exp > std::numeric_limits<std::int64_t>::max() + now_unix_seconds) return std::nullopt;
  return exp - now_unix_seconds;
}

std::optional<std::int64_t> jwt_seconds_until_expiry(std::string_view token) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return jwt_seconds_until_expiry(token, static_cast<std::int64_t>(now));
}

std::optional<std::string> refresh_token_from_set_cookie(std::string_view value) {
  if (!text::is_visible_ascii(value) || !value.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = value.substr(kPrefix.size());
  // Without a ";" the whole rest is taken. "refresh_token=; Path=/" gives an empty string, which
  // both header scans count as a found token.
  return std::string(rest.substr(0, rest.find(';')));
}

std::vector<std::string> rotated_refresh_tokens(const http::Headers& headers) {
  std::vector<std::string> out;
  for (const auto& value : http::header_values(headers, "set-cookie"))
    if (auto token = refresh_token_from_set_cookie(value)) out.push_back(std::move(*token));
  return out;
}

std::optional<std::string> extract_refresh_token(const http::Headers& headers) {
  const auto values = http::header_values(headers, "set-cookie");
  log::info(kTarget, "Response has {} Set-Cookie headers", values.size());
  for (const auto& value : values) {
    // The parser repeats this check, but the cookie's name is logged before it runs.
    if (!text::is_visible_ascii(value)) continue;
    log::debug(kTarget, "Set-Cookie: {}", cookie_name(value));
    if (auto token = refresh_token_from_set_cookie(value)) {
      log::info(kTarget, "Extracted refresh token from Set-Cookie header");
      return token;
    }
  }
  log::warn(kTarget, "No refresh_token found in Set-Cookie headers");
  return std::nullopt;
}

}  // namespace quillfern::auth
