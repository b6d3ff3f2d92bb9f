// UTC time and its RFC 3339 texts.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quillfern {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

UtcTime utc_now();

// The store form: "2024-05-01T09:30:12.345+00:00"; the fraction has 0, 3, 6 or 9 digits
// (none when the nanoseconds are 0, else the fewest of 3/6/9 that hold them exactly).
std::string to_rfc3339_store(UtcTime t);

// The JSON form of answers and events: "2024-05-01T09:30:12.345Z", the same fraction rule.
std::string to_rfc3339_json(UtcTime t);

// Reads an RFC 3339 timestamp with any offset ("Z", "+00:00", "-05:30") and a fraction of any
// length up to nanoseconds; returns the instant in UTC, or nothing when the text is not one.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

}  // namespace quillfern
