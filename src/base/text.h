// Text helpers: Unicode case and white space (ICU), UTF-8 checks, percent-encoding, and the
// quoting used in log lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::text {

// Full Unicode lower-casing in the root locale (no Turkish or other tailoring): "ÀB" -> "àb",
// "ΣΑΣ" -> "σας", "İ" -> "i̇". Invalid UTF-8 comes out as U+FFFD.
std::string to_lower(std::string_view utf8);

// Removes leading and trailing Unicode white space (White_Space property).
std::string trim(std::string_view utf8);
// True when the text is empty or only Unicode white space.
bool is_blank(std::string_view utf8);

bool is_valid_utf8(std::string_view bytes);
// True when every byte is a tab or visible ASCII (0x20-0x7E): the bytes a header value or a
// cookie may carry.
bool is_visible_ascii(std::string_view s);
// Replaces every invalid sequence with U+FFFD, as a lossy decoder does.
std::string lossy_utf8(std::string_view bytes);

// Percent-encoding of one URL path segment and of one query value: every byte that is not an
// unreserved character (A-Z a-z 0-9 - . _ ~) becomes %XX with upper-case hex.
std::string percent_encode_path_segment(std::string_view s);
std::string percent_encode_query_value(std::string_view s);

// Log-line quoting: debug_quote("a\"b") -> "\"a\\\"b\"" (quotes, with \", \\, \n, \r, \t, \0 and
// \u{..} for other control characters escaped); debug_option -> Some("…") or None;
// debug_list -> ["a", "b"].
std::string debug_quote(std::string_view s);
std::string debug_option(const std::optional<std::string>& s);
std::string debug_list(const std::vector<std::string>& items);

}  // namespace quillfern::text
