/*
 * Drives sign-out, account switching, user information and the project list against a scripted
 * fake cloud, then checks what each command returns, stores, logs and sends. The commands share
 * the settings, their stored copy, the refresh token and the project cache, so most tests first
 * sign in and seed these, then compare them after the call. Scripted faults stand in for the
 * service's refusals and lost answers, and the cloud's journal shows which requests really went
 * out. Several tests are chains: a later step relies on the cache, tokens or settings that an
 * earlier step left behind, so reordering steps changes what is tested.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "account_fixture.h"
#include "auth/refresh_lock.h"
#include "auth/token_store.h"
#include "commands/account.h"
#include "commands/settings.h"
#include "http/http.h"

namespace quillfern::commands {
namespace {

using namespace std::chrono_literals;
using fake::Fault;
using test::AccountFixture;

// These method-and-path strings are keys into the fake cloud: the same text selects the route for
// a scripted fault and picks out its requests in the journal, so it must match the route exactly.
constexpr const char* kRefresh = "POST /api/auth/refresh";
constexpr const char* kSwitch = "POST /api/auth/switch";
constexpr const char* kUser = "GET /api/user";
constexpr const char* kProjects = "GET /api/project";

// Waits for a condition with a generous deadline (never a fixed sleep as synchronisation).
template <class F>
bool eventually(F&& f, std::chrono::milliseconds deadline = 20s) {
  // The steady clock keeps the deadline right even if the system time is changed while a test
  // waits.
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the deadline, so a condition that came true during the final 5 ms sleep
  // still counts.
  return f();
}

class SignOut : public AccountFixture {};

TEST_F(SignOut, ClearsTheSessionButKeepsTheEmailAndTheProjects) {
  sign_in_as_editor();
  edit_settings([](AppSettings& s) {
    s.user_name = "Eddie";
    s.user_email = "editor@quillfern.test";
    s.user_avatar = "https://a";
    s.active_account_id = "acct-1";
    s.accounts = {Account{"acct-1", "Studio One", "admin"}};
    s.default_project_id = "proj-1";
    s.last_used_project_id = "proj-1";
  });
  // Signed in, this call writes the fetched project to the cache. Without that row the later count
  // of 0 would prove nothing about the sign-out.
  ASSERT_TRUE(get_projects(state).ok());
  test::RawSql raw(file);
  ASSERT_EQ(raw.one("SELECT COUNT(*) FROM project_cache"), "1");

  for (int round = 0; round < 2; ++round) {  // a second sign-out does the same, harmlessly
    log::Capture capture;
    sign_out(state);
    // The live settings and the stored copy are checked alike, since a sign-out that changed just
    // one of them would come undone at the next load or the next save.
    for (const AppSettings& s : {settings(), stored()}) {
      EXPECT_EQ(s.api_key, "");
      EXPECT_EQ(s.user_name, std::nullopt);
      EXPECT_EQ(s.user_avatar, std::nullopt);
      EXPECT_EQ(s.active_account_id, std::nullopt);
      EXPECT_TRUE(s.accounts.empty());
      EXPECT_EQ(s.user_email, "editor@quillfern.test");
      EXPECT_EQ(s.default_project_id, "proj-1");
      EXPECT_EQ(s.last_used_project_id, "proj-1");
    }
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM project_cache"), "0");
    EXPECT_FALSE(auth::get_refresh_token());
    EXPECT_TRUE(capture.has(log::Level::Info, "Cleared project cache", "quillfern_proxy_client_lib::queue::persistence"));
    EXPECT_TRUE(capture.has(log::Level::Info, "User signed out", kSettingsTarget));
  }
  // Without an access token the list is answered from the cache and still succeeds, so the
  // emptiness seen below is that of the cleared cache and not of a failed call.
  auto offline = get_projects(state);
  ASSERT_TRUE(offline.ok());
  EXPECT_TRUE(offline->from_cache);
  EXPECT_TRUE(offline->projects.empty()) << "the cache no longer serves the old projects";
}

TEST_F(SignOut, FailingStoreStillSignsOut) {
  sign_in_as_editor();
  // Both writes that sign-out makes are set up to fail. The in-memory session and the refresh
  // token must go all the same, with each failure logged and the closing message still written.
  break_settings_table();
  break_project_cache();
  log::Capture capture;
  sign_out(state);
  EXPECT_FALSE(is_signed_in(state));
  EXPECT_FALSE(auth::get_refresh_token());
  EXPECT_TRUE(capture.contains("Failed to save settings after sign out: "));
  EXPECT_TRUE(capture.contains("Failed to clear project cache: "));
  EXPECT_TRUE(capture.has(log::Level::Info, "User signed out", kSettingsTarget));
}

// A renewal that is under way when the user signs out must not sign them in again: neither its
// access token nor its rotated refresh token may outlive the sign-out.
TEST_F(SignOut, DuringARenewalStaysSignedOut) {
  sign_in_as_editor();
  // With the access token expired, the project request below meets a 401 and starts a renewal,
  // which the delay then holds open for 1500 ms.
  cloud.state().expire_access_tokens();
  fake::Fault slow = Fault::delayed(1500ms);
  cloud.script(kRefresh, slow);
  log::Capture capture;
  auto projects = std::async(std::launch::async, [&] { return get_projects(state); });
  // Sign-out must land between the renewal request and its answer. Without this wait it could run
  // before the renewal began, and the test would pass without meeting the race.
  ASSERT_TRUE(eventually([&] { return cloud.in_flight(kRefresh) == 1; }));
  sign_out(state);
  // The renewal's late answer is handled on the other thread, so the checks wait for it to finish;
  // looking earlier could miss a token written back afterwards. What the call itself returns is
  // left open.
  projects.wait();

  EXPECT_EQ(settings().api_key, "");
  EXPECT_EQ(stored().api_key, "");
  EXPECT_FALSE(auth::get_refresh_token()) << "the rotated refresh token must not be kept";
  EXPECT_FALSE(is_signed_in(state));
}

// Every party that renews (service clients, the uploader, these commands) shares one session: a
// request sent before the sign-out and refused afterwards must get no token, neither a fresh one
// nor the one another party renewed before the sign-out.
TEST_F(SignOut, EndsTheSessionForRenewalsOfEveryParty) {
  sign_in_as_editor();
  // This ticket stands for a request sent before both the renewal and the sign-out. It is taken
  // ahead of the renewal below, so that a token renewed in the meantime exists and could wrongly
  // be handed to it.
  const auth::RenewalTicket before_sign_out = auth::renewal_ticket();
  const auto other = auth::renewal_ticket();
  auto renewed = auth::renew_access_token(other, [] { return std::optional<std::string>("token-of-the-old-session"); });
  ASSERT_EQ(renewed.access_token, "token-of-the-old-session");

  sign_out(state);
  bool exchanged = false;
  // Two wrong outcomes are told apart here: the flag shows whether a new exchange was run, and the
  // empty result shows that the token renewed earlier was not passed on either.
  auto late = auth::renew_access_token(before_sign_out, [&] {
    exchanged = true;
    return std::optional<std::string>("token-after-sign-out");
  });
  EXPECT_EQ(late.access_token, std::nullopt);
  EXPECT_FALSE(exchanged);
  EXPECT_FALSE(is_signed_in(state));
}

class SwitchAccount : public AccountFixture {};

TEST_F(SwitchAccount, RotatesTheRefreshTokenAndRecordsTheAccount) {
  const auto session = sign_in_as_editor();
  edit_settings([&](AppSettings& s) {
    // The extra slashes must be trimmed before the path is joined; the journal below expects
    // exactly "/api/auth/switch".
    s.api_endpoint = base() + "///";
    s.accounts = {Account{"acct-1", "Studio One", "admin"}, Account{"acct-2", "Second Cut", "editor"}};
    s.user_name = "Eddie";
  });
  log::Capture capture;
  ASSERT_TRUE(switch_account(state, "acct-2").ok());

  const auto journal = cloud.journal(kSwitch);
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].path, "/api/auth/switch");
  // The switch is authorised by the access token and carries the refresh token as a cookie, both
  // from the session that was open before the call.
  EXPECT_EQ(journal[0].header("authorization"), "Bearer " + session.access_token);
  EXPECT_EQ(journal[0].header("cookie"), "refresh_token=" + session.refresh_token);
  EXPECT_EQ(nlohmann::json::parse(journal[0].body), (nlohmann::json{{"account", "acct-2"}}));

  const AppSettings now = stored();
  EXPECT_EQ(now.active_account_id, "acct-2");
  EXPECT_NE(now.api_key, session.access_token);
  // Asking the cloud whom the new token belongs to proves that the token itself is for acct-2, and
  // not merely that the active account id was rewritten locally.
  EXPECT_EQ(cloud.state().access_token_principal(now.api_key)->account_id, "acct-2");
  EXPECT_EQ(now.accounts.size(), 2u);
  EXPECT_EQ(now.user_name, "Eddie");
  const auto rotated = auth::get_refresh_token();
  ASSERT_TRUE(rotated);
  EXPECT_NE(*rotated, session.refresh_token);
  EXPECT_EQ(cloud.state().refresh_token_state(*rotated), fake::RefreshTokenState::Valid);
  EXPECT_TRUE(capture.has(log::Level::Info, "Stored new refresh token after account switch", kSettingsTarget));
  EXPECT_TRUE(capture.has(log::Level::Info, "Successfully switched to account: acct-2", kSettingsTarget));
  // The messages about the switch must not reveal either of the new tokens.
  EXPECT_FALSE(capture.contains(now.api_key));
  EXPECT_FALSE(capture.contains(*rotated));

  // The user information that follows keeps the chosen account.
  ASSERT_TRUE(get_user_info(state).ok());
  EXPECT_EQ(stored().active_account_id, "acct-2");
}

TEST_F(SwitchAccount, WithoutRefreshTokenSendsNoCookie) {
  // Opening the session directly on the cloud yields a token pair without storing it. Just the
  // access token is put into the settings, so the agent has no refresh token to send.
  const auto session = cloud.state().open_session("editor@quillfern.test");
  edit_settings([&](AppSettings& s) { s.api_key = session.access_token; });
  ASSERT_TRUE(switch_account(state, "acct-2").ok());
  EXPECT_TRUE(cloud.journal(kSwitch)[0].header_values("cookie").empty());
}

TEST_F(SwitchAccount, Refusals) {
  sign_in_as_editor();
  // The whole settings are compared after each refusal, so a partial change, such as a new active
  // account without its token, would show up.
  const AppSettings before = settings();
  struct Case {
    const char* what;
    Fault fault;
    std::string error;
  };
  // An error status is reported with its reason phrase and the raw body, so an empty body leaves
  // the text ending in ": ". A 200 without a token fails at parsing instead.
  const Case cases[] = {
      {"forbidden", Fault::answer(403, "Forbidden account"), "Account switch failed (403 Forbidden): Forbidden account"},
      {"refused token", Fault::answer(401, ""), "Account switch failed (401 Unauthorized): "},
      {"no token in the answer", Fault::answer(200, R"({"ok":true})"),
       "Failed to parse switch response: error decoding response body"},
  };
  for (const auto& c : cases) {
    cloud.script(kSwitch, c.fault);
    const Status s = switch_account(state, "acct-2");
    ASSERT_FALSE(s.ok()) << c.what;
    EXPECT_EQ(s.error(), c.error) << c.what;
    EXPECT_EQ(settings(), before) << c.what;
  }
  // The cases above include a 401, which in the project list would lead to a renewal; here it is
  // returned to the caller as it is.
  EXPECT_EQ(calls(kRefresh), 0u) << "a refused switch is not renewed";

  // A rotated refresh token is kept even when the switch then fails.
  cloud.script(kSwitch, Fault::answer(500, "x", {{"Set-Cookie", "refresh_token=rotated-1; Path=/"},
                                                  {"Set-Cookie", "refresh_token=rotated-2; Path=/"}}));
  log::Capture capture;
  EXPECT_FALSE(switch_account(state, "acct-2").ok());
  // The answer sets the cookie twice. Both values are stored in turn, so the last one stands and
  // the message is logged twice.
  EXPECT_EQ(auth::get_refresh_token(), "rotated-2");
  int lines = 0;
  for (const auto& r : capture.records()) lines += r.message == "Stored new refresh token after account switch";
  EXPECT_EQ(lines, 2);

  // The service decides about an account the list does not name.
  cloud.clear_journal();
  // acct-unknown is refused with the service's own JSON body in the error, and the single journal
  // entry confirms that no local check stopped the request first.
  EXPECT_EQ(switch_account(state, "acct-unknown").error(), R"(Account switch failed (403 Forbidden): {"message":"Forbidden account"})");
  EXPECT_EQ(cloud.journal(kSwitch).size(), 1u);

  cloud.script(kSwitch, Fault::dropped());
  EXPECT_TRUE(switch_account(state, "acct-2").error().starts_with("Failed to switch account: "));
  // The status line arrives but the body breaks off. The 502 is still reported, with nothing after
  // the colon, rather than as a failure to send.
  cloud.script(kSwitch, Fault::body_cut_short(502, std::string(400, 'x')));
  EXPECT_EQ(switch_account(state, "acct-2").error(), "Account switch failed (502 Bad Gateway): ")
      << "an unreadable body counts as empty";
}

// Two ways to be signed out: no access token, and a token without a service address. Both are
// refused before a request is made, as the empty journal shows.
TEST_F(SwitchAccount, NotSignedIn) {
  EXPECT_EQ(switch_account(state, "acct-2").error(), "Not signed in");
  edit_settings([](AppSettings& s) {
    s.api_key = "k";
    s.api_endpoint = "";
  });
  EXPECT_EQ(switch_account(state, "acct-2").error(), "Not signed in");
  EXPECT_TRUE(cloud.journal().empty());
}

class UserInformation : public AccountFixture {};

TEST_F(UserInformation, FillsOnlyAbsentFieldsAndReplacesTheAccounts) {
  sign_in_as_editor();
  // Covers the three states a field can be in: a value (kept), absent (filled from the answer) and
  // an empty string (kept, because it counts as present).
  edit_settings([](AppSettings& s) {
    s.user_name = "Kept Name";
    s.user_email = std::nullopt;
    s.user_avatar = "";  // present, even though empty
    s.accounts = {Account{"a", "A", std::nullopt}, Account{"b", "B", std::nullopt}, Account{"c", "C", std::nullopt}};
  });
  log::Capture capture;
  auto info = get_user_info(state);
  ASSERT_TRUE(info.ok()) << info.error();
  // The caller gets the service's values in full, even where the stored ones win: the name
  // returned is "Eddie Editor" while the settings go on holding "Kept Name".
  EXPECT_EQ(*info, (UserInfo{"Eddie Editor", "editor@quillfern.test", "https://cdn.quillfern.test/avatars/eddie.png"}));
  const AppSettings now = stored();
  EXPECT_EQ(now.user_name, "Kept Name");
  EXPECT_EQ(now.user_email, "editor@quillfern.test");
  EXPECT_EQ(now.user_avatar, "");
  // The list is replaced and not merged: the stored a, b and c are gone, and the service's two
  // accounts take their place.
  EXPECT_EQ(now.accounts, (std::vector<Account>{{"acct-1", "Studio One", "admin"}, {"acct-2", "Second Cut", "editor"}}));
  EXPECT_EQ(now.active_account_id, "acct-1");
  EXPECT_TRUE(capture.has(log::Level::Info, R"(Extracted avatar URL: Some("https://cdn.quillfern.test/avatars/eddie.png"))",
                          kSettingsTarget));
  EXPECT_TRUE(capture.has(log::Level::Info, "Found 2 accounts for user", kSettingsTarget));
  EXPECT_TRUE(capture.has(log::Level::Info, "Updated accounts list with 2 accounts", kSettingsTarget));
  EXPECT_TRUE(capture.has(log::Level::Info, R"(Set active account to: Some("acct-1"))", kSettingsTarget));
}

TEST_F(UserInformation, AnswersThatChangeNothingOrFail) {
  const AppSettings signed_out = settings();
  // Without a session this is a success with all fields empty, not an error, and no request is
  // sent.
  auto nobody = get_user_info(state);
  ASSERT_TRUE(nobody.ok());
  EXPECT_EQ(*nobody, UserInfo{});
  EXPECT_TRUE(cloud.journal().empty());

  sign_in_as_editor();
  // Account x and the active acct-2 are chosen to differ from what the service would report, so a
  // failing answer that still touched the settings would be noticed by the comparison.
  edit_settings([](AppSettings& s) {
    s.accounts = {Account{"x", "X", std::nullopt}};
    s.active_account_id = "acct-2";
  });
  const AppSettings before = settings();
  struct Case {
    const char* what;
    Fault fault;
    std::optional<std::string> error_prefix;  // none: an all-null answer
  };
  const Case cases[] = {
      {"401", Fault::answer(401, "{}"), std::nullopt},
      {"no data", Fault::answer(200, R"({"name":"x"})"), "Failed to parse user info: "},
      {"account without id", Fault::answer(200, R"({"data":{"accounts":[{"name":"n"}]}})"), "Failed to parse user info: "},
      {"account without name", Fault::answer(200, R"({"data":{"accounts":[{"id":"i"}]}})"), "Failed to parse user info: "},
      {"no answer", Fault::dropped(), "Failed to fetch user info: "},
      {"body cut short", Fault::body_cut_short(200, R"({"data":{"name":"a long enough name"}})"),
       "Failed to read response: "},
  };
  for (const auto& c : cases) {
    cloud.script(kUser, c.fault);
    auto info = get_user_info(state);
    // A 401 has no error prefix in the table: it counts as success with empty information, while
    // unreadable or lost answers are errors. The settings stay the same in both cases.
    if (c.error_prefix) {
      ASSERT_FALSE(info.ok()) << c.what;
      EXPECT_TRUE(info.error().starts_with(*c.error_prefix)) << c.what << ": " << info.error();
    } else {
      ASSERT_TRUE(info.ok()) << c.what;
      EXPECT_EQ(*info, UserInfo{}) << c.what;
    }
    EXPECT_EQ(settings(), before) << c.what;
  }
  EXPECT_EQ(calls(kRefresh), 0u) << "user information never renews the token";

  // An empty list keeps the stored accounts; a switch's account stays; the row is saved anyway.
  cloud.script(kUser, Fault::answer(200, R"({"data":{"accounts":[],"account_id":"acct-1","name":null}})"));
  // The stored row is removed first, so the accounts and the active account read back below must
  // come from a save made by this call.
  test::RawSql(file).exec("DELETE FROM settings");
  ASSERT_TRUE(get_user_info(state).ok());
  const AppSettings now = stored();
  EXPECT_EQ(now.accounts, before.accounts);
  EXPECT_EQ(now.active_account_id, "acct-2");
  EXPECT_EQ(now.user_name, std::nullopt);
  (void)signed_out;
}

class Projects : public AccountFixture {};

TEST_F(Projects, OnlyEditableProjectsWithNameFallbacksReplaceTheCache) {
  sign_in_as_editor();
  auto fetched = get_projects(state);
  ASSERT_TRUE(fetched.ok()) << fetched.error();
  EXPECT_EQ(*fetched, (ProjectsResult{{CachedProject{"proj-1", "Launch Film", "editor", true}}, false}));

  // Covers the name fallbacks and the edit filter. A null name takes the account name (p-a), and
  // with neither the name is "Unnamed Project" (p-b), but an empty name is kept as it is (p-c).
  // p-d to p-h lack an edit flag that is true, whether false, null or absent, so 3 of the 8
  // remain.
  cloud.script(kProjects, Fault::answer(200, R"({"data":[
      {"id":"p-a","name":null,"account_name":"Acct Name","permission":{"role":"editor","edit":true}},
      {"id":"p-b","permission":{"edit":true}},
      {"id":"p-c","name":"","account_name":"ignored","permission":{"edit":true,"role":null}},
      {"id":"p-d","name":"no edit","permission":{"edit":false}},
      {"id":"p-e","name":"edit null","permission":{"edit":null}},
      {"id":"p-f","name":"edit absent","permission":{"role":"viewer"}},
      {"id":"p-g","name":"no permission"},
      {"id":"p-h","name":"permission null","permission":null}]})"));
  log::Capture capture;
  auto filtered = get_projects(state);
  ASSERT_TRUE(filtered.ok()) << filtered.error();
  EXPECT_EQ(*filtered, (ProjectsResult{{CachedProject{"p-a", "Acct Name", "editor", true},
                                        CachedProject{"p-b", "Unnamed Project", std::nullopt, true},
                                        CachedProject{"p-c", "", std::nullopt, true}},
                                       false}));
  EXPECT_TRUE(capture.has(log::Level::Info, "Fetched 3 editable projects (filtered from API)", kSettingsTarget));
  // The cache now holds exactly these, served by name in byte order.
  edit_settings([](AppSettings& s) { s.api_key.clear(); });
  // With the access token cleared, the list must come from the cache. "Launch Film" from the first
  // fetch is missing from it, which shows that the rows were replaced and not added to.
  auto cached = get_projects(state);
  ASSERT_TRUE(cached.ok());
  EXPECT_TRUE(cached->from_cache);
  std::vector<std::string> names;
  for (const auto& p : cached->projects) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"", "Acct Name", "Unnamed Project"}));
}

TEST_F(Projects, CacheServesWhenTheServiceCannot) {
  const auto session = sign_in_as_editor();
  cloud.script(kProjects, Fault::answer(200, R"({"data":[
      {"id":"p1","name":"beta","permission":{"edit":true}},
      {"id":"p2","name":"Alpha","permission":{"edit":true}}]})"));
  ASSERT_TRUE(get_projects(state).ok());
  // The service sent beta before Alpha, but the cache sorts by bytes, where "A" (65) comes before
  // "b" (98). The order alone therefore shows which source answered.
  const std::vector<CachedProject> rows = {{"p2", "Alpha", std::nullopt, true}, {"p1", "beta", std::nullopt, true}};

  cloud.script(kProjects, Fault::answer(500, "down"));
  log::Capture capture;
  auto on_500 = get_projects(state);
  ASSERT_TRUE(on_500.ok()) << on_500.error();
  EXPECT_EQ(*on_500, (ProjectsResult{rows, true}));
  EXPECT_TRUE(capture.has(log::Level::Warn, "Failed to fetch projects: HTTP 500 Internal Server Error", kSettingsTarget));

  cloud.script(kProjects, Fault::dropped());
  EXPECT_EQ(get_projects(state).value(), (ProjectsResult{rows, true}));

  // A missing service address is treated like an unreachable service, and the cached rows are
  // served. The journal is cleared first so that the earlier requests don't count.
  edit_settings([](AppSettings& s) { s.api_endpoint = ""; });
  cloud.clear_journal();
  EXPECT_EQ(get_projects(state).value(), (ProjectsResult{rows, true}));
  EXPECT_TRUE(cloud.journal().empty()) << "no service address: no request";
  (void)session;
}

TEST_F(Projects, EmptyCacheAnswers) {
  sign_in_as_editor();
  // An unreachable service and an error status part ways when the cache is empty: the first gives
  // an empty list marked as cached, the second gives an error. With rows in the cache, a 500 is
  // covered by them.
  edit_settings([&](AppSettings& s) { s.api_endpoint = test::unreachable_base_url(); });
  auto offline = get_projects(state);
  ASSERT_TRUE(offline.ok()) << offline.error();
  EXPECT_EQ(*offline, (ProjectsResult{{}, true})) << "offline with nothing cached is no error";

  edit_settings([&](AppSettings& s) { s.api_endpoint = base(); });
  cloud.script(kProjects, Fault::answer(500, "down"));
  EXPECT_EQ(get_projects(state).error(), "Failed to fetch projects: HTTP 500 Internal Server Error");
  // 599 has no standard reason phrase, so the message carries a placeholder where "Internal Server
  // Error" stood for 500.
  cloud.script(kProjects, Fault::answer(599, "odd"));
  EXPECT_EQ(get_projects(state).error(), "Failed to fetch projects: HTTP 599 <unknown status code>");
}

TEST_F(Projects, RenewsOnceAfter401) {
  const auto session = sign_in_as_editor();
  // The first request is refused with 401, the token is renewed, and the request is sent again.
  // That makes the two journal entries below, of which the second must carry the new token.
  cloud.state().expire_access_tokens();
  auto renewed = get_projects(state);
  ASSERT_TRUE(renewed.ok()) << renewed.error();
  EXPECT_FALSE(renewed->from_cache);
  const auto journal = cloud.journal(kProjects);
  ASSERT_EQ(journal.size(), 2u);
  const std::string key = stored().api_key;
  EXPECT_NE(key, session.access_token);
  EXPECT_EQ(journal[1].header("authorization"), "Bearer " + key);
  // The renewed token has to reach both the live settings and the stored copy.
  EXPECT_EQ(settings().api_key, key);
}

TEST_F(Projects, RenewalFallbacks) {
  // No refresh token and nothing cached.
  const auto session = cloud.state().open_session("editor@quillfern.test");
  // The access token is set without storing the refresh token, so the renewal has nothing to
  // exchange: it fails before any refresh request is sent.
  edit_settings([&](AppSettings& s) { s.api_key = session.access_token; });
  cloud.unauthorized_once(kProjects);
  log::Capture first;
  EXPECT_EQ(get_projects(state).error(), "Session expired. Please sign in again.");
  EXPECT_TRUE(first.has(log::Level::Warn, "Token refresh failed, falling back to cache", kSettingsTarget));
  EXPECT_EQ(calls(kRefresh), 0u);

  // Renewed, but refused again: both warnings in order, then the cache.
  auth::store_refresh_token(session.refresh_token);
  // Besides filling the cache, this moves the test on from its first part: a refresh token is now
  // stored, so the next 401 really leads to a renewal.
  ASSERT_TRUE(get_projects(state).ok());  // fills the cache
  // Two refusals are needed: one for the first request and one for its repeat after the renewal.
  // With one alone the repeat would succeed and the cache would not be used.
  cloud.unauthorized_once(kProjects);
  cloud.unauthorized_once(kProjects);
  log::Capture second;
  auto cached = get_projects(state);
  ASSERT_TRUE(cached.ok()) << cached.error();
  EXPECT_TRUE(cached->from_cache);
  std::vector<std::string> warnings;
  for (const auto& r : second.records())
    if (r.level == log::Level::Warn) warnings.push_back(r.message);
  EXPECT_EQ(warnings, (std::vector<std::string>{"Retry after refresh failed with status: 401 Unauthorized",
                                                "Token refresh failed, falling back to cache"}));

  // Renewed, and the repeated request gets no answer: an error, whatever the cache holds.
  cloud.unauthorized_once(kProjects);
  // Dropped on every attempt: the HTTP client may retry a request whose kept-alive connection died.
  Fault gone = Fault::dropped();
  gone.times = 0;
  // The 401 scripted before this is met first and starts the renewal; the drop then hits the
  // repeated request, which gives the error its "after refresh" wording. The cache was filled
  // above, yet it is not served here.
  cloud.script(kProjects, gone);
  auto lost = get_projects(state);
  ASSERT_FALSE(lost.ok());
  EXPECT_TRUE(lost.error().starts_with("Failed to fetch projects after refresh: ")) << lost.error();
}

TEST_F(Projects, UnreadableAnswersAndCacheWrites) {
  sign_in_as_editor();
  // Puts proj-1 into the cache, so the unreadable answer that follows has something it could
  // wrongly wipe.
  ASSERT_TRUE(get_projects(state).ok());
  test::RawSql raw(file);
  cloud.script(kProjects, Fault::answer(200, R"({"data":[{"name":"no id","permission":{"edit":true}}]})"));
  auto unreadable = get_projects(state);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error(), "Failed to parse projects response: error decoding response body");
  EXPECT_EQ(raw.one("SELECT id FROM project_cache"), "proj-1") << "the cache stays as it was";

  // Two projects with the same id cannot both be cached, so the write fails. That is just logged,
  // and the caller still gets the full answer.
  cloud.script(kProjects, Fault::answer(200, R"({"data":[
      {"id":"same","name":"one","permission":{"edit":true}},
      {"id":"same","name":"two","permission":{"edit":true}}]})"));
  log::Capture capture;
  auto twice = get_projects(state);
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(twice->projects.size(), 2u) << "the answer keeps both";
  EXPECT_TRUE(capture.contains("Failed to cache projects: "));

  // A successful answer with no projects differs from a failed one: it is marked as not cached and
  // clears the stored rows.
  cloud.script(kProjects, Fault::answer(200, R"({"data":[]})"));
  EXPECT_EQ(get_projects(state).value(), (ProjectsResult{{}, false}));
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM project_cache"), "0") << "an empty answer empties the cache";
}

}  // namespace
}  // namespace quillfern::commands
