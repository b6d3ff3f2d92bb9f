#include "base/time.h"

#include <fmt/core.h>

#include <cstdint>

namespace quillfern {

namespace {

using std::chrono::days;
using std::chrono::nanoseconds;

// Date, "T" and time of day, then the shortest of no, 3, 6 or 9 fraction digits that holds the
// nanoseconds exactly. Seconds and days are rounded down, so instants before 1970 keep a
// non-negative time of day.
std::string format_utc(UtcTime t, std::string_view suffix) {
  // Integer arithmetic on seconds: chrono's own conversions overflow near the ends of the
  // nanosecond range.
  const int64_t count = t.time_since_epoch().count();
  int64_t secs = count / 1'000'000'000;
  int64_t nanos = count % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  int64_t day_number = secs / 86'400;
  int64_t secs_of_day = secs % 86'400;
  if (secs_of_day < 0) {
    secs_of_day += 86'400;
    --day_number;
  }
  const std::chrono::year_month_day ymd{std::chrono::sys_days{days{day_number}}};

  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                secs_of_day / 3600, secs_of_day / 60 % 60, secs_of_day % 60);
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += suffix;
  return out;
}

// Reads exactly n decimal digits at pos.
bool read_digits(std::string_view s, size_t pos, size_t n, int& value) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  value = v;
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

UtcTime utc_now() {
  return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
}

std::string to_rfc3339_store(UtcTime t) { return format_utc(t, "+00:00"); }

std::string to_rfc3339_json(UtcTime t) { return format_utc(t, "Z"); }

// Accepted form: YYYY-MM-DD, then "T", "t" or a space, then hh:mm:ss, an optional "." with one or
// more digits (the first nine count), and a required offset: "Z", "z" or +hh:mm / -hh:mm.
// Nothing may follow the offset.
std::optional<UtcTime> parse_rfc3339(std::string_view s) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!read_digits(s, 0, 4, year) || s.size() < 5 || s[4] != '-' || !read_digits(s, 5, 2, month) ||
      s.size() < 8 || s[7] != '-' || !read_digits(s, 8, 2, day) || s.size() < 11) {
    return std::nullopt;
  }
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!read_digits(s, 11, 2, hour) || s.size() < 14 || s[13] != ':' || !read_digits(s, 14, 2, minute) ||
      s.size() < 17 || s[16] != ':' || !read_digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < s.size() && is_digit(s[pos])) {
      if (scale > 0) {
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    const bool negative = s[pos] == '-';
    int oh = 0, om = 0;
    if (!read_digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !read_digits(s, pos + 4, 2, om)) {
      return std::nullopt;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    offset_minutes = (negative ? -1 : 1) * (oh * 60 + om);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  const std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return std::nullopt;
  // A leap second (":60") is counted as the first second of the next minute.
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;

  const int64_t days_since_epoch = std::chrono::sys_days{ymd}.time_since_epoch().count();
  const int64_t secs = days_since_epoch * 86'400 + hour * 3'600 + minute * 60 + second -
                       static_cast<int64_t>(offset_minutes) * 60;
  const __int128 total = static_cast<__int128>(secs) * 1'000'000'000 + nanos;
  if (total < INT64_MIN || total > INT64_MAX) {
    return std::nullopt;  // outside the range of the nanosecond clock (1677 to 2262)
  }
  return UtcTime{nanoseconds{static_cast<int64_t>(total)}};
}

}  // namespace quillfern
