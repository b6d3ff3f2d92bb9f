// A sign-in, an account switch and a sign-out end the session they replace, also while a renewal
// of that session is on the network or a request of it is still waiting for its 401. The fake
// cloud holds the request at the moment that matters and lets it go when the test says so.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "account_fixture.h"
#include "api/api_client.h"
#include "auth/token_store.h"
#include "commands/account.h"
#include "commands/settings.h"
#include "upload/multipart.h"

#include <map>

namespace quillfern::commands {
namespace {

using namespace std::chrono_literals;
using fake::Fault;
using test::AccountFixture;

constexpr const char* kRefresh = "POST /api/auth/refresh";
constexpr const char* kProjects = "GET /api/project";
constexpr const char* kEditor = "editor@quillfern.test";
constexpr const char* kTwoFactor = "second-factor@quillfern.test";
constexpr const char* kOther = "other@quillfern.test";
constexpr const char* kPassword = "correct horse";

// Waits for a condition with a generous deadline (never a fixed sleep as synchronisation).
template <class F>
bool eventually(F&& f, std::chrono::milliseconds deadline = 20s) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

class SessionChange : public AccountFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    cloud.state().add_user(fake::FakeUser{"user-other", kOther, kPassword, "Olga Other", std::nullopt,
                                          {fake::FakeAccount{"acct-o", "Other Studio", "admin"}}, std::nullopt});
  }

  std::string user_of(const std::string& access_token) {
    const auto who = cloud.state().access_token_principal(access_token);
    return who ? who->user_id : "<no valid token>";
  }
  std::string account_of(const std::string& access_token) {
    const auto who = cloud.state().access_token_principal(access_token);
    return who ? who->account_id : "<no valid token>";
  }
  // Whose session the stored refresh token opens (spending it, so only at the end of a case).
  std::string refresh_token_user() {
    const auto token = auth::get_refresh_token();
    if (!token) return "<none stored>";
    const auto who = cloud.state().spend_refresh_token(*token);
    return who ? who->user_id : "<not valid>";
  }
  std::string user_id(const char* email) { return cloud.state().user_by_email(email)->id; }

  SignInResult sign_in_with_second_factor() {
    const SignInResult demand = sign_in(state, kTwoFactor, kPassword);
    EXPECT_TRUE(demand.requires_2fa);
    return sign_in_2fa(state, demand.token.value_or(""), "123456");
  }

  // Every view of the session agrees on the user: the key in memory and in the store, the stored
  // refresh token, and the key that the next renewal gives.
  void expect_session_of(const std::string& user, const char* what) {
    EXPECT_EQ(user_of(settings().api_key), user) << what;
    EXPECT_EQ(user_of(stored().api_key), user) << what;
    cloud.state().expire_access_tokens();
    ASSERT_TRUE(get_projects(state).ok()) << what;
    EXPECT_EQ(user_of(settings().api_key), user) << what << ": after the next renewal";
    EXPECT_EQ(refresh_token_user(), user) << what;
  }
};

// A renewal of user A's session is on the network when user B signs in (with a password, or with
// a second factor): its late answer must not put A's access token into the settings nor A's
// rotated refresh token into the store.
TEST_F(SessionChange, SignInDuringARenewalEndsTheOlderSession) {
  struct Case {
    const char* what;
    const char* email;
    std::function<SignInResult()> sign_in_other;
  };
  const Case cases[] = {
      {"password", kOther, [&] { return sign_in(state, kOther, kPassword); }},
      {"second factor", kTwoFactor, [&] { return sign_in_with_second_factor(); }},
  };
  for (const auto& c : cases) {
    cloud.clear_scripts();
    sign_in_as_editor();
    cloud.state().expire_access_tokens();
    cloud.script(kRefresh, Fault::held());
    const std::string key = settings().api_key;
    auto test = std::async(std::launch::async, [&] { return test_api_connection(state, "0.1.13", base(), key); });
    ASSERT_TRUE(eventually([&] { return cloud.in_flight(kRefresh) == 1; })) << c.what;

    const SignInResult other = c.sign_in_other();
    ASSERT_TRUE(other.success) << c.what << ": " << other.error.value_or("");
    cloud.release(kRefresh);
    ASSERT_TRUE(test.get().ok()) << c.what;

    EXPECT_EQ(settings().user_email, c.email) << c.what;
    expect_session_of(user_id(c.email), c.what);
  }
}

