// The refresh-token store against a real Secret Service. Run inside a private session bus with
// gnome-keyring (see keyring.cmake); without one every test here is skipped.
#include <gtest/gtest.h>

#include <libsecret/secret.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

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
    for (const auto& folder : {token_folder(), token_folder("data-2")})
      ASSERT_TRUE(platform::credential_delete(kKeyringService, kKeyringAccount, folder.string()).ok());
    platform::detail::forget_data_protection_keys();
  }
  void TearDown() override {
    if (!platform::credential_store_available()) return;
    (void)platform::credential_delete(kKeyringService, kKeyringAccount);
    for (const auto& folder : {token_folder(), token_folder("data-2")})
      (void)platform::credential_delete(kKeyringService, kKeyringAccount, folder.string());
  }

  // The entry of this test's data folder.
  std::optional<std::string> keyring() {
    auto got = platform::credential_get(kKeyringService, kKeyringAccount, token_folder().string());
    EXPECT_TRUE(got.ok()) << got.error();
    return got ? *got : std::nullopt;
  }
  // The entry that earlier versions kept, one for every data folder.
  std::optional<std::string> shared_entry() {
    auto got = platform::credential_get(kKeyringService, kKeyringAccount);
    EXPECT_TRUE(got.ok()) << got.error();
    return got ? *got : std::nullopt;
  }
  fs::path token_folder(const char* data = "data") const { return tmp_.path() / data / "quillfern-proxy-client"; }
  fs::path token_file() const { return token_folder() / ".refresh_token"; }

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
  ASSERT_TRUE(platform::credential_set(kKeyringService, kKeyringAccount, token_folder().string(), "entry-token ").ok());
  EXPECT_EQ(get_refresh_token(), "entry-token ");
}

