// The refresh-token store against a real Secret Service. Run inside a private session bus with
// gnome-keyring (see keyring.cmake); without one every test here is skipped.
#include <gtest/gtest.h>

#include "auth/token_store.h"
#include "base/log.h"
#include "platform/credential_store.h"
#include "support/test_support.h"

namespace quillfern::auth {
namespace {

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

}  // namespace
}  // namespace quillfern::auth
