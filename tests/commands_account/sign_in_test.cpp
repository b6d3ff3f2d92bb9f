/*
 * Follows a sign-in from the request to what it leaves behind: the result handed to the caller,
 * the session fields in memory and in the database, and the refresh token, which is kept apart
 * from the settings. sign_in posts the address and password and gets either a session or a demand
 * for a second factor. After a demand, its interim token goes to sign_in_2fa together with the
 * code. Refusals come back as text in the result's error field, and many are produced by scripting
 * the fake service.
 */
#include <gtest/gtest.h>

#include "account_fixture.h"
#include "auth/sign_in.h"
#include "auth/token_store.h"
#include "commands/account.h"
#include "commands/settings.h"

namespace quillfern::commands {
namespace {

using fake::Fault;
using test::AccountFixture;

constexpr const char* kSignIn = "POST /api/auth";
constexpr const char* kOtp = "POST /api/auth/otp";
constexpr const char* kUser = "GET /api/user";
constexpr const char* kEditor = "editor@quillfern.test";
constexpr const char* kPassword = "correct horse";

class SignIn : public AccountFixture {};

TEST_F(SignIn, StoresTheSessionAndFillsAnEmptyDefaultProject) {
  edit_settings([&](AppSettings& s) { s.api_endpoint = base() + "//"; });
  // Opened before the call so that the checks below on the password and refresh token cover what
  // sign_in logs at every level.
  log::Capture capture;
  const SignInResult r = sign_in(state, kEditor, kPassword);
  ASSERT_TRUE(r.success) << r.error.value_or("");
  EXPECT_FALSE(r.requires_2fa);
  ASSERT_TRUE(r.token);
  EXPECT_EQ(r.user_name, "Eddie Editor");
  EXPECT_EQ(r.user_email, kEditor);
  EXPECT_EQ(r.user_avatar, "https://cdn.quillfern.test/avatars/eddie.png");
  EXPECT_EQ(r.account_id, "acct-1");
  EXPECT_EQ(r.account_name, "Studio One");
  EXPECT_EQ(r.error, std::nullopt);

  const auto journal = cloud.journal(kSignIn);
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].path, "/api/auth");
  // Compared as exact text, so key order and spacing count here; the second-factor body further
  // down is parsed first and is free of both.
  EXPECT_EQ(journal[0].body, R"({"email":"editor@quillfern.test","password":"correct horse"})");
  EXPECT_EQ(calls(kUser), 1u) << "the avatar is fetched after the sign-in";

  for (const AppSettings& s : {settings(), stored()}) {
    EXPECT_EQ(s.api_key, *r.token);
    EXPECT_EQ(s.user_name, "Eddie Editor");
    EXPECT_EQ(s.user_email, kEditor);
    EXPECT_EQ(s.user_avatar, "https://cdn.quillfern.test/avatars/eddie.png");
    // The account id doubles as the default project, but just when none is set: the sign-in at the
    // end of this test finds proj-9 and leaves it.
    EXPECT_EQ(s.default_project_id, "acct-1");
    EXPECT_TRUE(s.accounts.empty()) << "accounts come from get_user_info";
  }
  const auto refresh = auth::get_refresh_token();
  ASSERT_TRUE(refresh);
  EXPECT_EQ(cloud.state().refresh_token_state(*refresh), fake::RefreshTokenState::Valid);
  EXPECT_TRUE(capture.has(log::Level::Info, "Refresh token stored securely", "quillfern_proxy_client_lib::auth"));
  EXPECT_FALSE(capture.contains(kPassword));
  EXPECT_FALSE(capture.contains(*refresh));

  // A later sign-in keeps a default project that is already set.
  edit_settings([](AppSettings& s) { s.default_project_id = "proj-9"; });
  ASSERT_TRUE(sign_in(state, kEditor, kPassword).success);
  EXPECT_EQ(stored().default_project_id, "proj-9");
}

TEST_F(SignIn, SecondFactorDemandThenCode) {
  const AppSettings before = settings();
  const SignInResult demand = sign_in(state, "second-factor@quillfern.test", kPassword);
  EXPECT_FALSE(demand.success);
  EXPECT_TRUE(demand.requires_2fa);
  ASSERT_TRUE(demand.token);
  EXPECT_EQ(demand.user_name, std::nullopt);
  EXPECT_EQ(demand.account_id, std::nullopt);
  EXPECT_EQ(demand.error, std::nullopt);
  // The interim token is handed to the caller and not stored: as api_key it would make
  // is_signed_in true before the code is given.
  EXPECT_EQ(settings(), before);
  EXPECT_FALSE(auth::get_refresh_token());

  const SignInResult wrong = sign_in_2fa(state, *demand.token, "000000");
  EXPECT_FALSE(wrong.success);
  EXPECT_EQ(wrong.error, "Invalid verification code");
  EXPECT_EQ(settings(), before);

  // The same interim token is used again: one wrong code does not spend it.
  const SignInResult done = sign_in_2fa(state, *demand.token, "123456");
  ASSERT_TRUE(done.success) << done.error.value_or("");
  EXPECT_EQ(done.user_name, "Tess Twofactor");
  const auto otp = cloud.journal(kOtp);
  ASSERT_EQ(otp.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(otp[1].body), (nlohmann::json{{"jwt", *demand.token}, {"code", "123456"}}));
  const AppSettings now = stored();
  EXPECT_EQ(now.api_key, *done.token);
  EXPECT_EQ(now.user_email, "second-factor@quillfern.test");
  EXPECT_EQ(now.default_project_id, "") << "the second factor leaves the default project alone";
  EXPECT_TRUE(auth::get_refresh_token());
}

