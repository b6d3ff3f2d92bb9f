// Helpers around the two tokens of a sign-in: the access token's expiry and the refresh token
// that the service sets in a "refresh_token" cookie.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"

namespace quillfern::auth {

// Seconds from now (UTC, whole seconds) until the access token's `exp`, negative when it has
// passed; none for anything that is not a three-part token whose middle part is unpadded
// base64url of a JSON object with an integer `exp`. Logs nothing.
std::optional<std::int64_t> jwt_seconds_until_expiry(std::string_view token);
// The same against a given current time (seconds since 1970-01-01 UTC).
std::optional<std::int64_t> jwt_seconds_until_expiry(std::string_view token, std::int64_t now_unix_seconds);

// The refresh token one set-cookie value sets: the text after "refresh_token=" (case-sensitive,
// at the very start) up to the first ";" or the end, possibly empty. None when the value holds a
// byte other than tab or 0x20-0x7E, or names another cookie.
std::optional<std::string> refresh_token_from_set_cookie(std::string_view value);

// Every refresh token that the answer's set-cookie headers set, in their order: a rotation
// stores each in turn, so the last one stays.
std::vector<std::string> rotated_refresh_tokens(const http::Headers& headers);

// The refresh token an answer sets (its first usable set-cookie value of that cookie), logging
// how many set-cookie headers came and whether one held the token; never a cookie's value.
std::optional<std::string> extract_refresh_token(const http::Headers& headers);

}  // namespace quillfern::auth