// A request of A's session waits for its answer while another party renews A's token and then B
// signs in: the 401 that comes last must not be answered with A's renewed token.
TEST_F(SessionChange, LateUnauthorizedOfTheOlderSessionGetsNoToken) {
  sign_in_as_editor();
  cloud.state().expire_access_tokens();
  cloud.script(kProjects, Fault::held());
  auto projects = std::async(std::launch::async, [&] { return get_projects(state); });
  ASSERT_TRUE(eventually([&] { return cloud.in_flight(kProjects) == 1; }));
  const auto renewed = test_api_connection(state, "0.1.13", base(), settings().api_key);
  ASSERT_TRUE(renewed.ok());
  ASSERT_EQ(renewed->status, "success");
  ASSERT_EQ(user_of(settings().api_key), user_id(kEditor));

  ASSERT_TRUE(sign_in(state, kOther, kPassword).success);
  cloud.release(kProjects);
  const auto answer = projects.get();
  if (answer.ok()) {
    EXPECT_TRUE(answer->from_cache) << "no project list of the older session";
  }
  EXPECT_EQ(cloud.journal(kRefresh).size(), 1u) << "only the connection test renewed";
  expect_session_of(user_id(kOther), "after the late 401");
}

// The same for an account switch: the request of account 1 that meets its 401 after the switch
// must not bring back account 1's token.
TEST_F(SessionChange, LateUnauthorizedBeforeASwitchDoesNotUndoIt) {
  sign_in_as_editor();
  cloud.state().expire_access_tokens();
  cloud.script(kProjects, Fault::held());
  auto projects = std::async(std::launch::async, [&] { return get_projects(state); });
  ASSERT_TRUE(eventually([&] { return cloud.in_flight(kProjects) == 1; }));
  ASSERT_EQ(test_api_connection(state, "0.1.13", base(), settings().api_key)->status, "success");

  ASSERT_TRUE(switch_account(state, "acct-2").ok());
  cloud.release(kProjects);
  const auto answer = projects.get();
  if (answer.ok()) {
    EXPECT_TRUE(answer->from_cache) << "no project list of account 1";
  }

  for (const AppSettings& s : {settings(), stored()}) {
    EXPECT_EQ(s.active_account_id, "acct-2");
    EXPECT_EQ(account_of(s.api_key), "acct-2");
  }
  auto fresh = get_projects(state);
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  ASSERT_EQ(fresh->projects.size(), 1u);
  EXPECT_EQ(fresh->projects[0].id, "proj-3") << "account 2's projects";
}

// Sign-out, a sign-in and a switch answer while a renewal's exchange is held on the network, and
// each leaves its own session standing once the late answer comes.
TEST_F(SessionChange, SessionChangesDoNotWaitForARenewalOnTheNetwork) {
  struct Case {
    const char* what;
    std::function<void()> change;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"sign-out", [&] { sign_out(state); },
       [&] {
         EXPECT_EQ(settings().api_key, "");
         EXPECT_EQ(stored().api_key, "");
         EXPECT_FALSE(auth::get_refresh_token());
       }},
      {"sign-in", [&] { ASSERT_TRUE(sign_in(state, kOther, kPassword).success); },
       [&] { expect_session_of(user_id(kOther), "sign-in"); }},
      {"switch", [&] { ASSERT_TRUE(switch_account(state, "acct-2").ok()); },
       [&] {
         EXPECT_EQ(account_of(settings().api_key), "acct-2");
         EXPECT_EQ(settings().active_account_id, "acct-2");
       }},
  };
  for (const auto& c : cases) {
    cloud.clear_scripts();
    sign_in_as_editor();
    cloud.unauthorized_once("GET /api/project/{project}/media");
    cloud.script(kRefresh, Fault::held());
    auto client = ApiClient::create(base(), settings().api_key);
    ASSERT_TRUE(client.ok());
    auto media = std::async(std::launch::async, [&] { return (*client)->get_project_media("proj-1"); });
    ASSERT_TRUE(eventually([&] { return cloud.in_flight(kRefresh) == 1; })) << c.what;

    auto change = std::async(std::launch::async, c.change);
    // Bounded only so that a wait on the held renewal fails the test instead of hanging it.
    const bool answered = change.wait_for(20s) == std::future_status::ready;
    EXPECT_TRUE(answered) << c.what << " waited for the renewal on the network";
    EXPECT_EQ(cloud.in_flight(kRefresh), 1) << c.what << ": the renewal is still held";
    cloud.release(kRefresh);
    change.get();
    const auto late = media.get();
    EXPECT_FALSE(late.ok()) << c.what << ": the ended session renews nothing";
    c.check();
  }
}

