/*
 * Checks the RFC 3339 writers and the reader against fixed instants, counted in nanoseconds since
 * 1970. Tables hold the exact text expected from each writer, the texts the reader takes with the
 * instant each one means, and the texts it must refuse. The last test feeds written text back to
 * the reader, so both sides must agree to the nanosecond, also at both ends of the int64 range.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillfern {
namespace {

UtcTime at(int64_t ns) { return UtcTime{std::chrono::nanoseconds{ns}}; }

// One instant with the exact text expected from each writer. The two texts differ only in the
// offset: store ends in +00:00, json in Z.
struct FormatCase {
  int64_t ns;  // since 1970-01-01T00:00:00Z
  const char* store;
  const char* json;
};

// Fraction digits come in groups of three: 0, 3, 6 or 9, the fewest that lose nothing. So 100 ms
// is written .100, not .1, and a single nanosecond takes all nine digits. Before 1970 the second
// is rounded down: -500000000 ns is second -1 plus .500, hence 23:59:59.500.
TEST(Rfc3339Format, WritesTheFewestFractionDigitsInBothForms) {
  const std::vector<FormatCase> cases = {
      {0, "1970-01-01T00:00:00+00:00", "1970-01-01T00:00:00Z"},
      {1714555812000000000, "2024-05-01T09:30:12+00:00", "2024-05-01T09:30:12Z"},
      {1714555812345000000, "2024-05-01T09:30:12.345+00:00", "2024-05-01T09:30:12.345Z"},
      {1714555812345678000, "2024-05-01T09:30:12.345678+00:00", "2024-05-01T09:30:12.345678Z"},
      {1714555812345678901, "2024-05-01T09:30:12.345678901+00:00", "2024-05-01T09:30:12.345678901Z"},
      {1714555812000000001, "2024-05-01T09:30:12.000000001+00:00", "2024-05-01T09:30:12.000000001Z"},
      {1714555812001000000, "2024-05-01T09:30:12.001+00:00", "2024-05-01T09:30:12.001Z"},
      {1714555812100000000, "2024-05-01T09:30:12.100+00:00", "2024-05-01T09:30:12.100Z"},
      // Before 1970: the time of day stays positive.
      {-1, "1969-12-31T23:59:59.999999999+00:00", "1969-12-31T23:59:59.999999999Z"},
      {-500000000, "1969-12-31T23:59:59.500+00:00", "1969-12-31T23:59:59.500Z"},
      {-1576799999750000000, "1920-01-14T00:00:00.250+00:00", "1920-01-14T00:00:00.250Z"},
      // The ends of the nanosecond clock.
      {INT64_MAX, "2262-04-11T23:47:16.854775807+00:00", "2262-04-11T23:47:16.854775807Z"},
      {INT64_MIN, "1677-09-21T00:12:43.145224192+00:00", "1677-09-21T00:12:43.145224192Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_rfc3339_store(at(c.ns)), c.store) << c.ns;
    EXPECT_EQ(to_rfc3339_json(at(c.ns)), c.json) << c.ns;
  }
}

struct ParseCase {
  const char* text;
  // Must hold a value in each row, since the loop dereferences it without a check.
  std::optional<int64_t> ns;
};

// The offset is subtracted from the written time: 15:00:12+05:30 means 09:30:12 UTC, and midnight
// +01:00 on 1970-01-01 lies one hour before the epoch, at -3600000000000.
TEST(Rfc3339Parse, ReadsTheInstantInUtc) {
  const std::vector<ParseCase> cases = {
      {"2024-05-01T09:30:12+00:00", 1714555812000000000},
      {"2024-05-01T09:30:12.345+00:00", 1714555812345000000},
      {"2024-05-01T09:30:12.345678901Z", 1714555812345678901},
      {"2024-05-01t09:30:12.345z", 1714555812345000000},
      {"2024-05-01 09:30:12Z", 1714555812000000000},
      {"2024-05-01T09:30:12.1Z", 1714555812100000000},
      {"2024-05-01T09:30:12.000000001Z", 1714555812000000001},
      // More than nine digits: the first nine count.
      {"2024-05-01T09:30:12.1234567899999Z", 1714555812123456789},
      {"2024-05-01T15:00:12+05:30", 1714555812000000000},
      {"2024-05-01T04:00:12-05:30", 1714555812000000000},
      {"2024-05-01T09:30:12-00:00", 1714555812000000000},
      {"2024-05-02T09:29:12+23:59", 1714555812000000000},
      {"1969-12-31T23:59:59.5Z", -500000000},
      {"1970-01-01T00:00:00+01:00", -3600000000000},
      {"2024-02-29T00:00:00Z", 1709164800000000000},
      // A leap second reads as the first second of the next minute.
      {"2016-12-31T23:59:60Z", 1483228800000000000},
      {"2262-04-11T23:47:16.854775807Z", INT64_MAX},
  };
  for (const auto& c : cases) {
    const auto got = parse_rfc3339(c.text);
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(got->time_since_epoch().count(), *c.ns) << c.text;
  }
}

// The upper limit is exact: the last row is one nanosecond past INT64_MAX, whose own text the test
// above reads.
TEST(Rfc3339Parse, RefusesEverythingElse) {
  const std::vector<const char*> bad = {
      "",
      "2024-05-01",
      "2024-05-01T09:30:12",           // no offset
      "2024-05-01T09:30Z",             // no seconds
      "2024-05-01T09:30:12.Z",         // point without digits
      "2024-05-01T09:30:12,5Z",        // comma fraction
      "2024-5-01T09:30:12Z",           // one-digit month
      "24-05-01T09:30:12Z",            // two-digit year
      "+2024-05-01T09:30:12Z",
      "2024-05-01X09:30:12Z",
      "2024-05-01T9:30:12Z",
      "2024-02-30T00:00:00Z",          // no such day
      "2023-02-29T00:00:00Z",
      "2024-13-01T00:00:00Z",
      "2024-00-01T00:00:00Z",
      "2024-05-00T00:00:00Z",
      "2024-05-01T24:00:00Z",
      "2024-05-01T09:60:00Z",
      "2024-05-01T09:30:61Z",
      "2024-05-01T09:30:12+0000",
      "2024-05-01T09:30:12+00",
      "2024-05-01T09:30:12+24:00",
      "2024-05-01T09:30:12+05:60",
      "2024-05-01T09:30:12UTC",
      "2024-05-01T09:30:12Z ",         // anything after the offset
      " 2024-05-01T09:30:12Z",
      "2024-05-01T09:30:12ZZ",
      "2024-05-01T09:30:12+00:00Z",
      "2024-05-01T09:30:12.12a4Z",
      "3000-01-01T00:00:00Z",          // beyond the nanosecond clock
      "1600-01-01T00:00:00Z",
      "2262-04-11T23:47:16.854775808Z",
  };
  for (const char* text : bad) EXPECT_FALSE(parse_rfc3339(text).has_value()) << text;
}

// INT64_MIN is the hard value to read back: its whole second, -9223372037, times 10^9 is below the
// int64 range until the fraction .145224192 is added.
TEST(Rfc3339Parse, ReadsBackWhatItWrites) {
  // The casts give the list one element type; a bare 0 would be an int and the list would not
  // compile.
  for (const int64_t ns : {int64_t{0}, int64_t{-1}, int64_t{1714555812345678901}, int64_t{1714555812345000000},
                           INT64_MIN, INT64_MAX}) {
    // An empty optional equals no instant, so a refused text fails here too.
    EXPECT_EQ(parse_rfc3339(to_rfc3339_store(at(ns))), at(ns)) << ns;
    EXPECT_EQ(parse_rfc3339(to_rfc3339_json(at(ns))), at(ns)) << ns;
  }
  const UtcTime now = utc_now();
  EXPECT_EQ(parse_rfc3339(to_rfc3339_store(now)), now);
}

}  // namespace
}  // namespace quillfern
