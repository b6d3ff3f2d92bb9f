// The refresh-token store against a real Secret Service. Run inside a private session bus with
// gnome-keyring (see keyring.cmake); without one every test here is skipped.
#include <gtest/gtest.h>

#include "auth/token_store.h"
#include "base/log.h"
#include "platform/credential_store.h"
#include "platform/data_protection.h"
#include "support/test_support.h"

namespace quillfern::auth {
namespace {

// The opened text, or what went wrong, for one comparison.
std::string opened_text(const Result<std::string>& r) { return r ? *r : "<does not open: " + r.error() + ">"; }

namespace fs = std::filesystem;

class KeyringTest : public ::testing::Test {
 protected:
  KeyringTest()
      : home_("HOME", tmp_.path().c_str()),
        data_("XDG_DATA_HOME", (tmp_.path() / "data").c_str()),
        config_("XDG_CONFIG_HOME", (tmp_.path() / "config").c_str()) {}

  void SetUp() override {
    if (!platform::credential_store_available()) GTEST_SKIP() << "no Secret Service answers on the session bus";
    ASSERT_TRUE(platform::credential_delete(kKeyringService, kKeyringAccount).ok());
    platform::detail::forget_data_protection_keys();
  }
  void TearDown() override {
    if (platform::credential_store_available()) (void)platform::credential_delete(kKeyringService, kKeyringAccount);
  }

  std::optional<std::string> keyring() {
    auto got = platform::credential_get(kKeyringService, kKeyringAccount);
    EXPECT_TRUE(got.ok()) << got.error();
    return got ? *got : std::nullopt;
  }
  fs::path token_file() const { return tmp_.path() / "data" / "quillfern-proxy-client" / ".refresh_token"; }

  test::TempDir tmp_;
  test::ScopedEnv home_, data_, config_;
};

TEST_F(KeyringTest, StoreWritesTheFileAndTheEntry) {
  log::Capture capture;
  store_refresh_token("rt-keyring-1");
  EXPECT_TRUE(capture.has(log::Level::Info, "Refresh token also stored in keyring"));
  EXPECT_EQ(keyring(), "rt-keyring-1");
  EXPECT_TRUE(fs::exists(token_file()));
  EXPECT_EQ(get_refresh_token(), "rt-keyring-1");
  EXPECT_TRUE(capture.has(log::Level::Debug, "Retrieved refresh token from keyring"));
}

TEST_F(KeyringTest, EntryIsPreferredToTheFileAndReturnedAsStored) {
  fs::create_directories(token_file().parent_path());
  test::write_file(token_file(), "file-token");
  ASSERT_TRUE(platform::credential_set(kKeyringService, kKeyringAccount, "entry-token ").ok());
  EXPECT_EQ(get_refresh_token(), "entry-token ");
}

TEST_F(KeyringTest, EmptyEntryFallsThroughToTheFile) {
  store_refresh_token("from-the-file");
  ASSERT_TRUE(platform::credential_set(kKeyringService, kKeyringAccount, "").ok());
  EXPECT_EQ(get_refresh_token(), "from-the-file");
}

TEST_F(KeyringTest, DeleteRemovesTheEntryAndTheFile) {
  store_refresh_token("to-be-deleted");
  log::Capture capture;
  EXPECT_TRUE(delete_refresh_token());
  EXPECT_TRUE(capture.has(log::Level::Info, "Signed out, refresh token deleted"));
  EXPECT_EQ(keyring(), std::nullopt);
  EXPECT_FALSE(fs::exists(token_file()));
  EXPECT_FALSE(has_stored_refresh_token());
}

// A start of the agent without a session bus, inside a run with one: the resolved key is
// forgotten as a new process would not have it.
struct RunWithoutKeyring {
  RunWithoutKeyring() { platform::detail::forget_data_protection_keys(); }
  ~RunWithoutKeyring() { platform::detail::forget_data_protection_keys(); }
  test::ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", nullptr};
};

// Three starts: keyring up, no session bus, keyring up again. What each start protected the
// next can open, and the token stored while the keyring was away wins over the spent one the
// keyring still holds.
TEST_F(KeyringTest, KeyAndNewestTokenSurviveAStartWithoutTheKeyring) {
  store_refresh_token("token-A");
  const auto api_key = platform::protect_for_user("access-token");
  ASSERT_TRUE(api_key) << api_key.error();
  {
    RunWithoutKeyring run;
    EXPECT_EQ(get_refresh_token(), "token-A");
    EXPECT_EQ(opened_text(platform::unprotect_for_user(*api_key)), "access-token");
    store_refresh_token("token-B");
  }
  EXPECT_EQ(get_refresh_token(), "token-B");
  EXPECT_EQ(keyring(), "token-B");
  EXPECT_EQ(opened_text(platform::unprotect_for_user(*api_key)), "access-token");
}

// A sign-out while the keyring is away stays a sign-out when it answers again.
TEST_F(KeyringTest, ASignOutWithoutTheKeyringStaysSignedOut) {
  store_refresh_token("token-A");
  {
    RunWithoutKeyring run;
    EXPECT_TRUE(delete_refresh_token());
    EXPECT_EQ(get_refresh_token(), std::nullopt);
  }
  EXPECT_EQ(get_refresh_token(), std::nullopt);
  EXPECT_EQ(keyring(), std::nullopt);
}

}  // namespace
}  // namespace quillfern::auth
