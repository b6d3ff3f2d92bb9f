#include "ffmpeg/progress.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace quillfern {
namespace {

const RE2& duration_regex() {
  static const RE2 re(R"(Duration: (\d{2}):(\d{2}):(\d{2})\.(\d{2}))");
  return re;
}

const RE2& time_regex() {
  static const RE2 re(R"(out_time=(\d{2}):(\d{2}):(\d{2})\.(\d+))");
  return re;
}

// A group as an unsigned 64-bit number; text that is not one (too large) counts as 0.
uint64_t number(re2::StringPiece digits) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

}  // namespace

ProgressParser::ProgressParser() {
  // Compile both patterns now rather than on the first line.
  (void)duration_regex();
  (void)time_regex();
}

std::optional<double> ProgressParser::parse_line(std::string_view line) {
  re2::StringPiece h, m, s, f;
  if (RE2::PartialMatch(line, duration_regex(), &h, &m, &s, &f)) {
    uint64_t ms = (number(h) * 3600 + number(m) * 60 + number(s)) * 1000 + number(f) * 10;
    total_duration_ = std::chrono::milliseconds(ms);
  }
  if (!RE2::PartialMatch(line, time_regex(), &h, &m, &s, &f)) return std::nullopt;
  // The fraction is microseconds as ffmpeg writes it (six digits), whatever its length.
  uint64_t current = (number(h) * 3600 + number(m) * 60 + number(s)) * 1000 + number(f) / 1000;
  if (!total_duration_ || total_duration_->count() == 0) return std::nullopt;
  double percent = static_cast<double>(current) / static_cast<double>(total_duration_->count()) * 100.0;
  return std::min(percent, 100.0);
}

}  // namespace quillfern