// The refresh token goes only to the service address that issued it: after the endpoint changes,
// no renewing party sends it to the new address, and the user has to sign in there.
TEST_F(SessionChange, RefreshTokenGoesOnlyToItsIssuer) {
  fake::FakeCloud other;
  ASSERT_TRUE(other.start().ok());
  struct Case {
    const char* what;
    std::function<void()> sign_in_here;
  };
  const Case cases[] = {
      {"token stored before issuers were noted", [&] { sign_in_as_editor(); }},
      {"signed in here", [&] { ASSERT_TRUE(sign_in(state, kEditor, kPassword).success); }},
  };
  for (const auto& c : cases) {
    edit_settings([&](AppSettings& s) { s.api_endpoint = base(); });
    c.sign_in_here();
    const std::string key = settings().api_key;
    AppSettings moved = settings();
    moved.api_endpoint = other.base_url() + "/";
    ASSERT_TRUE(save_settings(state, moved).ok()) << c.what;
    other.clear_journal();

    // Every party that renews: the settings commands, the service client and the uploader.
    other.unauthorized_once(kProjects);
    auto projects = get_projects(state);
    EXPECT_FALSE(projects.ok() && !projects->from_cache) << c.what;
    auto client = ApiClient::create(other.base_url(), key);
    ASSERT_TRUE(client.ok());
    other.unauthorized_once("GET /api/project/{project}/media");
    EXPECT_EQ((*client)->get_project_media("proj-1").error(), "Token refresh failed - please sign in again") << c.what;
    MultipartUploader uploader(other.base_url(), key);
    EXPECT_FALSE(uploader.refresh_upload_token().ok()) << c.what;
    EXPECT_TRUE(other.journal(kRefresh).empty()) << c.what << ": the other address received the refresh token";
    for (const auto& entry : other.journal())
      EXPECT_TRUE(entry.header_values("cookie").empty()) << c.what << ": " << entry.route;

    // Back at the issuing address the token renews as before.
    AppSettings back = settings();
    back.api_endpoint = base();
    ASSERT_TRUE(save_settings(state, back).ok());
    cloud.state().expire_access_tokens();
    auto renewed = get_projects(state);
    ASSERT_TRUE(renewed.ok()) << c.what;
    EXPECT_FALSE(renewed->from_cache) << c.what;
    sign_out(state);
  }
}

// What a kill during a sign-in leaves: the token folder's files and the settings row as they are
// at that moment.
struct KilledSignIn {
  std::filesystem::path image;
  std::string settings_row;
};

