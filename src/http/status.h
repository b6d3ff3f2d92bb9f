// Standard HTTP reason phrases and the full status form used in error texts and log lines.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillfern::http {

// The standard phrase of a code ("Service Unavailable" for 503), or empty for a code without one.
std::string_view reason_phrase(int code);

// "503 Service Unavailable"; a code without a standard phrase gives "599 <unknown status code>".
std::string status_text(int code);

// Every code with its phrase, in ascending order (checked against the reference table by a test).
const std::vector<std::pair<int, std::string_view>>& reason_phrase_table();

}  // namespace quillfern::http