TEST_F(SignIn, RefusalTexts) {
  struct Case {
    const char* what;
    std::optional<Fault> fault;
    const char* password;
    std::string error;
  };
  // The body is tried as JSON first: a text in "message" is shown, and other valid JSON is shown
  // whole, even "<html>" in quotes. What is not JSON and holds markup becomes the "Server error"
  // line with the status; other text is shown as it came. A body that breaks off cannot be read at
  // all, so its opening markup does not matter and the text is "Unknown error".
  const Case cases[] = {
      {"wrong password, JSON message", std::nullopt, "wrong", "Invalid email or password"},
      {"JSON without message", Fault::answer(400, R"({"error":"bad"})"), kPassword, R"({"error":"bad"})"},
      {"message that is no text", Fault::answer(400, R"({"message":5})"), kPassword, R"({"message":5})"},
      {"plain text", Fault::answer(500, "database down"), kPassword, "database down"},
      {"HTML page", Fault::answer(502, "<!DOCTYPE html><p>Bad gateway</p>"), kPassword,
       "Server error (502): Check API logs for details"},
      {"HTML without doctype", Fault::answer(503, "<html>busy</html>"), kPassword,
       "Server error (503): Check API logs for details"},
      {"JSON text that holds markup", Fault::answer(500, R"("<html>")"), kPassword, R"("<html>")"},
      {"body cut short", Fault::body_cut_short(500, "<html>" + std::string(200, 'x')), kPassword, "Unknown error"},
  };
  for (const auto& c : cases) {
    if (c.fault) cloud.script(kSignIn, *c.fault);
    log::Capture capture;
    const SignInResult r = sign_in(state, kEditor, c.password);
    EXPECT_FALSE(r.success) << c.what;
    EXPECT_FALSE(r.requires_2fa) << c.what;
    EXPECT_EQ(r.error, c.error) << c.what;
    EXPECT_EQ(r.token, std::nullopt) << c.what;
    EXPECT_TRUE(capture.contains("Sign in failed with status ")) << c.what;
  }
  EXPECT_TRUE(settings().api_key.empty());
  EXPECT_FALSE(auth::get_refresh_token());
}

TEST_F(SignIn, FailuresOfTheExchange) {
  cloud.script(kSignIn, Fault::dropped());
  auto dropped = sign_in(state, kEditor, kPassword);
  EXPECT_TRUE(dropped.error.value_or("").starts_with("Sign in failed: ")) << dropped.error.value_or("");

  cloud.script(kSignIn, Fault::answer(200, "not json"));
  auto garbled = sign_in(state, kEditor, kPassword);
  EXPECT_FALSE(garbled.success);
  EXPECT_TRUE(garbled.error.value_or("").starts_with("Sign in failed: ")) << garbled.error.value_or("");

  edit_settings([](AppSettings& s) { s.api_endpoint = ""; });
  // Emptied so that the check below speaks for this one call: with no endpoint, sign_in must stop
  // before sending a request.
  cloud.clear_journal();
  EXPECT_EQ(sign_in(state, kEditor, kPassword).error, "API endpoint not configured");
  EXPECT_TRUE(cloud.journal().empty());
  auto otp = sign_in_2fa(state, "interim", "123456");
  EXPECT_FALSE(otp.success);
  EXPECT_TRUE(otp.error.value_or("").starts_with("2FA verification failed: ")) << otp.error.value_or("");
}

TEST_F(SignIn, SecondFactorRefusalTexts) {
  struct Case {
    Fault fault;
    std::string error;
  };
  // Unlike in sign_in, a body without a text message is not shown; it gives way to a fixed
  // sentence. The 429 case shows that a text message still wins over that sentence.
  const Case cases[] = {
      {Fault::answer(401, "nope"), "Invalid verification code"},
      {Fault::answer(401, R"({"detail":"x"})"), "Invalid verification code"},
      {Fault::answer(401, R"({"message":7})"), "Invalid verification code"},
      {Fault::answer(429, R"({"message":"Too many attempts"})"), "Too many attempts"},
  };
  for (const auto& c : cases) {
    cloud.script(kOtp, c.fault);
    const SignInResult r = sign_in_2fa(state, "interim", "123456");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, c.error);
  }
  cloud.script(kOtp, Fault::answer(200, "{"));
  EXPECT_EQ(sign_in_2fa(state, "interim", "1").error, "2FA verification failed: error decoding response body");
}

