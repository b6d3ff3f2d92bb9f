/*
 * Runs the connection check against an in-process fake cloud and compares both its result and the
 * traffic it caused. A test signs in or hands over a key, queues faults on the fake, calls the
 * check, then reads the fake's journal, the shared settings and the captured log. The fixture
 * points the saved endpoint at that fake, and the renewal cases depend on this. A fault has to be
 * queued before the call it is meant for.
 */
#include <gtest/gtest.h>

#include "account_fixture.h"
#include "auth/token_store.h"
#include "commands/settings.h"

namespace quillfern::commands {
namespace {

using fake::Fault;
using test::AccountFixture;

// Method and path in one string, the form used both to script faults and to filter the journal.
constexpr const char* kAuth = "GET /api/auth";
constexpr const char* kRefresh = "POST /api/auth/refresh";

class ConnectionTest : public AccountFixture {
 protected:
  // Passes 0.1.13 as the agent's version, so the expected results hold relative to it: a minimum
  // of 0.1.0 asks for no update, 0.1.14 does.
  Result<ConnectionTestResult> run(const std::string& endpoint, const std::string& key) {
    return test_api_connection(state, "0.1.13", endpoint, key);
  }
  // An empty optional means request i went out without the header. A request that never happened
  // yields a marker text instead, so the two cannot be confused.
  std::optional<std::string> authorization(std::size_t i) const {
    const auto j = cloud.journal(kAuth);
    if (i >= j.size()) return std::string("<no request>");
    return j[i].header("authorization");
  }
};

TEST_F(ConnectionTest, AnswersByStatusAndMinimumVersion) {
  const auto session = sign_in_as_editor();
  struct Case {
    const char* what;
    std::optional<Fault> fault;
    ConnectionTestResult expected;
  };
  // The minimum version counts only with status 200: the 500 case carries 9.0 in its body, yet
  // neither a version nor an update is expected. A 200 with an unusable body is still a success.
  const Case cases[] = {
      {"the service's own answer", std::nullopt, {"success", "0.1.0", false}},
      {"a higher minimum", Fault::answer(200, R"({"data":{"min_agent_version":"0.1.14"}})"), {"success", "0.1.14", true}},
      {"empty body", Fault::answer(200, ""), {"success", std::nullopt, false}},
      {"not JSON", Fault::answer(200, "<html>ok</html>"), {"success", std::nullopt, false}},
      {"data without minimum", Fault::answer(200, R"({"data":{}})"), {"success", std::nullopt, false}},
      {"204 is not success", Fault::answer(204, ""), {"HTTP 204", std::nullopt, false}},
      {"500", Fault::answer(500, R"({"data":{"min_agent_version":"9.0"}})"), {"HTTP 500", std::nullopt, false}},
      {"403", Fault::answer(403, "no"), {"HTTP 403", std::nullopt, false}},
  };
  for (const auto& c : cases) {
    if (c.fault) cloud.script(kAuth, *c.fault);
    auto r = run(base(), session.access_token);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.what;
  }
  // No answer in the table is a 401, so even the 403 must not start a renewal.
  EXPECT_EQ(calls(kRefresh), 0u);
}

TEST_F(ConnectionTest, RefusedKeyWithoutRefreshTokenIsAuthFailed) {
  log::Capture capture;
  auto r = run(base(), "not-a-jwt");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, "auth_failed");
  EXPECT_EQ(authorization(0), "Bearer not-a-jwt") << "a key that is no token is sent without an expiry check";
  EXPECT_FALSE(capture.contains("JWT expires in"));
  // The attempt is logged even though no refresh token exists, so only the call count below shows
  // that nothing was sent.
  EXPECT_TRUE(capture.has(log::Level::Info, "Got 401 on connection test, attempting reactive token refresh...",
                          kSettingsTarget));
  EXPECT_EQ(calls(kRefresh), 0u) << "no refresh token is stored";
}

TEST_F(ConnectionTest, EmptyKeySendsNoAuthorizationAndRenewsAfter401) {
  sign_in_as_editor();
  edit_settings([](AppSettings& s) { s.api_key.clear(); });
  // The trailing slashes must be dropped twice over: for the request path checked below, and for
  // the comparison with the saved endpoint, without which no renewal would follow.
  auto r = run(base() + "///", "");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, "success");
  const auto journal = cloud.journal(kAuth);
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].path, "/api/auth");
  EXPECT_FALSE(journal[0].header("authorization"));
  EXPECT_EQ(calls(kRefresh), 1u);
  const std::string renewed = settings().api_key;
  EXPECT_FALSE(renewed.empty());
  EXPECT_EQ(journal[1].header("authorization"), "Bearer " + renewed);
  EXPECT_EQ(stored().api_key, renewed) << "the renewal is saved";
}

TEST_F(ConnectionTest, A401AfterASuccessfulRenewalIsItsStatusNotAuthFailed) {
  const auto session = sign_in_as_editor();
  // Two refusals are queued: the first sets off the renewal, the second meets the repeated
  // request. One refresh call in the end shows that the check does not loop.
  cloud.unauthorized_once(kAuth);
  cloud.unauthorized_once(kAuth);
  auto r = run(base(), session.access_token);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, "HTTP 401");
  EXPECT_EQ(calls(kRefresh), 1u);
}