TEST_F(KeyringTest, EmptyEntryFallsThroughToTheFile) {
  store_refresh_token("from-the-file");
  ASSERT_TRUE(platform::credential_set(kKeyringService, kKeyringAccount, token_folder().string(), "").ok());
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

// A second profile: another data folder of the same desktop user, in another process (its key
// resolved anew).
struct OtherProfile {
  explicit OtherProfile(const fs::path& data) : data_home("XDG_DATA_HOME", data.c_str()) {
    platform::detail::forget_data_protection_keys();
  }
  ~OtherProfile() { platform::detail::forget_data_protection_keys(); }
  test::ScopedEnv data_home;
};

// Two profiles in one session: each renews with its own token, and a sign-out of one leaves the
// other signed in.
TEST_F(KeyringTest, TwoDataFoldersKeepEntriesOfTheirOwn) {
  store_refresh_token("profile-1-token");
  {
    OtherProfile second(tmp_.path() / "data-2");
    store_refresh_token("profile-2-token");
    EXPECT_EQ(get_refresh_token(), "profile-2-token");
  }
  log::Capture capture;
  EXPECT_EQ(get_refresh_token(), "profile-1-token") << "the other profile's token was read";
  EXPECT_TRUE(capture.has(log::Level::Debug, "Retrieved refresh token from keyring")) << "from its own entry";
  EXPECT_EQ(keyring(), "profile-1-token");
  {
    OtherProfile second(tmp_.path() / "data-2");
    EXPECT_TRUE(delete_refresh_token());
    EXPECT_FALSE(has_stored_refresh_token());
  }
  EXPECT_EQ(get_refresh_token(), "profile-1-token");
  EXPECT_EQ(keyring(), "profile-1-token");
}

// A store of an earlier version: its file and the one entry that every profile shared, written
// last by another profile. The first start renews with the folder's own token (the file's), and
// the shared entry is never taken for it; a sign-out removes that entry too.
TEST_F(KeyringTest, AStoreOfAnEarlierVersionKeepsItsOwnTokenOnItsFirstStart) {
  fs::create_directories(token_folder());
  fs::permissions(token_folder(), fs::perms::owner_all, fs::perm_options::replace);
  test::write_file(token_file(), "profile-1-token");
  ASSERT_TRUE(platform::credential_set(kKeyringService, kKeyringAccount, "profile-2-token").ok());
  EXPECT_EQ(get_refresh_token(), "profile-1-token");
  store_refresh_token("profile-1-rotated");
  EXPECT_EQ(get_refresh_token(), "profile-1-rotated");
  EXPECT_EQ(keyring(), "profile-1-rotated");
  EXPECT_TRUE(delete_refresh_token());
  EXPECT_EQ(shared_entry(), std::nullopt);
  EXPECT_FALSE(has_stored_refresh_token());
}

// A start of the agent without a session bus, inside a run with one: the resolved key is
// forgotten as a new process would not have it.
struct RunWithoutKeyring {
  RunWithoutKeyring() { platform::detail::forget_data_protection_keys(); }
  ~RunWithoutKeyring() { platform::detail::forget_data_protection_keys(); }
  test::ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", nullptr};
};

// One desktop user whose home is reached through a symbolic link (as many systems set HOME up) and
// directly: two spellings of one token folder. A run is a start of the agent with HOME spelled
// one way and no XDG_DATA_HOME.
struct LinkedHome {
  explicit LinkedHome(const fs::path& tmp) : real(tmp / "real-home"), link(tmp / "home") {
    fs::create_directories(real);
    fs::create_directory_symlink(real, link);
    for (const auto& f : entry_names()) (void)platform::credential_delete(kKeyringService, kKeyringAccount, f);
  }
  ~LinkedHome() {
    for (const auto& f : entry_names()) (void)platform::credential_delete(kKeyringService, kKeyringAccount, f);
  }

  static fs::path token_folder(const fs::path& home) { return home / ".local" / "share" / "quillfern-proxy-client"; }
  std::string real_spelling() const { return token_folder(real).string(); }
  std::string link_spelling() const { return token_folder(link).string(); }
  // The folder's own name, whichever spelling reached it.
  std::string canonical() const { return fs::weakly_canonical(token_folder(real)).string(); }
  std::vector<std::string> entry_names() const { return {real_spelling(), link_spelling(), canonical()}; }

  std::optional<std::string> entry(const std::string& folder) const {
    auto got = platform::credential_get(kKeyringService, kKeyringAccount, folder);
    EXPECT_TRUE(got.ok()) << got.error();
    return got ? *got : std::nullopt;
  }

  struct Run {
    explicit Run(const fs::path& home) : home_env("HOME", home.c_str()) {
      platform::detail::forget_data_protection_keys();
    }
    ~Run() { platform::detail::forget_data_protection_keys(); }
    test::ScopedEnv home_env;
    test::ScopedEnv data_env{"XDG_DATA_HOME", nullptr};
  };

  fs::path real, link;
};

// Signed in through the real path, renewed through the link (the token rotates), renewed through
// the real path again: the last renewal sends the rotated token, not the spent one.
TEST_F(KeyringTest, ATokenFolderReachedThroughALinkAndDirectlyHasOneEntry) {
  LinkedHome home(tmp_.path());
  {
    LinkedHome::Run run(home.real);
    store_refresh_token("token-A");
  }
  {
    LinkedHome::Run run(home.link);
    ASSERT_EQ(get_refresh_token(), "token-A");
    store_refresh_token("token-B-rotated");
  }
  LinkedHome::Run run(home.real);
  EXPECT_EQ(get_refresh_token(), "token-B-rotated") << "the spent token would be sent";
  EXPECT_EQ(home.entry(home.canonical()), "token-B-rotated");
  EXPECT_EQ(home.entry(home.link_spelling()), std::nullopt) << "a second entry of the folder";
}

// Entries an earlier version named by the folder's path as spelled: the first start reads the
// folder's newest token and leaves one entry under the folder's own name; a sign-out through
// either spelling leaves none.
TEST_F(KeyringTest, EntriesUnderAnotherSpellingOfTheFolderBecomeItsOneEntry) {
  struct Case {
    const char* what;
    std::optional<std::string> file;                    // the token file's content
    std::vector<std::pair<bool, std::string>> entries;  // (under the link's spelling?, token)
    bool sign_out;                                      // through the link, instead of a read
    std::optional<std::string> token;                   // read afterwards, through the real path
  };
  const std::vector<Case> cases = {
      {"the entry under the link's spelling", "token-A", {{true, "token-A"}}, false, "token-A"},
      {"a spent entry under the real path, the newest under the link's",
       "token-B",
       {{false, "token-A-spent"}, {true, "token-B"}},
       false,
       "token-B"},
      {"the entry under the link's spelling alone (the file's write had failed)",
       std::nullopt,
       {{true, "token-A"}},
       false,
       "token-A"},
      {"a sign-out through the link", "token-B", {{false, "token-A-spent"}, {true, "token-B"}}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LinkedHome home(tmp_.path() / ("case-" + std::to_string(&c - cases.data())));
    const fs::path folder = LinkedHome::token_folder(home.real);
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    if (c.file) test::write_file(folder / ".refresh_token", *c.file);
    for (const auto& [linked, token] : c.entries)
      ASSERT_TRUE(platform::credential_set(kKeyringService, kKeyringAccount,
                                           linked ? home.link_spelling() : home.real_spelling(), token)
                      .ok());
    if (c.sign_out) {
      LinkedHome::Run run(home.link);
      EXPECT_TRUE(delete_refresh_token());
    }
    {
      LinkedHome::Run run(home.real);
      EXPECT_EQ(get_refresh_token(), c.token);
    }
    EXPECT_EQ(home.entry(home.canonical()), c.token);
    EXPECT_EQ(home.entry(home.link_spelling()), std::nullopt);
    // The token is in the file as well, so a start without the keyring has it too.
    LinkedHome::Run run(home.link);
    RunWithoutKeyring away;
    EXPECT_EQ(get_refresh_token(), c.token);
  }
}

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

// The login collection locked under the agent, as the user's screen lock or a "Lock" in the
// keyring manager does, and unlocked again with its password.
class LockedKeyringTest : public KeyringTest {
 protected:
  void SetUp() override {
    KeyringTest::SetUp();
    if (IsSkipped()) return;
    password_ = std::getenv("QUILLFERN_KEYRING_PASSWORD") ? std::getenv("QUILLFERN_KEYRING_PASSWORD") : "";
    if (password_.empty()) GTEST_SKIP() << "the keyring's password is not known (QUILLFERN_KEYRING_PASSWORD)";
  }

  void lock_keyring() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_TRUE(service) << (error ? error->message : "no service");
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_TRUE(collection) << (error ? error->message : "no default collection");
    GList* objects = g_list_append(nullptr, collection);
    const gint locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
    g_list_free(objects);
    g_object_unref(collection);
    g_object_unref(service);
    ASSERT_EQ(locked, 1) << (error ? error->message : "");
    g_clear_error(&error);
  }

  // Unlocks the login collection with its password, as the session's unlock at log-in does: the
  // daemon's own unlock call with the password in a plain Secret Service session (no prompt can be
  // answered without a display).
  void unlock_keyring() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    ASSERT_TRUE(bus) << (error ? error->message : "");
    GVariant* opened = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
        g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, &error);
    ASSERT_TRUE(opened) << (error ? error->message : "");
    GVariant* output = nullptr;
    const gchar* session = nullptr;
    g_variant_get(opened, "(v&o)", &output, &session);
    GVariant* empty = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1);
    GVariant* value = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password_.data(), password_.size(), 1);
    GVariant* secret = g_variant_new("(o@ay@ays)", session, empty, value, "text/plain");
    GVariant* unlocked = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
        g_variant_new("(o@(oayays))", "/org/freedesktop/secrets/collection/login", secret), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    const std::string failure = error ? error->message : "";
    if (unlocked) g_variant_unref(unlocked);
    g_variant_unref(output);
    g_variant_unref(opened);
    g_clear_error(&error);
    g_object_unref(bus);
    ASSERT_TRUE(unlocked) << failure;
    // Writable again, so unlocked for real.
    ASSERT_TRUE(platform::credential_set("quillfern-keyring-test-probe", kKeyringAccount, "x").ok());
    ASSERT_TRUE(platform::credential_delete("quillfern-keyring-test-probe", kKeyringAccount).ok());
  }

  std::string password_;
};

// A rotation while the keyring is locked: the keyring keeps the spent token, so after the unlock
// and a new start the file's newer token must still win (and the keyring is brought up to it).
TEST_F(LockedKeyringTest, TokenStoredWhileLockedWinsAfterTheUnlock) {
  store_refresh_token("token-A");
  ASSERT_EQ(keyring(), "token-A");
  lock_keyring();
  store_refresh_token("token-B-rotated");
  unlock_keyring();
  platform::detail::forget_data_protection_keys();
  EXPECT_EQ(get_refresh_token(), "token-B-rotated");
  EXPECT_EQ(keyring(), "token-B-rotated") << "the keyring is brought up to date once it answers";
}

// A sign-out while the keyring is locked stays a sign-out after the unlock and a new start.
TEST_F(LockedKeyringTest, SignOutWhileLockedSticks) {
  store_refresh_token("token-A");
  lock_keyring();
  EXPECT_TRUE(delete_refresh_token());
  unlock_keyring();
  platform::detail::forget_data_protection_keys();
  EXPECT_FALSE(has_stored_refresh_token());
  EXPECT_EQ(keyring(), std::nullopt) << "the removal is carried out once the keyring answers";
}

}  // namespace
}  // namespace quillfern::auth
