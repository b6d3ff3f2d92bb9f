// Turns ffmpeg's output lines into the percentage of an encode done: the banner's
// "Duration: hh:mm:ss.cc" line (standard error) gives the total, and each "out_time=" line of
// "-progress" output (standard output) gives the position.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace quillfern {

class ProgressParser {
 public:
  // A parser that knows no total duration yet. The patterns are compiled once per program.
  ProgressParser();

  // One line without its line end. A duration line sets the total (the last one wins); an
  // out_time line then yields min(position / total * 100, 100). Nothing for any other line, or
  // while the total is unknown or zero. A line holding both is read as duration first.
  std::optional<double> parse_line(std::string_view line);

  std::optional<std::chrono::milliseconds> total_duration() const { return total_duration_; }
  void set_total_duration(std::chrono::milliseconds total) { total_duration_ = total; }

 private:
  std::optional<std::chrono::milliseconds> total_duration_;
};

}  // namespace quillfern
