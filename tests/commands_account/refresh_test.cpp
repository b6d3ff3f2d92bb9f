/*
 * Drives refresh_settings_token against the in-process cloud and checks what a renewal leaves
 * behind: the access token in the settings in memory and in the store, the stored refresh token,
 * the requests the cloud saw and the log lines. The usual path is to sign in as the editor, script
 * the answer of the refresh route, then renew. The loops sign in again on each pass, because an
 * earlier answer may have replaced the stored refresh token.
 */
#include <gtest/gtest.h>

#include <future>

#include "account_fixture.h"
#include "auth/token_store.h"
#include "commands/account.h"
#include "commands/settings.h"

namespace quillfern::commands {
namespace {

using namespace std::chrono_literals;
using fake::Fault;
using test::AccountFixture;

constexpr const char* kRefresh = "POST /api/auth/refresh";

class SettingsRefresh : public AccountFixture {
 protected:
  // Takes a new ticket on each call; the concurrent test bypasses this helper because its two
  // calls must share one. An empty optional means that no token was obtained, which differs from a
  // token that is an empty string.
  std::optional<std::string> refresh(const std::string& reason = "get_projects") {
    auto client = http::Client::create();
    EXPECT_TRUE(client.ok());
    return refresh_settings_token(*client, base(), reason, state, auth::renewal_ticket());
  }
};

TEST_F(SettingsRefresh, RenewsSavesAndRotates) {
  const auto session = sign_in_as_editor();
  log::Capture capture;
  const auto token = refresh("proactive");
  ASSERT_TRUE(token);
  EXPECT_EQ(settings().api_key, *token);
  EXPECT_EQ(stored().api_key, *token);
  const auto journal = cloud.journal(kRefresh);
  ASSERT_EQ(journal.size(), 1u);
  // The refresh token travels in the cookie alone: comparing the whole vector also rules out a
  // second Cookie header, and the next checks rule out an Authorization header and a body.
  EXPECT_EQ(journal[0].header_values("cookie"), std::vector<std::string>{"refresh_token=" + session.refresh_token});
  EXPECT_FALSE(journal[0].header("authorization"));
  EXPECT_TRUE(journal[0].body.empty());
  const auto rotated = auth::get_refresh_token();
  ASSERT_TRUE(rotated);
  EXPECT_EQ(cloud.state().refresh_token_state(*rotated), fake::RefreshTokenState::Valid);
  EXPECT_TRUE(capture.has(log::Level::Info, "Attempting token refresh (proactive)", kSettingsTarget));
  EXPECT_TRUE(capture.has(log::Level::Info, "Token refreshed successfully (proactive), updating settings...",
                          kSettingsTarget));
  // No captured record, whatever its target, may carry the new access token or either refresh
  // token, old or rotated.
  for (const auto& r : capture.records()) {
    EXPECT_EQ(r.message.find(*token), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find(*rotated), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find(session.refresh_token), std::string::npos) << r.message;
  }
}

TEST_F(SettingsRefresh, NothingWithoutAStoredRefreshToken) {
  log::Capture capture;
  EXPECT_FALSE(refresh("401-reactive"));
  EXPECT_TRUE(cloud.journal().empty());
  EXPECT_TRUE(capture.has(log::Level::Info, "No refresh token available for 401-reactive refresh - sign in required",
                          kSettingsTarget));
}

TEST_F(SettingsRefresh, RotationOfEveryAnswer) {
  struct Case {
    const char* what;
    Fault fault;
    std::optional<std::string> stored_after;  // none: the token signed in with stays
    bool reads_back = true;                   // an empty stored token reads back as none
  };
  // Each answer is a 401, so refresh() gives nothing and api_key stays, yet a usable refresh_token
  // cookie in it still replaces the stored token. The name is matched by case, and a cookie
  // without an equals sign or with a byte outside visible ASCII leaves the old token in place.
  const Case cases[] = {
      {"refused with a rotation", Fault::answer(401, "{}", {{"Set-Cookie", "refresh_token=r-401; Path=/; HttpOnly"}}),
       "r-401"},
      {"empty value", Fault::answer(401, "{}", {{"Set-Cookie", "refresh_token=; Path=/"}}), "", false},
      {"no attributes", Fault::answer(401, "{}", {{"Set-Cookie", "refresh_token=bare"}}), "bare"},
      {"other letter case", Fault::answer(401, "{}", {{"Set-Cookie", "Refresh_Token=x; Path=/"}}), std::nullopt},
      {"no equals sign", Fault::answer(401, "{}", {{"Set-Cookie", "refresh_token; Path=/"}}), std::nullopt},
      {"byte outside visible ASCII", Fault::answer(401, "{}", {{"Set-Cookie", "refresh_token=caf\xc3\xa9"}}),
       std::nullopt},
      {"two cookies, the last stays",
       Fault::answer(401, "{}", {{"Set-Cookie", "refresh_token=first"}, {"Set-Cookie", "refresh_token=second"}}),
       "second"},
  };
  for (const auto& c : cases) {
    const auto session = sign_in_as_editor();
    const std::string key_before = settings().api_key;
    cloud.script(kRefresh, c.fault);
    EXPECT_FALSE(refresh()) << c.what;
    if (c.reads_back) {
      EXPECT_EQ(auth::get_refresh_token(), c.stored_after.value_or(session.refresh_token)) << c.what;
    } else {
      EXPECT_EQ(auth::get_refresh_token(), std::nullopt) << c.what << ": the signed-in token was replaced";
    }
    EXPECT_EQ(settings().api_key, key_before) << c.what;
  }
}

TEST_F(SettingsRefresh, UnreadableAnswersGiveNothingAndLogNothingMore) {
  for (const char* body : {R"({"access":"x"})", "not json", R"({"token":5})"}) {
    sign_in_as_editor();
    const std::string key_before = settings().api_key;
    cloud.script(kRefresh, Fault::answer(200, body));
    log::Capture capture;
    EXPECT_FALSE(refresh()) << body;
    EXPECT_EQ(settings().api_key, key_before) << body;
    // Comparing the full list of lines for this target proves that no failure line follows the
    // attempt when a 200 body has no string under "token".
    std::vector<std::string> lines;
    for (const auto& r : capture.records())
      if (r.target == kSettingsTarget) lines.push_back(r.message);
    EXPECT_EQ(lines, std::vector<std::string>{"Attempting token refresh (get_projects)"}) << body;
  }
  sign_in_as_editor();
  cloud.script(kRefresh, Fault::answer(503, ""));
  log::Capture capture;
  EXPECT_FALSE(refresh());
  EXPECT_TRUE(capture.has(log::Level::Info,
                          "Token refresh failed with status: 503 Service Unavailable (get_projects) - sign in required",
                          kSettingsTarget));
  cloud.script(kRefresh, Fault::dropped());
  EXPECT_FALSE(refresh());
  EXPECT_TRUE(capture.contains("Token refresh request failed (get_projects): "));
}

TEST_F(SettingsRefresh, EmptyTokenIsSavedAndSaveFailureStillAnswers) {
  sign_in_as_editor();
  cloud.script(kRefresh, Fault::answer(200, R"({"token":""})"));
  // An empty string under "token" still counts as a successful answer, so the optional holds ""
  // and the store takes it over.
  EXPECT_EQ(refresh(), std::optional<std::string>(""));
  EXPECT_EQ(stored().api_key, "");

  sign_in_as_editor();
  // Dropped only after the sign-in. The renewed token must still reach the caller and the settings
  // in memory, with the failed save showing up just in the log.
  break_settings_table();
  log::Capture capture;
  const auto token = refresh();
  ASSERT_TRUE(token);
  EXPECT_EQ(settings().api_key, *token);
  EXPECT_TRUE(capture.contains("Failed to save refreshed token: "));
}

// Two commands that meet a 401 at the same time spend the refresh token once: the second takes
// the first one's renewal instead of sending a token the service has just spent.
TEST_F(SettingsRefresh, ConcurrentRenewalsExchangeOnce) {
  sign_in_as_editor();
  // The delay keeps the first exchange open long enough for the second call to arrive while it is
  // still running.
  cloud.script(kRefresh, Fault::delayed(300ms));
  // Taken once, before either call starts, so both ask to replace the same session state and the
  // later one can accept the renewal already made.
  const auto ticket = auth::renewal_ticket();
  auto client = http::Client::create();
  ASSERT_TRUE(client.ok());
  auto one = std::async(std::launch::async, [&] { return refresh_settings_token(*client, base(), "get_projects", state, ticket); });
  auto two = std::async(std::launch::async, [&] { return refresh_settings_token(*client, base(), "proactive", state, ticket); });
  const auto a = one.get();
  const auto b = two.get();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(calls(kRefresh), 1u);
  EXPECT_EQ(cloud.state().spent_refresh_tokens(), 1);
  EXPECT_EQ(settings().api_key, *a);
}

}  // namespace
}  // namespace quillfern::commands
