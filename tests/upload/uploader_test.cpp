// The uploader's own service requests and its token renewal, against the fake cloud in this
// process: base URLs, refusals after a renewal, answers that do not decode, rotations of the
// refresh token, and two uploaders renewing at once.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "auth/refresh_lock.h"
#include "auth/token_store.h"
#include "base/log.h"
#include "upload/multipart.h"
#include "upload_fixture.h"

namespace quillfern {
namespace {

// Drives MultipartUploader against scripted answers and checks both what it returns and what it
// really sent. A test queues answers for a route, calls the uploader, then compares the result
// with the fake cloud's journal of requests for that route. A scripted answer serves one request,
// so it has to be queued before the call it is meant for, and later requests get the service's
// normal reply. The renewal tests also share the stored refresh token, which a renewal reads and a
// Set-Cookie header in its answer may replace.
constexpr std::string_view kTarget = "quillfern_proxy_client_lib::upload::multipart";
constexpr const char* kStartRoute = "POST /api/project/media/start-upload";
// {project} is part of the route's key, not of a request path: a script under this key also
// answers a request made for proj-1.
constexpr const char* kMediaRoute = "POST /api/project/{project}/media";
constexpr const char* kRefreshRoute = "POST /api/auth/refresh";

// ---- The uploader's service requests ----

class UploaderRequests : public test::UploadFixture {
 protected:
  // A client that cannot be built throws in the helper, so no test goes on without one. Thirty
  // seconds bounds a request that would otherwise hang the suite.
  http::Client client() {
    return test::client_with_timeout(std::chrono::seconds(30));
  }
};

TEST_F(UploaderRequests, TrailingSlashesOfTheBaseUrlGo) {
  MultipartUploader uploader(cloud_.base_url() + "//", access_token_);
  EXPECT_EQ(uploader.base_url(), cloud_.base_url());
  // A base made of slashes alone shrinks to an empty string, so the trimming has to stop at the
  // start of the text.
  EXPECT_EQ(MultipartUploader("///", "t").base_url(), "");
  auto c = client();
  auto started = uploader.start_upload(c, {}, "proj-1", "a.mp4", 10);
  ASSERT_TRUE(started.ok()) << started.error();
  // The path begins with a single slash although the base was given with two, which shows that
  // requests are built from the trimmed base.
  EXPECT_EQ(cloud_.journal(kStartRoute).at(0).path, "/api/project/media/start-upload");
}

TEST_F(UploaderRequests, SecondRefusalAfterRenewalIsTheError) {
  MultipartUploader uploader(cloud_.base_url(), access_token_);
  // Two refusals are queued: one meets the first send, the other meets the repeat after the
  // renewal. The renewal itself is not scripted and succeeds.
  cloud_.unauthorized_once(kStartRoute);
  cloud_.script(kStartRoute, test::answer_with(401, R"({"error":"still not allowed"})"));
  auto c = client();
  int calls = 0;
  auto started = uploader.start_upload(c, [&](const std::string&) { ++calls; }, "proj-1", "a.mp4", 10);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "still not allowed");
  // The callback hears of the renewed token once, even though the request as a whole fails. One
  // call and one refresh request also show that the second 401 does not start another renewal.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(cloud_.journal(kRefreshRoute).size(), 1u);
  // The next request of the same uploader sends the renewed token.
  auto again = uploader.start_upload(c, {}, "proj-1", "a.mp4", 10);
  ASSERT_TRUE(again.ok()) << again.error();
  // The renewed token lives in the uploader, not in the failed call, so it is sent here even
  // though this call passes no callback.
  EXPECT_EQ(cloud_.journal(kStartRoute).back().header("authorization"), "Bearer " + uploader.current_token());
  EXPECT_NE(uploader.current_token(), access_token_);
}

TEST_F(UploaderRequests, AnswersThatDoNotDecodeOrNeverCome) {
  MultipartUploader uploader(cloud_.base_url(), access_token_);
  auto c = client();
  // The status is a success and the body is valid JSON, but an uploadId alone is not enough for a
  // start answer, so the call must fail instead of returning a half-filled result.
  cloud_.script(kStartRoute, test::answer_with(200, R"({"uploadId":"u"})"));
  auto undecodable = uploader.start_upload(c, {}, "proj-1", "a.mp4", 10);
  ASSERT_FALSE(undecodable.ok());
  EXPECT_EQ(undecodable.error(), "error decoding response body");

  // On a fresh connection: libcurl itself sends again once when a kept-alive one was dropped.
  cloud_.script(kStartRoute, test::dropped_connection());
  auto fresh = client();
  auto dropped = uploader.start_upload(fresh, {}, "proj-1", "a.mp4", 10);
  ASSERT_FALSE(dropped.ok());
  // rfind from position 0 matches a prefix only; the wording after it is left open, and printed if
  // the check fails.
  EXPECT_EQ(dropped.error().rfind("Request failed: ", 0), 0u) << dropped.error();
  // Covers both failures above: neither an undecodable 200 nor a lost connection is taken for an
  // expired token.
  EXPECT_TRUE(cloud_.journal(kRefreshRoute).empty());

  // A project id is put into the media path as it is.
  cloud_.script(kMediaRoute, test::answer_with(404, "<html>no</html>"));
  auto record = uploader.create_media_record(c, {}, "proj-1", "a.mp4", std::nullopt, false);
  ASSERT_FALSE(record.ok());
  // The body is not JSON, so the whole of it becomes the error text.
  EXPECT_EQ(record.error(), "<html>no</html>");
}

TEST_F(UploaderRequests, ProjectIdGoesIntoTheMediaPathUnchanged) {
  MultipartUploader uploader(cloud_.base_url(), access_token_);
  auto c = client();
  // The id is not escaped, so its question mark ends the path: "team/7?x=1" followed by "/media"
  // arrives as path /api/project/team/7 with query x=1/media.
  auto record = uploader.create_media_record(c, {}, "team/7?x=1", "a.mp4", std::nullopt, false);
  EXPECT_FALSE(record.ok());
  auto sent = cloud_.journal();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/api/project/team/7");
  EXPECT_EQ(sent[0].query, "x=1/media");
}

TEST(ServiceErrorText, Table) {
  struct Case {
    const char* body;
    const char* text;
  };
  // A string in message wins over error. A message of another type does not fall through to error:
  // with 5 there, the whole body is returned. Bodies that are not an object with a usable text
  // also come back unchanged, and an empty body stays empty.
  const std::vector<Case> cases = {
      {R"({"message":"Upload not found"})", "Upload not found"},
      {R"({"message":"a \"quoted\" \u00e9"})", "a \"quoted\" \xc3\xa9"},
      {R"({"error":"Bad part"})", "Bad part"},
      {R"({"message":5,"error":"Bad part"})", R"({"message":5,"error":"Bad part"})"},
      {R"({"error":null})", R"({"error":null})"},
      {R"({"message":"first","error":"second"})", "first"},
      {R"(["message"])", R"(["message"])"},
      {"plain words", "plain words"},
      {"<html><body>502</body></html>", "<html><body>502</body></html>"},
      {"", ""},
      {R"({"other":1})", R"({"other":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(service_error_text(c.body), c.text) << c.body;
}

// ---- Token renewal ----

class TokenRefresh : public test::UploadFixture {};

TEST_F(TokenRefresh, ExchangeCases) {
  struct Case {
    const char* name;
    fake::Fault answer;
    std::optional<std::string> token;  // none: fails
    std::string error;
    std::optional<std::string> stored_after;  // the refresh token kept afterwards
  };
  const std::string stored = *auth::get_refresh_token();
  // A rotation counts whatever the status: the 401 that sets rot1 fails the renewal, yet rot1 must
  // be kept. With several cookies the last usable one wins, so a1 then b2 leaves b2.
  const std::vector<Case> cases = {
      {"401 with an empty object", test::answer_with(401, "{}"), std::nullopt,
       "Token refresh failed (401 Unauthorized): {}", stored},
      {"401 that rotates the token",
       test::answer_with(401, "no", {{"Set-Cookie", "refresh_token=rot1; Path=/; HttpOnly"}}),
       std::nullopt, "Token refresh failed (401 Unauthorized): no", "rot1"},
      {"two rotations, the last stays",
       test::answer_with(200, R"({"token":"t2"})", {{"Set-Cookie", "refresh_token=a1"}, {"Set-Cookie", "refresh_token=b2; Secure"}}),
       "t2", "", "b2"},
      {"names in other case and without = are ignored",
       test::answer_with(200, R"({"token":"t3"})", {{"Set-Cookie", "Refresh_Token=x"}, {"Set-Cookie", "refresh_token"}}),
       "t3", "", stored},
      // An empty token is stored as given; the store then reads as holding none.
      {"empty rotated token", test::answer_with(200, R"({"token":"t4"})", {{"Set-Cookie", "refresh_token=;"}}),
       "t4", "", std::nullopt},
      {"2xx without token", test::answer_with(200, R"({"tok":"x"})"), std::nullopt,
       "error decoding response body", stored},
      {"2xx with an empty token", test::answer_with(200, R"({"token":""})"), "", "", stored},
      {"599", test::answer_with(599, "odd"), std::nullopt, "Token refresh failed (599 <unknown status code>): odd",
       stored},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases rotate or empty the store, so each one starts again from the session's own
    // token.
    auth::store_refresh_token(stored);
    MultipartUploader uploader(cloud_.base_url() + "/", "old-token");
    cloud_.script(kRefreshRoute, c.answer);
    auto renewed = uploader.refresh_upload_token();
    // This asks whether a token is expected, not whether it has text: the case with an empty token
    // takes this branch and expects success with "".
    if (c.token) {
      ASSERT_TRUE(renewed.ok()) << renewed.error();
      EXPECT_EQ(*renewed, *c.token);
      EXPECT_EQ(uploader.current_token(), *c.token);
    } else {
      ASSERT_FALSE(renewed.ok());
      EXPECT_EQ(renewed.error(), c.error);
      // A failed renewal leaves the access token alone, even in the case where the refresh token
      // was rotated.
      EXPECT_EQ(uploader.current_token(), "old-token");
    }
    // Both sides fall back to the same marker, so a store holding nothing compares equal to an
    // expected none and prints readably.
    EXPECT_EQ(auth::get_refresh_token().value_or("<none>"), c.stored_after.value_or("<none>"));
  }
  // Every exchange went to exactly one "/" before api/auth/refresh.
  for (const auto& e : cloud_.journal(kRefreshRoute)) EXPECT_EQ(e.path, "/api/auth/refresh");
}

TEST_F(TokenRefresh, RotationSkipsAValueOutsidePlainText) {
  const fake::HeaderList cookies = {{"Set-Cookie", "refresh_token=plain1; Path=/"},
                                    {"Set-Cookie", "refresh_token=caf\xc3\xa9"}};
  // The value with bytes beyond ASCII does reach the client...
  cloud_.script(kRefreshRoute, test::answer_with(200, R"({"token":"t6"})", cookies));
  auto c = test::client_with_timeout(std::chrono::seconds(10));
  http::Request probe(http::Method::Post, cloud_.base_url() + "/api/auth/refresh");
  // This direct request uses up the first scripted answer, which is why the same answer is queued
  // again for the renewal.
  auto seen = c.send(probe);
  ASSERT_TRUE(seen.ok()) << seen.error();
  ASSERT_EQ(http::header_values(seen->headers, "set-cookie").size(), 2u);
  EXPECT_EQ(http::header_values(seen->headers, "set-cookie")[1], "refresh_token=caf\xc3\xa9");

  // ...and the renewal passes it over: the plain one before it stays stored.
  cloud_.script(kRefreshRoute, test::answer_with(200, R"({"token":"t6"})", cookies));
  MultipartUploader uploader(cloud_.base_url(), "old");
  log::Capture capture;
  auto renewed = uploader.refresh_upload_token();
  ASSERT_TRUE(renewed.ok()) << renewed.error();
  EXPECT_EQ(auth::get_refresh_token(), std::optional<std::string>("plain1"));
  // Counts the log records of a stored rotation: one for plain1 and none for the skipped value, so
  // the skipped value was not stored first and then replaced.
  int rotated = 0;
  for (const auto& r : capture.records())
    if (r.message == "Refresh token rotated and stored" && r.target == kTarget) ++rotated;
  EXPECT_EQ(rotated, 1);
}

TEST_F(TokenRefresh, NoStoredTokenSendsNothing) {
  // The fixture signs in with a stored token, so it has to be removed first.
  auth::delete_refresh_token();
  MultipartUploader uploader(cloud_.base_url(), "old");
  log::Capture capture;
  auto renewed = uploader.refresh_upload_token();
  ASSERT_FALSE(renewed.ok());
  EXPECT_EQ(renewed.error(), "No refresh token stored. Please sign in again from Settings.");
  EXPECT_TRUE(capture.has(log::Level::Error, "No refresh token found in keyring", kTarget));
  // The whole journal is checked, not just the refresh route: the renewal gives up before any
  // request.
  EXPECT_TRUE(cloud_.journal().empty());
}

TEST_F(TokenRefresh, TwoUploadersRenewingTogetherSpendTheRefreshTokenOnce) {
  // The service accepts a refresh token once. Two jobs meeting 401 at the same moment would
  // both send the stored one; the renewal lock lets the second take the first one's result.
  cloud_.script(kRefreshRoute, test::delayed_by(std::chrono::milliseconds(300)));
  MultipartUploader a(cloud_.base_url(), "old");
  MultipartUploader b(cloud_.base_url(), "old");
  // Taken once, before either thread starts, and given to both, so whichever renewal comes first
  // is newer than the ticket the other one holds.
  const auto ticket = auth::renewal_ticket();
  // Each thread writes only its own result, and both are read after the joins. The starting
  // failure would show a thread that never assigned one.
  Result<std::string> ra = fail("not run"), rb = fail("not run");
  std::thread ta([&] { ra = a.refresh_upload_token(ticket); });
  std::thread tb([&] { rb = b.refresh_upload_token(ticket); });
  ta.join();
  tb.join();
  ASSERT_TRUE(ra.ok()) << ra.error();
  ASSERT_TRUE(rb.ok()) << rb.error();
  EXPECT_EQ(*ra, *rb);
  EXPECT_EQ(a.current_token(), b.current_token());
  // Equal tokens alone would not prove sharing; the single request and the single spent refresh
  // token do.
  EXPECT_EQ(cloud_.journal(kRefreshRoute).size(), 1u);
  EXPECT_EQ(cloud_.state().spent_refresh_tokens(), 1);
}

}  // namespace
}  // namespace quillfern
