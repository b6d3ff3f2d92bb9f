/*
 * Feeds lines of ffmpeg's output one by one to ProgressParser and checks the percentage each
 * returns. The parser remembers the total from a Duration line, and a later out_time line is
 * measured against it, so the order of lines matters and each table row starts with a fresh
 * parser.
 */
#include "ffmpeg/progress.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quillfern {
namespace {

using std::chrono::milliseconds;

struct Case {
  const char* name;
  std::vector<std::string> lines;        // fed in order
  std::optional<double> last_result;     // of the last line
  std::optional<milliseconds> total;     // afterwards
};

// Half way is 41.725 s of 83.45 s, or 50.0, and 12 s of 10 s is held at 100.0. The digits after
// the point in out_time count as whole microseconds, so "00:00:01.5" is hardly more than 1 s and
// gives 10.0 of 10 s, not 15.0. A missing or zero total gives no percentage, which differs from
// the 0.0 at the start of an encode.
TEST(ProgressParser, Lines) {
  std::vector<Case> cases = {
      {"banner duration line",
       {"  Duration: 00:01:23.45, start: 0.000000, bitrate: 1205 kb/s"},
       std::nullopt,
       milliseconds(83450)},
      {"three fraction digits use the first two", {"Duration: 00:01:00.123"}, std::nullopt, milliseconds(60120)},
      {"N/A keeps the earlier total", {"Duration: 00:00:10.00", "Duration: N/A, bitrate: N/A"}, std::nullopt,
       milliseconds(10000)},
      {"last duration wins", {"Duration: 00:00:10.00", "Duration: 00:00:20.00"}, std::nullopt, milliseconds(20000)},
      {"half way", {"Duration: 00:01:23.45", "out_time=00:00:41.725000"}, 50.0, milliseconds(83450)},
      {"short fraction is microseconds", {"Duration: 00:00:10.00", "out_time=00:00:01.5"}, 10.0,
       milliseconds(10000)},
      {"duration never known", {"  Duration: N/A, bitrate: N/A", "out_time=00:00:01.000000"}, std::nullopt,
       std::nullopt},
      {"out_time before any duration", {"out_time=00:00:01.000000"}, std::nullopt, std::nullopt},
      {"zero total", {"Duration: 00:00:00.00", "out_time=00:00:01.000000"}, std::nullopt, milliseconds(0)},
      {"past the end is exactly 100", {"Duration: 00:00:10.00", "out_time=00:00:12.000000"}, 100.0,
       milliseconds(10000)},
      {"negative time", {"Duration: 00:00:10.00", "out_time=-00:00:00.040000"}, std::nullopt, milliseconds(10000)},
      {"out_time_us", {"Duration: 00:00:10.00", "out_time_us=5000000"}, std::nullopt, milliseconds(10000)},
      {"out_time_ms", {"Duration: 00:00:10.00", "out_time_ms=5000000"}, std::nullopt, milliseconds(10000)},
      {"duration and time on one line", {"Duration: 00:00:20.00 out_time=00:00:05.000000"}, 25.0,
       milliseconds(20000)},
      {"start of the encode", {"Duration: 00:00:10.00", "out_time=00:00:00.000000"}, 0.0, milliseconds(10000)},
      {"fraction too large for 64 bits counts 0",
       {"Duration: 00:00:10.00", "out_time=00:00:05.99999999999999999999999"}, 50.0, milliseconds(10000)},
      {"other progress keys", {"Duration: 00:00:10.00", "frame=25", "progress=continue"}, std::nullopt,
       milliseconds(10000)},
      {"empty line", {""}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ProgressParser parser;
    std::optional<double> last;
    // Each result overwrites the one before, so a row checks the percentage of its last line but
    // the total left by all of them.
    for (const auto& line : c.lines) last = parser.parse_line(line);
    EXPECT_EQ(last, c.last_result) << c.name;
    EXPECT_EQ(parser.total_duration(), c.total) << c.name;
  }
}

// One parser serves the whole run, so the 4 s total from the first line must survive each later
// call: 1, 2.5 and 4 s give 25.0, 62.5 and 100.0.
TEST(ProgressParser, PercentRisesThroughAnEncode) {
  ProgressParser parser;
  EXPECT_EQ(parser.parse_line("Duration: 00:00:04.00, start: 0.000000"), std::nullopt);
  std::vector<double> seen;
  for (const char* line : {"out_time=00:00:01.000000", "out_time=00:00:02.500000", "out_time=00:00:04.000000"}) {
    auto p = parser.parse_line(line);
    // Ends the test before an empty optional could be dereferenced below.
    ASSERT_TRUE(p.has_value()) << line;
    seen.push_back(*p);
  }
  // Exact comparison works because these three values have exact binary forms.
  EXPECT_EQ(seen, (std::vector<double>{25.0, 62.5, 100.0}));
}

}  // namespace
}  // namespace quillfern