std::string sql_text(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// A kill anywhere inside a sign-in's writes (each line the sign-in logs on its own thread is a
// moment a kill can come), then a start: the token folder and the settings row as the kill left
// them, the user that row names named as start-up does. A renewal may then send a stored refresh
// token only to the service that issued it and only when it speaks for the user the row names.
TEST_F(SessionChange, AKillInsideASignInsWritesNeverMixesSessions) {
  struct Case {
    const char* what;
    bool other_service;
  };
  const Case cases[] = {
      {"another user at the same service", false},
      {"another user at another service", true},
  };
  const std::filesystem::path folder = auth::refresh_token_file_path()->parent_path();
  for (const auto& c : cases) {
    fake::FakeCloud second;
    ASSERT_TRUE(second.start().ok());
    second.state().add_user(fake::FakeUser{"user-other", kOther, kPassword, "Olga Other", std::nullopt,
                                           {fake::FakeAccount{"acct-o", "Other Studio", "admin"}}, std::nullopt});
    edit_settings([&](AppSettings& s) { s.api_endpoint = base(); });
    ASSERT_TRUE(sign_in(state, kEditor, kPassword).success) << c.what;
    const std::string editor_token = auth::get_refresh_token().value_or("");
    if (c.other_service) {
      AppSettings moved = settings();
      moved.api_endpoint = second.base_url();
      ASSERT_TRUE(save_settings(state, moved).ok()) << c.what;
    }
    const std::string endpoint = settings().api_endpoint;

    std::vector<KilledSignIn> kills;
    const auto me = std::this_thread::get_id();
    {
      log::Capture capture([&](const log::Record&) {
        if (std::this_thread::get_id() != me) return;
        KilledSignIn kill{dir.path() / ("kill-" + std::to_string(kills.size())), {}};
        std::filesystem::remove_all(kill.image);
        std::filesystem::copy(folder, kill.image, std::filesystem::copy_options::recursive);
        const auto rows = test::RawSql(file).rows("SELECT value FROM settings WHERE key = 'app_settings'");
        if (!rows.empty()) kill.settings_row = rows[0][0];
        kills.push_back(std::move(kill));
      });
      ASSERT_TRUE(sign_in(state, kOther, kPassword).success) << c.what;
    }
    const std::string other_token = auth::get_refresh_token().value_or("");
    ASSERT_NE(other_token, editor_token);
    struct Issued {
      std::string service, email;
    };
    const std::map<std::string, Issued> issued = {{editor_token, {base(), kEditor}}, {other_token, {endpoint, kOther}}};
    ASSERT_GE(kills.size(), 3u) << c.what;

    for (std::size_t i = 0; i < kills.size(); ++i) {
      SCOPED_TRACE(std::string(c.what) + ", kill " + std::to_string(i));
      std::filesystem::remove_all(folder);
      std::filesystem::copy(kills[i].image, folder, std::filesystem::copy_options::recursive);
      test::RawSql(file).exec("UPDATE settings SET value = " + sql_text(kills[i].settings_row) +
                              " WHERE key = 'app_settings'");
      const AppSettings row = stored();
      auth::session().name_user(row.user_email);
      const auto sent = auth::get_refresh_token_for(without_trailing_slashes(row.api_endpoint));
      if (!sent) continue;
      const auto it = issued.find(*sent);
      ASSERT_NE(it, issued.end());
      EXPECT_EQ(it->second.service, without_trailing_slashes(row.api_endpoint)) << "sent to another service";
      EXPECT_EQ(it->second.email, row.user_email.value_or("<nobody>")) << "speaks for another user than the settings";
    }
    EXPECT_TRUE(auth::delete_refresh_token());
  }
}

// A sign-in lands after a switch has taken its session but before it reads the stored token: the
// switch must not send the new session's token (its rotation would be dropped and the new user
// signed out at the next renewal).
TEST_F(SessionChange, ASwitchWhoseSessionEndsBeforeItReadsTheTokenSendsNothing) {
  ASSERT_TRUE(sign_in(state, kEditor, kPassword).success);
  const auto me = std::this_thread::get_id();
  bool signed_in_other = false;
  Status switched;
  {
    log::Capture capture([&](const log::Record& line) {
      if (std::this_thread::get_id() != me || signed_in_other || line.message != "Switching to account: acct-2") return;
      signed_in_other = true;
      ASSERT_TRUE(sign_in(state, kOther, kPassword).success);
    });
    switched = switch_account(state, "acct-2");
  }
  ASSERT_TRUE(signed_in_other);
  EXPECT_FALSE(switched.ok());
  const auto stored_token = auth::get_refresh_token();
  ASSERT_TRUE(stored_token);
  EXPECT_EQ(cloud.state().refresh_token_state(*stored_token), fake::RefreshTokenState::Valid)
      << "the ended session's switch spent the new session's token";
  EXPECT_EQ(settings().user_email, kOther);
  expect_session_of(user_id(kOther), "after the switch that came too late");
}

}  // namespace
}  // namespace quillfern::commands
