/*
 * Checks the settings commands against two copies of one record: the one in memory, read with
 * settings(), and the one in the database, read with stored(). A typical case plants values with
 * edit_settings, calls a command on state and looks at what changed. Further down, version text is
 * turned into numbers and compared without a service, and check_agent_version then asks the fake
 * service, whose answers are set beforehand.
 */
#include <gtest/gtest.h>

#include <memory>

#include "account_fixture.h"
#include "commands/settings.h"

namespace quillfern::commands {
namespace {

using test::AccountFixture;

constexpr const char* kDefaultBase = "https://api.quillfern.example";

class SettingsCommands : public AccountFixture {};

TEST_F(SettingsCommands, EndpointReadsBackNormalisedWithoutWritingAnything) {
  struct Case {
    const char* held;
    const char* read_back;
  };
  // Blank text is swapped for the default before trailing slashes are cut, and the result is not
  // tested for blankness again. That order is why "///" reads back empty: swapping after the cut
  // would give the default.
  const Case cases[] = {
      {"   ", kDefaultBase},
      {"", kDefaultBase},
      {"\u2003\t", kDefaultBase},  // Unicode white space only
      {"http://h.test//", "http://h.test"},
      {"http://h.test/ ", "http://h.test/ "},  // the slash is not the last character
      {" http://h.test/", " http://h.test"},   // white space around the text stays
      {"///", ""},                              // not blank, so no default
  };
  for (const auto& c : cases) {
    edit_settings([&](AppSettings& s) { s.api_endpoint = c.held; });
    EXPECT_EQ(get_settings(state).api_endpoint, c.read_back) << "held: '" << c.held << "'";
    EXPECT_EQ(settings().api_endpoint, c.held) << "the shared record must not change";
  }
  test::RawSql raw(file);
  // The count of 0 also holds edit_settings to changing memory alone, since a row written by it
  // would fail here too.
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM settings"), "0") << "get_settings never writes";
}

TEST_F(SettingsCommands, SaveStoresNormalisedEndpointAndPreferences) {
  AppSettings sent = settings();
  sent.api_endpoint = "  ";
  sent.max_concurrent_jobs = 4;
  sent.show_debug_logs = true;
  sent.save_proxy_locally = true;
  // Read before the capture exists, because a live capture would make this true whatever the
  // logger's own level.
  const bool debug_before = log::enabled(log::Level::Debug, kSettingsTarget);
  auto capture = std::make_unique<log::Capture>();
  ASSERT_TRUE(save_settings(state, sent).ok());
  EXPECT_EQ(settings().api_endpoint, kDefaultBase);
  EXPECT_EQ(stored().api_endpoint, kDefaultBase);
  EXPECT_EQ(stored().max_concurrent_jobs, 4u);
  EXPECT_TRUE(stored().show_debug_logs);
  EXPECT_TRUE(settings().save_proxy_locally);
  EXPECT_TRUE(capture->has(log::Level::Info, "Saving settings: show_debug_logs=true", kSettingsTarget));
  EXPECT_TRUE(capture->has(log::Level::Info, "Settings saved", kSettingsTarget));
  capture.reset();  // a capture sees every level while it lives
  EXPECT_EQ(log::enabled(log::Level::Debug, kSettingsTarget), debug_before)
      << "saving show_debug_logs does not change the logger";
}

// The page sends back the whole record as it read it when the dialog opened; the core may have
// renewed the token, switched the account or remembered a project since.
TEST_F(SettingsCommands, SaveKeepsTheSessionFieldsWrittenMeanwhile) {
  AppSettings page_copy = settings();
  page_copy.api_key = "token-the-page-read";
  page_copy.last_used_project_id = "proj-old";
  page_copy.max_concurrent_jobs = 3;

  // Runs between the page's read and its save, so the session fields in page_copy are now stale.
  // Taking that copy whole would bring back proj-old and the token the page read.
  edit_settings([](AppSettings& s) {
    s.api_key = "renewed-token";
    s.last_used_project_id = "proj-new";
    s.user_name = "Eddie";
    s.user_email = "editor@quillfern.test";
    s.active_account_id = "acct-2";
    s.accounts = {Account{"acct-1", "Studio One", "admin"}, Account{"acct-2", "Second Cut", std::nullopt}};
  });
  ASSERT_TRUE(save_settings(state, page_copy).ok());
  for (const AppSettings& s : {settings(), stored()}) {
    EXPECT_EQ(s.api_key, "renewed-token");
    EXPECT_EQ(s.last_used_project_id, "proj-new");
    EXPECT_EQ(s.user_name, "Eddie");
    EXPECT_EQ(s.active_account_id, "acct-2");
    EXPECT_EQ(s.accounts.size(), 2u);
    EXPECT_EQ(s.max_concurrent_jobs, 3u) << "the preference the page edited is taken";
  }
}

TEST_F(SettingsCommands, SaveThatTheStoreRefusesChangesNothing) {
  const AppSettings before = settings();
  break_settings_table();
  AppSettings sent = before;
  sent.max_concurrent_jobs = 4;
  const Status s = save_settings(state, sent);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().starts_with("Failed to save settings: ")) << s.error();
  EXPECT_NE(s.error().find("no such table"), std::string::npos) << s.error();
  // Memory must equal the record as it was before the call. save_last_used_project, tested next,
  // follows the opposite rule and keeps its new value.
  EXPECT_EQ(settings(), before);
}

TEST_F(SettingsCommands, LastUsedProjectIsKeptEvenAsEmptyTextAndEvenWhenTheStoreFails) {
  ASSERT_TRUE(save_last_used_project(state, "").ok());
  // Compared as an optional, so empty text must be stored as a value and not turned into an absent
  // one.
  EXPECT_EQ(stored().last_used_project_id, std::optional<std::string>(""));
  ASSERT_TRUE(save_last_used_project(state, "proj-1").ok());
  EXPECT_EQ(stored().last_used_project_id, "proj-1");

  break_settings_table();
  const Status s = save_last_used_project(state, "proj-3");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().starts_with("Failed to save settings: ")) << s.error();
  EXPECT_EQ(settings().last_used_project_id, "proj-3") << "the new id stays in memory for the next save";
}

