/*
 * Feeds tables of input and expected output to the text helpers: lower-casing, trimming, the blank
 * test, UTF-8 checking and repair, percent-encoding and debug quoting. The inputs are raw bytes in
 * std::string, many of them spelled as hex escapes, so malformed UTF-8 and embedded NULs can be
 * tested too. Each loop attaches the input to its expectation, which tells a failing row from the
 * others.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quillfern::text {
namespace {

// One table row: the input and the exact bytes expected back.
struct Pair {
  std::string in;
  std::string out;
};

TEST(ToLower, UsesFullUnicodeCaseMapping) {
  const std::vector<Pair> cases = {
      {"ABC xyz 123", "abc xyz 123"},
      {"ÉCOLE", "école"},
      {"ΣΑΣ", "σας"},               // final sigma at the end of a word
      {"ΑΣ ΒΣ", "ας βς"},
      {"Σ", "σ"},                   // a lone capital sigma is not final
      {"İ", "i\xCC\x87"},           // dotted capital I: i + combining dot above (not Turkish)
      {"I", "i"},                   // root locale: no dotless i
      {"ẞ", "ß"},
      {"ǅ", "ǆ"},
      {"ÀB.MP4", "àb.mp4"},
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret, outside the BMP
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << c.in;
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
  // Literals are split after some hex escapes because an escape takes every hex digit that
  // follows: "\xA0abc" in one piece would read a, b and c as part of the number.
  const std::vector<Pair> cases = {
      {"  abc  ", "abc"},
      {"\t\n\r\v\f abc \r\n", "abc"},
      {"\xC2\xA0" "abc" "\xC2\xA0", "abc"},              // U+00A0 no-break space
      {"\xE3\x80\x80" "abc" "\xE3\x80\x80", "abc"},      // U+3000 ideographic space
      {"\xC2\x85\xE2\x80\xA8\xE2\x80\xA9" "a b", "a b"},  // U+0085, U+2028, U+2029
      {"a \xC2\xA0 b", "a \xC2\xA0 b"},                    // inner space stays
      {"\xE2\x80\x8B" "abc", "\xE2\x80\x8B" "abc"},      // U+200B is not white space
      {"\xEF\xBB\xBF" "abc", "\xEF\xBB\xBF" "abc"},      // nor is U+FEFF
      {" \xFF ", "\xFF"},                                  // an invalid byte is kept as it is
      {"\xC2\xA0", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(IsBlank, IsTrueOnlyForUnicodeWhiteSpace) {
  // Empty text counts as blank, in line with trim, which reduces white space alone to an empty
  // string.
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\n"));
  EXPECT_TRUE(is_blank("\xC2\xA0\xE3\x80\x80\xE2\x80\xA8"));
  EXPECT_FALSE(is_blank(" a "));
  EXPECT_FALSE(is_blank("\xE2\x80\x8B"));
  // A lone continuation byte is not white space, so malformed text between spaces is not taken for
  // blank.
  EXPECT_FALSE(is_blank(" \x80 "));
}

// For valid bytes the lossy form equals the input; for the others it shows where each replacement
// falls.
struct Utf8Case {
  std::string bytes;
  bool valid;
  std::string lossy;
};

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// A replacement covers the longest prefix that could still begin a valid character. E2 82 could,
// so it gives one R. In E0 80 AF the 80 may not follow E0, so E0 is replaced alone and the two
// stray bytes after it each get their own: three in all.
TEST(Utf8, StrictCheckAndLossyReplacementOfMaximalSubparts) {
  // The row with a NUL passes its length, since a string built from the bare literal would stop at
  // the zero byte.
  const std::vector<Utf8Case> cases = {
      {"plain ascii", true, "plain ascii"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xED\x9F\xBF", true, "\xED\x9F\xBF"},              // U+D7FF, below the surrogates
      {"\xEE\x80\x80", true, "\xEE\x80\x80"},              // U+E000, above them
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},      // U+10FFFF
      {"\xEF\xBF\xBD", true, "\xEF\xBF\xBD"},              // a real U+FFFD stays
      {std::string("a\0b", 3), true, std::string("a\0b", 3)},
      // Overlong forms.
      {"\xC0\x80", false, R + R},
      {"\xC1\xBF", false, R + R},
      {"\xE0\x80\xAF", false, R + R + R},
      {"\xF0\x80\x80\xAF", false, R + R + R + R},
      // Surrogates.
      {"\xED\xA0\x80", false, R + R + R},
      {"\xED\xBF\xBF" "x", false, R + R + R + "x"},
      // Above U+10FFFF and bytes that never start a sequence.
      {"\xF4\x90\x80\x80", false, R + R + R + R},
      {"\xF5\x80\x80\x80", false, R + R + R + R},
      {"\xF8\x88\x80\x80\x80", false, R + R + R + R + R},
      {"\xFF\xFE", false, R + R},
      {"a\x80" "b", false, "a" + R + "b"},
      // Truncated sequences: one replacement for the whole started prefix.
      {"\xC3", false, R},
      {"\xE2\x82", false, R},
      {"\xE2\x82" "x", false, R + "x"},
      {"\xF0\x9F\x98", false, R},
      {"\xF0\x9F\x98" "A", false, R + "A"},
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", false, R + "\xF0\x9F\x98\x80"},
      {"\xE2\x82\xAC\xE2", false, "\xE2\x82\xAC" + R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    EXPECT_EQ(lossy_utf8(c.bytes), c.lossy) << testing::PrintToString(c.bytes);
    // Whatever went in, the repaired text must pass the strict check.
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.bytes))) << testing::PrintToString(c.bytes);
  }
}

// Encoding goes byte by byte with upper-case hex, so the two bytes of é become %C3%A9. A space
// becomes %20 and not a plus sign, and a percent sign is itself encoded, so text that is already
// encoded would be encoded again. Both functions must agree on every row.
TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
  const std::vector<Pair> cases = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b", "a%20b"},
      {"a/b?c=d&e#f", "a%2Fb%3Fc%3Dd%26e%23f"},
      {"100%+1", "100%25%2B1"},
      {"..", ".."},
      {"\xC3\xA9t\xC3\xA9.mp4", "%C3%A9t%C3%A9.mp4"},
      {std::string("\0\xFF", 2), "%00%FF"},
      {"!*'();:@$,[]", "%21%2A%27%28%29%3B%3A%40%24%2C%5B%5D"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_encode_path_segment(c.in), c.out) << c.in;
    EXPECT_EQ(percent_encode_query_value(c.in), c.out) << c.in;
  }
}

TEST(DebugQuote, EscapesQuotesBackslashesAndControlCharacters) {
  const std::vector<Pair> cases = {
      {"abc", "\"abc\""},
      {"", "\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"C:\\dir\\file", "\"C:\\\\dir\\\\file\""},
      {"l1\nl2\r\tx", "\"l1\\nl2\\r\\tx\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"\x01", "\"\\u{1}\""},
      {"\x1B[31m", "\"\\u{1b}[31m\""},
      {"\x7F", "\"\\u{7f}\""},
      {"\xC2\x85", "\"\\u{85}\""},                       // U+0085, a C1 control
      {"it's \xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80", "\"it's \xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"/tmp/a b.mov", "\"/tmp/a b.mov\""},
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out) << testing::PrintToString(c.in);
}

// The quotes inside Some keep an empty string apart from no value, and list items are escaped one
// by one, so a line break in an item cannot split the output.
TEST(DebugQuote, OptionAndList) {
  EXPECT_EQ(debug_option(std::nullopt), "None");
  EXPECT_EQ(debug_option(std::string("a\"b")), "Some(\"a\\\"b\")");
  EXPECT_EQ(debug_option(std::string()), "Some(\"\")");
  EXPECT_EQ(debug_list({}), "[]");
  EXPECT_EQ(debug_list({"a"}), "[\"a\"]");
  EXPECT_EQ(debug_list({"a", "b\n", ""}), "[\"a\", \"b\\n\", \"\"]");
}

}  // namespace
}  // namespace quillfern::text