TEST_F(ConnectionTest, RenewsATokenThatExpiresWithinFiveMinutesBeforeTheRequest) {
  sign_in_as_editor();
  struct Case {
    std::int64_t lifetime;
    bool renewed;
  };
  // The fake refuses an expired token itself, so the expired case also shows that the request
  // went out with the renewed one.
  for (const Case c : {Case{299, true}, Case{-30, true}, Case{305, false}, Case{3600, false}}) {
    // Counts and authorization(0) below refer to this case alone, so earlier requests have to go.
    cloud.clear_journal();
    cloud.state().set_access_token_lifetime_seconds(c.lifetime);
    const std::string key = cloud.state().issue_access_token("user-1", "acct-1");
    // Set back before the check runs, so that a token issued by the renewal is not itself
    // short-lived.
    cloud.state().set_access_token_lifetime_seconds(3600);
    log::Capture capture;
    auto r = run(base(), key);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, "success") << c.lifetime;
    EXPECT_EQ(calls(kRefresh), c.renewed ? 1u : 0u) << c.lifetime;
    EXPECT_EQ(calls(kAuth), 1u) << c.lifetime;
    if (c.renewed) {
      EXPECT_EQ(authorization(0), "Bearer " + settings().api_key) << c.lifetime;
      EXPECT_TRUE(capture.contains("s (threshold: 300s), proactively refreshing...")) << c.lifetime;
      EXPECT_TRUE(capture.has(log::Level::Info, "Attempting token refresh (proactive)", kSettingsTarget));
    } else {
      EXPECT_EQ(authorization(0), "Bearer " + key) << c.lifetime;
    }
    EXPECT_FALSE(capture.contains(key)) << "no line shows the key";
  }
}

// A refresh token is stored here, so the absence of refresh calls comes from the kind of key.
TEST_F(ConnectionTest, ServiceKeyTravelsAsBasicWithoutExpiryCheck) {
  sign_in_as_editor();
  log::Capture capture;
  auto r = run(base(), "qfk_test_service_key");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, "success");
  EXPECT_EQ(authorization(0), "Basic qfk_test_service_key");
  EXPECT_FALSE(capture.contains("JWT expires in"));
  EXPECT_EQ(calls(kRefresh), 0u);
}

// The stored refresh token belongs to the saved endpoint: a typed-in address must never receive
// it, and nothing it answers may replace the saved key.
TEST_F(ConnectionTest, OtherEndpointNeverReceivesTheRefreshToken) {
  const auto session = sign_in_as_editor();
  fake::FakeCloud typed;
  ASSERT_TRUE(typed.start().ok());
  const auto refresh_before = auth::get_refresh_token();

  // Refused there (it does not know the key): no renewal anywhere.
  auto refused = test_api_connection(state, "0.1.13", typed.base_url(), session.access_token);
  ASSERT_TRUE(refused.ok()) << refused.error();
  EXPECT_EQ(refused->status, "auth_failed");
  // About to expire: no proactive renewal either.
  typed.state().set_access_token_lifetime_seconds(60);
  // With 60 seconds left this token is under the 300 second threshold and would be renewed at the
  // saved endpoint.
  const std::string near_expiry = typed.state().issue_access_token("user-1", "acct-1");
  auto accepted = test_api_connection(state, "0.1.13", typed.base_url() + "/", near_expiry);
  ASSERT_TRUE(accepted.ok()) << accepted.error();
  EXPECT_EQ(accepted->status, "success");

  EXPECT_EQ(typed.journal(kRefresh).size(), 0u);
  EXPECT_EQ(calls(kRefresh), 0u);
  // Looks at every request the typed-in address received, whatever its route.
  for (const auto& e : typed.journal()) EXPECT_TRUE(e.header_values("cookie").empty()) << e.route;
  EXPECT_EQ(auth::get_refresh_token(), refresh_before);
  EXPECT_EQ(settings().api_key, session.access_token);

  // The saved endpoint written with extra slashes is the same endpoint.
  cloud.unauthorized_once(kAuth);
  auto same = run(base() + "//", session.access_token);
  ASSERT_TRUE(same.ok()) << same.error();
  EXPECT_EQ(same->status, "success");
  EXPECT_EQ(calls(kRefresh), 1u);
}

TEST_F(ConnectionTest, NoAnswerIsAnError) {
  const auto session = sign_in_as_editor();
  auto r = run(test::unreachable_base_url(), session.access_token);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("Request failed: ")) << r.error();

  // Queued ahead of the drop: the first request gets the 401, the renewal goes through, and the
  // repeated request finds the connection dropped. That order leads to the second error text.
  cloud.unauthorized_once(kAuth);
  // Dropped on every attempt: the HTTP client may retry a request whose kept-alive connection died.
  Fault gone = Fault::dropped();
  // Zero keeps the fault from being used up by the first dropped request.
  gone.times = 0;
  cloud.script(kAuth, gone);
  auto again = run(base(), session.access_token);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().starts_with("Request failed after refresh: ")) << again.error();
}

}  // namespace
}  // namespace quillfern::commands
