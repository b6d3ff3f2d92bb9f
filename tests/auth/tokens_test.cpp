/*
 * Tests how the auth code reads an expiry out of a JWT and a refresh token out of Set-Cookie
 * headers. The JWT tests build tokens with one helper and compare the seconds left, first against
 * a fixed clock and then against the real one. The cookie tests start with a single header value
 * and then move to whole header lists, where sign-in takes one token and rotation takes them all.
 * Those header tests mostly run under a log capture, because the cookie values must stay out of
 * the log.
 */
#include <gtest/gtest.h>

#include "auth/tokens.h"
#include "base/log.h"
#include "support/test_support.h"

namespace quillfern::auth {
namespace {

// The last part is the fixed text "sig", not a computed signature, so rows that expect a number
// also show that the expiry is read without checking the signature.
std::string jwt(std::string_view payload) { return test::base64url(R"({"alg":"HS256"})") + "." + test::base64url(payload) + ".sig"; }

TEST(JwtSecondsUntilExpiry, Table) {
  // Passing the clock in makes the results exact: an exp of 1700003600 gives 3600, and 1699999000
  // gives -1000.
  constexpr std::int64_t now = 1'700'000'000;
  struct Case {
    const char* name;
    std::string token;
    // A negative number means a token that was read and has expired; nullopt means no expiry could
    // be read at all. Callers can tell the two apart.
    std::optional<std::int64_t> expected;
  };
  // Several refused rows carry a usable exp of 1700000010, so only the flaw named in the label can
  // explain the nullopt. The out-of-range row uses 2 to the power 63, one more than a signed
  // 64-bit integer holds.
  const std::vector<Case> cases = {
      {"an hour left", jwt(R"({"exp":1700003600})"), 3600},
      {"expires this second", jwt(R"({"exp":1700000000})"), 0},
      {"expired", jwt(R"({"exp":1699999000,"sub":"u"})"), -1000},
      {"negative exp", jwt(R"({"exp":-5})"), -5 - now},
      {"white space around the value", jwt(" {\"exp\":1700000010}\n"), 10},
      {"two parts", test::base64url("{}") + "." + test::base64url(R"({"exp":1700000010})"), std::nullopt},
      {"four parts (a dot after the signature)", jwt(R"({"exp":1700000010})") + ".", std::nullopt},
      {"padding in the payload", "h." + test::base64url(R"({"exp":1700000010})") + "==.s", std::nullopt},
      {"exp is a text", jwt(R"({"exp":"1700000010"})"), std::nullopt},
      {"exp with an exponent", jwt(R"({"exp":1.7e9})"), std::nullopt},
      {"exp with a fraction", jwt(R"({"exp":1700000010.5})"), std::nullopt},
      {"exp null", jwt(R"({"exp":null})"), std::nullopt},
      {"exp missing", jwt(R"({"sub":"u"})"), std::nullopt},
      {"exp above the signed 64-bit range", jwt(R"({"exp":9223372036854775808})"), std::nullopt},
      {"payload an array", jwt(R"([1700000010])"), std::nullopt},
      {"text after the value", jwt(R"({"exp":1700000010} x)"), std::nullopt},
      {"not JSON", jwt("exp=1700000010"), std::nullopt},
      {"empty payload", "h..s", std::nullopt},
      {"standard base64 alphabet", "h." + std::string("e30+") + ".s", std::nullopt},
      {"unused low bits set", "h.e31.s", std::nullopt},
      {"empty text", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(jwt_seconds_until_expiry(c.token, now), c.expected) << c.name;
}

// Covers the call without a clock argument, which has to take the current time by itself.
TEST(JwtSecondsUntilExpiry, CountsFromTheCurrentSecond) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const auto left = jwt_seconds_until_expiry(jwt("{\"exp\":" + std::to_string(now + 300) + "}"));
  ASSERT_TRUE(left.has_value());
  // The clock may tick over between the reading above and the one inside the call, so 299 is as
  // right as 300.
  EXPECT_GE(*left, 299);
  EXPECT_LE(*left, 300);
}

// The cookie name must open the value in exactly this spelling, and the token then runs untouched
// to the first semicolon or the end.
TEST(RefreshTokenCookies, OneValue) {
  struct Case {
    const char* name;
    std::string value;
    // An empty string is a cookie that was found with nothing in it, which is not the same as
    // nullopt.
    std::optional<std::string> token;
  };
  const std::vector<Case> cases = {
      {"with attributes", "refresh_token=abc123; Path=/api/auth; HttpOnly; Secure", "abc123"},
      {"alone", "refresh_token=abc123", "abc123"},
      {"empty before a semicolon", "refresh_token=;", ""},
      {"empty at the end", "refresh_token=", ""},
      {"not trimmed", "refresh_token= a b ; x", " a b "},
      {"other letter case", "Refresh_Token=abc123", std::nullopt},
      {"after another cookie", "session=1; refresh_token=abc123", std::nullopt},
      {"no equals sign", "refresh_token", std::nullopt},
      {"a byte of 128 or above", "refresh_token=abc\x80", std::nullopt},
      {"a control byte", "refresh_token=abc\x01", std::nullopt},
      {"tab allowed", "refresh_token=a\tb", "a\tb"},
  };
  for (const auto& c : cases) EXPECT_EQ(refresh_token_from_set_cookie(c.value), c.token) << c.name;
}

// Each value becomes its own header, in the given order, behind an unrelated header that the code
// under test has to pass over.
http::Headers set_cookies(std::vector<std::string> values) {
  http::Headers h{{"Content-Type", "application/json"}};
  for (auto& v : values) h.push_back({"set-cookie", std::move(v)});
  return h;
}

TEST(RefreshTokenCookies, SignInTakesTheFirstMatchRotationEveryMatch) {
  struct Case {
    const char* name;
    std::vector<std::string> values;
    std::optional<std::string> first;
    std::vector<std::string> all;
  };
  // In the second row the first cookie has the right name but bytes above 127. It is passed over
  // without ending the search, so both functions still reach "tok-ok".
  const std::vector<Case> cases = {
      {"two matches", {"refresh_token=tok-one; Path=/", "refresh_token=tok-two; Path=/"}, "tok-one", {"tok-one", "tok-two"}},
      {"skipped value first", {"refresh_token=caf\xc3\xa9", "refresh_token=tok-ok"}, "tok-ok", {"tok-ok"}},
      {"other cookies around", {"a=1", "REFRESH_TOKEN=x", "refresh_token=tok-t", "b=2"}, "tok-t", {"tok-t"}},
      {"none", {"a=1"}, std::nullopt, {}},
      {"no set-cookie at all", {}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    // A fresh capture for each row keeps the log lines of earlier rows from satisfying the checks
    // below.
    log::Capture capture;
    const auto headers = set_cookies(c.values);
    EXPECT_EQ(extract_refresh_token(headers), c.first) << c.name;
    EXPECT_EQ(rotated_refresh_tokens(headers), c.all) << c.name;
    // The count covers all Set-Cookie headers, matching or not, and leaves out Content-Type: the
    // row with other cookies around logs 4.
    EXPECT_TRUE(capture.has(log::Level::Info, "Response has " + std::to_string(c.values.size()) + " Set-Cookie headers"));
    if (c.first) {
      EXPECT_TRUE(capture.has(log::Level::Info, "Extracted refresh token from Set-Cookie header")) << c.name;
    } else {
      EXPECT_TRUE(capture.has(log::Level::Warn, "No refresh_token found in Set-Cookie headers")) << c.name;
    }
    // The tokens expected here start with "tok-", so finding that prefix in a message would mean a
    // token was logged. The fixed message texts don't contain it.
    for (const auto& r : capture.records()) {
      EXPECT_EQ(r.message.find("tok-"), std::string::npos) << r.message;
    }
  }
}

TEST(RefreshTokenCookies, DebugLinesNameTheCookieOnly) {
  constexpr std::string_view kAuth = "quillfern_proxy_client_lib::auth";
  log::Capture capture;
  // The second cookie has no equals sign before its first semicolon. Its whole text could be a
  // secret, so it must not be logged as if it were a name.
  const auto token = extract_refresh_token(set_cookies({"session=s3cret; Path=/", "opaque-s3cret; Path=/", "refresh_token=tok-x"}));
  EXPECT_EQ(token, "tok-x");
  EXPECT_TRUE(capture.has(log::Level::Info, "Response has 3 Set-Cookie headers", kAuth));
  EXPECT_TRUE(capture.has(log::Level::Debug, "Set-Cookie: session", kAuth));
  EXPECT_TRUE(capture.has(log::Level::Debug, "Set-Cookie: ", kAuth)) << "a cookie without a name shows nothing";
  EXPECT_TRUE(capture.has(log::Level::Debug, "Set-Cookie: refresh_token", kAuth));
  EXPECT_TRUE(capture.has(log::Level::Info, "Extracted refresh token from Set-Cookie header", kAuth));
  EXPECT_FALSE(capture.contains("s3cret"));
  EXPECT_FALSE(capture.contains("tok-x"));
  EXPECT_FALSE(extract_refresh_token(set_cookies({"a=1"})));
  EXPECT_TRUE(capture.has(log::Level::Warn, "No refresh_token found in Set-Cookie headers", kAuth));
}

// Unlike the cookie name, the header name matches in any letter case, and the tokens keep the
// order of the headers.
TEST(RefreshTokenCookies, HeaderNamesCompareWithoutCase) {
  const http::Headers h{{"Set-Cookie", "refresh_token=A"}, {"SET-COOKIE", "refresh_token=B"}};
  EXPECT_EQ(extract_refresh_token(h), "A");
  EXPECT_EQ(rotated_refresh_tokens(h), (std::vector<std::string>{"A", "B"}));
}

}  // namespace
}  // namespace quillfern::auth