TEST_F(SignIn, DemandWithACookieStoresNothingAndAnAnswerWithoutTokenStoresOnlyTheCookie) {
  const AppSettings before = settings();
  // The cookie comes with a mere demand, so it must not be stored: the second factor has not been
  // passed yet.
  cloud.script(kSignIn, Fault::answer(200, R"({"2fa_required":true,"token":"interim-1"})",
                                      {{"Set-Cookie", "refresh_token=from-demand; Path=/"}}));
  const SignInResult demand = sign_in(state, kEditor, kPassword);
  EXPECT_TRUE(demand.requires_2fa);
  EXPECT_EQ(demand.token, "interim-1");
  EXPECT_FALSE(auth::get_refresh_token());

  // With no token there is no session to save, so the name "N" is dropped, yet the call still
  // reports success. The cookie is handled on its own and is stored.
  cloud.script(kSignIn, Fault::answer(200, R"({"name":"N"})", {{"Set-Cookie", "refresh_token=kept; Path=/"}}));
  const SignInResult no_token = sign_in(state, kEditor, kPassword);
  EXPECT_TRUE(no_token.success);
  EXPECT_EQ(no_token.token, std::nullopt);
  EXPECT_EQ(settings(), before);
  EXPECT_EQ(auth::get_refresh_token(), "kept");

  // A second-factor answer that asks again still counts as done.
  cloud.script(kOtp, Fault::answer(200, R"({"2fa_required":true,"token":"t-2"})"));
  EXPECT_TRUE(sign_in_2fa(state, "interim-1", "123456").success);
  EXPECT_EQ(settings().api_key, "t-2");
}

TEST_F(SignIn, AvatarFollowsTheUserRequest) {
  // The user request that follows a sign-in settles the stored avatar: a 404 clears it, a failed
  // request leaves it, and a 200 answer with an avatar replaces it.
  cloud.script(kUser, Fault::answer(404, "{}"));
  const SignInResult r = sign_in(state, kEditor, kPassword);
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.user_avatar, "https://cdn.quillfern.test/avatars/eddie.png") << "the answer keeps the sign-in's avatar";
  EXPECT_EQ(settings().user_avatar, std::nullopt) << "a user request answered 404 means no avatar";

  cloud.script(kUser, Fault::dropped());
  ASSERT_TRUE(sign_in(state, kEditor, kPassword).success);
  // The step before left no avatar, so this address must have come from the second sign-in's own
  // answer.
  EXPECT_EQ(settings().user_avatar, "https://cdn.quillfern.test/avatars/eddie.png") << "a failed fetch changes nothing";

  cloud.script(kUser, Fault::answer(200, R"({"data":{"avatar":"https://cdn.quillfern.test/new.png"}})"));
  ASSERT_TRUE(sign_in(state, kEditor, kPassword).success);
  EXPECT_EQ(settings().user_avatar, "https://cdn.quillfern.test/new.png");
}

TEST_F(SignIn, SaveFailureStillSignsInForThisRun) {
  // A failed save is logged and not returned, so the session lives on in memory. save_settings
  // differs: there a store failure reaches the caller and memory is unchanged.
  break_settings_table();
  log::Capture capture;
  const SignInResult r = sign_in(state, kEditor, kPassword);
  EXPECT_TRUE(r.success);
  EXPECT_TRUE(is_signed_in(state));
  EXPECT_TRUE(capture.contains("Failed to save settings after sign in: "));
  EXPECT_TRUE(auth::get_refresh_token()) << "the refresh token is stored before the settings";
}

TEST(SignInFailureText, JsonFirstThenMarkup) {
  EXPECT_EQ(auth::sign_in_failure_text(401, R"({"message":"Locked"})"), "Locked");
  EXPECT_EQ(auth::sign_in_failure_text(500, "[1,2]"), "[1,2]");
  // The doctype counts as markup in capitals but not in lower case, whereas "<html" is found even
  // after other text and needs no closing bracket.
  EXPECT_EQ(auth::sign_in_failure_text(500, "x <!doctype html>"), "x <!doctype html>") << "case-sensitive";
  EXPECT_EQ(auth::sign_in_failure_text(504, "... <html"), "Server error (504): Check API logs for details");
  EXPECT_EQ(auth::sign_in_failure_text(400, ""), "");
}

}  // namespace
}  // namespace quillfern::commands
