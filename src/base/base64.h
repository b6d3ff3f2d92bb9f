// Base64 (RFC 4648) on OpenSSL: the standard alphabet with padding, the text form of protected
// bytes, and the URL alphabet without padding, the form of token segments. Decoding is strict:
// every byte string has exactly one text form, and any other text is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillfern::base64 {

std::string encode(std::string_view bytes);
// None for any text that encode would not have written (bad length, foreign characters,
// misplaced "=", set bits left over in the last character).
std::optional<std::string> decode(std::string_view text);

// The URL alphabet ("-" and "_"), no padding.
std::string encode_url(std::string_view bytes);
// None for a "=" anywhere, a foreign character, an impossible length or set left-over bits.
std::optional<std::string> decode_url(std::string_view text);

}  // namespace quillfern::base64