TEST_F(SettingsCommands, SignedInMeansAnyNonEmptyKey) {
  // The key is tested for emptiness and nothing more: a single space counts, and the content is
  // not judged.
  const std::pair<const char*, bool> cases[] = {{"", false}, {" ", true}, {"expired.jwt.token", true}};
  for (const auto& [key, expected] : cases) {
    edit_settings([key = key](AppSettings& s) { s.api_key = key; });
    EXPECT_EQ(is_signed_in(state), expected) << "'" << key << "'";
  }
}

TEST(VersionNumbers, DottedTextToNumbers) {
  struct Case {
    const char* text;
    std::vector<std::uint32_t> numbers;
  };
  // Text is split at the dots, and a piece that is not wholly a 32-bit unsigned number is dropped,
  // not counted as 0. In "v0.2.0" the piece "v0" goes, leaving {2, 0}, so later numbers move one
  // place left. A leading plus is accepted, a space is not, and 4294967296 is one too large.
  const Case cases[] = {
      {"0.1.13", {0, 1, 13}},
      {"", {}},
      {"1..2", {1, 2}},
      {"+3.4", {3, 4}},
      {"+.5", {5}},
      {"1.0.0-beta", {1, 0}},
      {"v0.2.0", {2, 0}},
      {"4294967295.4294967296", {4294967295u}},
      {"1. 2.3", {1, 3}},
      {"00012", {12}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version_numbers(c.text), c.numbers) << c.text;
}

TEST(VersionComparison, AgainstTheAgentsOwnVersion) {
  struct Case {
    std::optional<std::string> minimum;
    bool required;
  };
  const Case cases[] = {
      {std::nullopt, false}, {"0.1.13", false}, {"0.1.13.0", false},  {"0.1.9", false}, {"0.1.14", true},
      {"0.2", true},         {"1.0.0-beta", true}, {"v0.2.0", true}, {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_update_required("0.1.13", c.minimum), c.required) << c.minimum.value_or("<absent>");
  EXPECT_TRUE(is_update_required("", std::string("0.0.1"))) << "a configuration without a version counts as empty";
}

class AgentVersionCheck : public AccountFixture {};

TEST_F(AgentVersionCheck, AnswersFromTheServiceWithoutSignIn) {
  // Signing in first gives the record a key to send, without which the missing Authorization
  // header below would prove nothing.
  sign_in_as_editor();
  edit_settings([&](AppSettings& s) { s.api_endpoint = base() + "//"; });
  cloud.state().set_min_version("0.2.0");
  auto required = check_agent_version(state, "0.1.13");
  ASSERT_TRUE(required.ok()) << required.error();
  EXPECT_TRUE(*required);
  const auto journal = cloud.journal("GET /api/agent/version");
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].path, "/api/agent/version");
  EXPECT_FALSE(journal[0].header("authorization")) << "sent without Authorization even when signed in";

  cloud.state().set_min_version("0.1.13");
  EXPECT_FALSE(check_agent_version(state, "0.1.13").value());
}

TEST_F(AgentVersionCheck, EveryOtherAnswer) {
  struct Case {
    const char* what;
    fake::Fault fault;
    std::optional<bool> answer;  // none: an error answer
  };
  // An HTTP error, a dropped connection or an answer without a minimum means no update is
  // required, so an outage is not reported as a needed update. A 200 body that cannot be parsed is
  // the one case here that comes back as an error.
  const Case cases[] = {
      {"404", fake::Fault::answer(404, "{}"), false},
      {"500", fake::Fault::answer(500, "oops"), false},
      {"no answer", fake::Fault::dropped(), false},
      {"data null", fake::Fault::answer(200, R"({"data":null})"), false},
      {"no min_version", fake::Fault::answer(200, R"({"data":{}})"), false},
      {"not JSON", fake::Fault::answer(200, "<html>"), std::nullopt},
  };
  for (const auto& c : cases) {
    cloud.script("GET /api/agent/version", c.fault);
    auto required = check_agent_version(state, "0.1.13");
    if (c.answer) {
      ASSERT_TRUE(required.ok()) << c.what << ": " << required.error();
      EXPECT_EQ(*required, *c.answer) << c.what;
    } else {
      ASSERT_FALSE(required.ok()) << c.what;
      EXPECT_EQ(required.error(), "error decoding response body") << c.what;
    }
  }
  edit_settings([&](AppSettings& s) { s.api_endpoint = test::unreachable_base_url(); });
  EXPECT_FALSE(check_agent_version(state, "0.1.13").value()) << "unreachable service";
  edit_settings([&](AppSettings& s) { s.api_endpoint = ""; });
  EXPECT_FALSE(check_agent_version(state, "0.1.13").value()) << "empty endpoint: the request cannot be sent";
}

}  // namespace
}  // namespace quillfern::commands
