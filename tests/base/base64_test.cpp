/*
 * Checks both Base64 forms, the standard one with padding and the URL one without, by encoding
 * each sample and decoding it back. Each form also gets a list of texts its decoder must refuse,
 * so that one byte string has just one accepted spelling.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillfern::base64 {
namespace {

TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    std::string plain;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.plain), c.text);
    auto back = decode(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.plain);
  }
}

// "Zh==" would give the same byte as "Zg==", but its four unused low bits are 0001 instead of
// zero, so it is refused.
TEST(Base64, RefusesTextThatIsNotCanonical) {
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Zg==Zg==", "Zm9v!", "Zm 9v", "-_8=", "===="}) {
    EXPECT_FALSE(decode(bad)) << bad;
  }
}

TEST(Base64, UrlAlphabetWithoutPadding) {
  struct Case {
    std::string plain;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}, {"{}", "e30"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_url(c.plain), c.text);
    auto back = decode_url(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.plain);
  }
  // A lone "Z" carries six bits, too few for a byte.
  for (const char* bad : {"Zg==", "Zg=", "Z", "Zh", "Zm9", "+/8", "e30+", "Zm 9", "Zm9v\n"}) {
    EXPECT_FALSE(decode_url(bad)) << bad;
  }
}

}  // namespace
}  // namespace quillfern::base64
