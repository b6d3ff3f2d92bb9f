#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <map>
#include <string>
#include <vector>

#include "auth/credential_backend.h"
#include "auth/session.h"
#include "auth/token_store.h"
#include "base/log.h"
#include "platform/data_protection.h"
#include "support/test_support.h"

namespace quillfern::auth {
namespace {

namespace fs = std::filesystem;

// Every test gets its own home, data and configuration folders and no session bus, so that
// only the fallback file (or a stand-in credential store) keeps tokens.
class TokenStoreTest : public ::testing::Test {
 protected:
  TokenStoreTest()
      : home_("HOME", tmp_.path().c_str()),
        data_("XDG_DATA_HOME", (tmp_.path() / "data").c_str()),
        config_("XDG_CONFIG_HOME", (tmp_.path() / "config").c_str()),
        bus_("DBUS_SESSION_BUS_ADDRESS", nullptr) {}
  ~TokenStoreTest() override { detail::set_credential_backend(std::nullopt); }

  fs::path token_file() const { return tmp_.path() / "data" / "quillfern-proxy-client" / ".refresh_token"; }

  test::TempDir tmp_;
  test::ScopedEnv home_, data_, config_, bus_;
};

// A credential store in memory whose set can be made to fail: the entry of the one data folder
// these tests use (the folder attribute is not part of its key). Before each set, before_set
// runs, while the keyring's answer is still to come.
struct MemoryKeyring {
  std::map<std::string, std::string> entries;
  bool answers = true;  // false: as if no Secret Service were on the bus
  bool fail_set = false;
  bool fail_delete = false;
  int deletes = 0;
  std::function<void()> before_set;
  std::function<void()> before_delete;

  detail::CredentialBackend backend() {
    detail::CredentialBackend b;
    b.available = [this] { return answers; };
    b.get = [this](std::string_view s, std::string_view a, std::string_view) -> Result<std::optional<std::string>> {
      auto it = entries.find(std::string(s) + "/" + std::string(a));
      if (it == entries.end()) return std::optional<std::string>();
      return std::optional<std::string>(it->second);
    };
    b.set = [this](std::string_view s, std::string_view a, std::string_view, std::string_view v) -> Status {
      if (before_set) before_set();
      if (fail_set) return fail("the collection is locked");
      entries[std::string(s) + "/" + std::string(a)] = std::string(v);
      return {};
    };
    b.remove = [this](std::string_view s, std::string_view a, std::string_view folder) -> Status {
      if (folder.empty()) return {};  // the entry of earlier versions: none here
      if (before_delete) before_delete();
      ++deletes;
      if (fail_delete) return fail("the collection is locked");
      entries.erase(std::string(s) + "/" + std::string(a));
      return {};
    };
    b.folders = [](std::string_view, std::string_view) -> Result<std::vector<std::string>> {
      return std::vector<std::string>();
    };
    return b;
  }
  std::optional<std::string> token() const {
    auto it = entries.find("quillfern-proxy-client/refresh_token");
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
};

TEST_F(TokenStoreTest, FilePathIsInTheTokenFolderBesideTheDataFolder) {
  EXPECT_EQ(refresh_token_file_path(), token_file());
}

TEST_F(TokenStoreTest, FallbackFileIsTrimmedAndBlankMeansNone) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> token;
  };
  const std::vector<Case> cases = {
      {"spaces and a line end", "   tok-123\n", "tok-123"},
      {"unicode white space", "\xE2\x80\x83tok\xC2\xA0", "tok"},
      {"only white space", " \n\t ", std::nullopt},
      {"empty", "", std::nullopt},
      {"not UTF-8", "tok\xFF", std::nullopt},
  };
  for (const auto& c : cases) {
    fs::create_directories(token_file().parent_path());
    test::write_file(token_file(), c.content);
    log::Capture capture;
    EXPECT_EQ(get_refresh_token(), c.token) << c.name;
    if (c.token) {
      EXPECT_TRUE(capture.has(log::Level::Info, "Retrieved refresh token from file fallback")) << c.name;
      EXPECT_TRUE(capture.has(log::Level::Info, "Retrieved refresh token from file fallback (keyring unavailable)"));
    } else {
      EXPECT_TRUE(capture.has(log::Level::Warn, "No refresh token found in keyring or file fallback")) << c.name;
    }
  }
}

TEST_F(TokenStoreTest, StoreCreatesPrivateFolderAndProtectedFileAtomically) {
  ASSERT_FALSE(fs::exists(token_file().parent_path()));
  log::Capture capture;
  store_refresh_token("rt-secret-value");
  ASSERT_TRUE(fs::exists(token_file()));
  EXPECT_TRUE(capture.has(log::Level::Info, "Attempting to store refresh token (length: 15 chars)"));
  EXPECT_TRUE(capture.has(log::Level::Info, "Refresh token stored to file fallback: " + token_file().string(),
                          "quillfern_proxy_client_lib::auth"));
  EXPECT_FALSE(capture.contains("rt-secret-value"));

  struct stat st {};
  ASSERT_EQ(::stat(token_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(token_file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string content = test::read_file(token_file());
  EXPECT_EQ(content.find("rt-secret-value"), std::string::npos) << "the file holds protected bytes";
  EXPECT_EQ(platform::unprotect_for_user(content).value(), "rt-secret-value");
  // No temporary file is left in the folder: only the token and the note that the keyring (which
  // did not answer) may hold an older one.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(token_file().parent_path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".refresh_token", ".refresh_token.keyring-outdated"}));
  EXPECT_EQ(get_refresh_token(), "rt-secret-value");
}

TEST_F(TokenStoreTest, PlainFileIsReadAndReplacedByProtectedContent) {
  fs::create_directories(token_file().parent_path());
  test::write_file(token_file(), "plain-token");
  EXPECT_EQ(get_refresh_token(), "plain-token");
  store_refresh_token("next-token");
  EXPECT_NE(test::read_file(token_file()), "next-token");
  EXPECT_EQ(get_refresh_token(), "next-token");
}

TEST_F(TokenStoreTest, StoreFailureOfTheFileIsLoggedAndKeyringStillWritten) {
  MemoryKeyring keyring;
  detail::set_credential_backend(keyring.backend());
  // The token folder's place is taken by a file: the folder cannot be made.
  fs::create_directories(tmp_.path() / "data");
  test::write_file(tmp_.path() / "data" / "quillfern-proxy-client", "in the way");
  log::Capture capture;
  store_refresh_token("tok");
  bool warned = false;
  for (const auto& r : capture.records())
    warned |= r.level == log::Level::Warn && r.message.rfind("Failed to store refresh token to file fallback: ", 0) == 0;
  EXPECT_TRUE(warned);
  EXPECT_EQ(keyring.token(), "tok");
  EXPECT_TRUE(capture.has(log::Level::Info, "Refresh token also stored in keyring"));
}

TEST_F(TokenStoreTest, KeyringIsPreferredAndReturnedAsStored) {
  MemoryKeyring keyring;
  detail::set_credential_backend(keyring.backend());
  store_refresh_token("file-and-keyring ");
  fs::create_directories(token_file().parent_path());
  store_refresh_token("file-and-keyring ");
  keyring.entries["quillfern-proxy-client/refresh_token"] = "keyring-token ";
  log::Capture capture;
  EXPECT_EQ(get_refresh_token(), "keyring-token ") << "a trailing space stays";
  EXPECT_TRUE(capture.has(log::Level::Debug, "Retrieved refresh token from keyring"));
  EXPECT_FALSE(capture.contains("file fallback"));
}

TEST_F(TokenStoreTest, EmptyKeyringEntryCountsAsNoToken) {
  MemoryKeyring keyring;
  detail::set_credential_backend(keyring.backend());
  store_refresh_token("from-file");
  keyring.entries["quillfern-proxy-client/refresh_token"] = "";
  EXPECT_EQ(get_refresh_token(), "from-file");
}

TEST_F(TokenStoreTest, FailedKeyringSetRemovesTheOlderEntry) {
  MemoryKeyring keyring;
  detail::set_credential_backend(keyring.backend());
  store_refresh_token("old");
  ASSERT_EQ(keyring.token(), "old");
  keyring.fail_set = true;
  log::Capture capture;
  store_refresh_token("new");
  EXPECT_TRUE(capture.has(log::Level::Warn, "Failed to store refresh token in keyring: the collection is locked"));
  EXPECT_EQ(keyring.token(), std::nullopt) << "the outdated entry would hide the newer file";
  EXPECT_EQ(get_refresh_token(), "new");
}

TEST_F(TokenStoreTest, HasStoredLogsTheAnswer) {
  log::Capture capture;
  EXPECT_FALSE(has_stored_refresh_token());
  const auto records = capture.records();
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[records.size() - 2].message, "No refresh token found in keyring or file fallback");
  EXPECT_EQ(records.back().message, "Refresh token stored: false");
  store_refresh_token("t");
  EXPECT_TRUE(has_stored_refresh_token());
  EXPECT_TRUE(capture.has(log::Level::Info, "Refresh token stored: true"));
}

TEST_F(TokenStoreTest, DeleteRemovesBothAndReportsFailures) {
  {
    log::Capture capture;
    EXPECT_TRUE(delete_refresh_token()) << "nothing stored is no failure";
    EXPECT_TRUE(capture.has(log::Level::Info, "Signed out, refresh token deleted"));
  }
  MemoryKeyring keyring;
  detail::set_credential_backend(keyring.backend());
  store_refresh_token("t");
  EXPECT_TRUE(delete_refresh_token());
  EXPECT_FALSE(fs::exists(token_file()));
  EXPECT_EQ(keyring.token(), std::nullopt);
  EXPECT_EQ(get_refresh_token(), std::nullopt);

  // A keyring that refuses the removal: the sign-out is noted and still takes effect, and the
  // entry goes as soon as the keyring lets it.
  store_refresh_token("t2");
  keyring.fail_delete = true;
  log::Capture capture;
  EXPECT_TRUE(delete_refresh_token());
  EXPECT_TRUE(capture.has(log::Level::Warn, "Failed to delete refresh token from keyring: the collection is locked"));
  EXPECT_TRUE(capture.has(log::Level::Info, "Signed out, refresh token deleted"));
  EXPECT_EQ(keyring.token(), "t2");
  EXPECT_EQ(get_refresh_token(), std::nullopt) << "the entry the sign-out could not remove is never read";
  keyring.fail_delete = false;
  EXPECT_EQ(get_refresh_token(), std::nullopt);
  EXPECT_EQ(keyring.token(), std::nullopt);

  // A file that cannot be removed (a non-empty folder in its place).
  keyring.fail_delete = false;
  fs::create_directories(token_file() / "inner");
  log::Capture capture2;
  EXPECT_FALSE(delete_refresh_token());
  bool warned = false;
  for (const auto& r : capture2.records())
    warned |= r.level == log::Level::Warn && r.message.rfind("Failed to delete refresh token file ", 0) == 0;
  EXPECT_TRUE(warned);
  EXPECT_FALSE(capture2.has(log::Level::Info, "Signed out, refresh token deleted"));
}

// Three starts of the agent: keyring up, keyring away, keyring up again. The token stored while
// the keyring was away is the one read afterwards, not the spent one the keyring still held.
TEST_F(TokenStoreTest, ATokenStoredWhileTheKeyringWasAwayWinsWhenItAnswersAgain) {
  MemoryKeyring keyring;
  detail::set_credential_backend(keyring.backend());
  store_refresh_token("token-A");
  keyring.answers = false;
  EXPECT_EQ(get_refresh_token(), "token-A");
  store_refresh_token("token-B");
  EXPECT_EQ(keyring.token(), "token-A");
  keyring.answers = true;
  EXPECT_EQ(get_refresh_token(), "token-B");
  EXPECT_EQ(keyring.token(), "token-B") << "the read that found the keyring answering brought it up to date";
  // From then on the keyring is trusted (and preferred) again.
  keyring.entries["quillfern-proxy-client/refresh_token"] = "token-C";
  EXPECT_EQ(get_refresh_token(), "token-C");
}

// A sign-out while the keyring is away removes the token for good: the next start with the
// keyring answering is not signed in again with the old entry, and the entry goes.
TEST_F(TokenStoreTest, ASignOutWhileTheKeyringWasAwayIsCarriedOutWhenItAnswers) {
  MemoryKeyring keyring;
  detail::set_credential_backend(keyring.backend());
  store_refresh_token("token-A");
  keyring.answers = false;
  log::Capture capture;
  EXPECT_TRUE(delete_refresh_token());
  EXPECT_TRUE(capture.has(log::Level::Info, "Signed out, refresh token deleted"));
  EXPECT_EQ(get_refresh_token(), std::nullopt);
  keyring.answers = true;
  EXPECT_EQ(get_refresh_token(), std::nullopt);
  EXPECT_EQ(keyring.token(), std::nullopt);
  // A later sign-in is stored and read as usual.
  store_refresh_token("token-B");
  EXPECT_EQ(get_refresh_token(), "token-B");
  EXPECT_EQ(keyring.token(), "token-B");
}

// The issuing address is kept beside the token without changing the token file: a store written
// before it was noted goes on working at the address in use, and once noted, the token is for
// that address alone (trailing slashes aside). A rotation keeps it, a sign-out forgets it.
TEST_F(TokenStoreTest, RefreshTokenIsHandedOnlyForItsIssuer) {
  fs::create_directories(token_file().parent_path());
  test::write_file(token_file(), "old-store-token");
  EXPECT_EQ(refresh_token_issuer(), std::nullopt);
  EXPECT_EQ(get_refresh_token_for("https://api.quillfern.example"), "old-store-token") << "an old store keeps working";
  note_refresh_token_issuer_if_unknown("https://api.quillfern.example/");
  EXPECT_EQ(test::read_file(token_file()), "old-store-token") << "the token file keeps its format";

  struct Case {
    const char* base;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"https://api.quillfern.example", "old-store-token"},
      {"https://api.quillfern.example//", "old-store-token"},
      {"https://staging.quillfern.example", std::nullopt},
      {"http://api.quillfern.example", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(get_refresh_token_for(c.base), c.token) << c.base;

  note_refresh_token_issuer_if_unknown("https://staging.quillfern.example");
  EXPECT_EQ(refresh_token_issuer(), "https://api.quillfern.example") << "a noted issuer is not replaced";

  store_refresh_token("signed-in-at-staging", "https://staging.quillfern.example/");
  store_refresh_token("rotated-at-staging");
  EXPECT_EQ(get_refresh_token_for("https://staging.quillfern.example"), "rotated-at-staging");
  EXPECT_EQ(get_refresh_token_for("https://api.quillfern.example"), std::nullopt);

  EXPECT_TRUE(delete_refresh_token());
  EXPECT_EQ(refresh_token_issuer(), std::nullopt);
  store_refresh_token("stored-without-issuer");
  EXPECT_EQ(get_refresh_token_for("https://anywhere.example"), "stored-without-issuer");
}

// What a kill leaves of the token folder: its files as they are at that moment.
struct FolderImage {
  fs::path folder;
  fs::path image;

  void take() {
    fs::remove_all(image);
    fs::create_directories(image);
    if (fs::exists(folder)) fs::copy(folder, image, fs::copy_options::recursive);
  }
  // The next start finds the folder as the kill left it.
  void restore() const {
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::copy(image, folder, fs::copy_options::recursive);
    platform::detail::forget_data_protection_keys();
  }
};

// A kill while the keyring's answer to a rotation or a sign-out is still to come: the file is
// already changed, the keyring not. The next start must not take the keyring's older token (spent
// after a rotation, and undone by a sign-out).
TEST_F(TokenStoreTest, AKillBeforeTheKeyringAnswersLeavesTheFileInForce) {
  struct Case {
    const char* what;
    std::function<void()> change;
    std::optional<std::string> after_restart;
  };
  const Case cases[] = {
      {"rotation", [] { store_refresh_token("token-B-rotated"); }, "token-B-rotated"},
      {"sign-out", [] { EXPECT_TRUE(delete_refresh_token()); }, std::nullopt},
  };
  for (const auto& c : cases) {
    MemoryKeyring keyring;
    detail::set_credential_backend(keyring.backend());
    store_refresh_token("token-A");
    ASSERT_EQ(keyring.token(), "token-A") << c.what;
    const auto keyring_before = keyring.entries;
    FolderImage killed{token_file().parent_path(), tmp_.path() / "image"};
    int kills = 0;
    keyring.before_set = keyring.before_delete = [&] {
      killed.take();
      ++kills;
    };
    c.change();
    ASSERT_EQ(kills, 1) << c.what;

    // The restart: the folder as the kill left it, the keyring as it was before its answer.
    killed.restore();
    keyring.before_set = keyring.before_delete = nullptr;
    keyring.entries = keyring_before;
    EXPECT_EQ(get_refresh_token(), c.after_restart) << c.what;
    EXPECT_EQ(keyring.token(), c.after_restart) << c.what << ": the keyring is brought up to the file";
    detail::set_credential_backend(std::nullopt);
    EXPECT_TRUE(delete_refresh_token());
  }
}

// A credential store in memory that names entries by their folder, as the system's does. Before
// each change, before_change runs, while the keyring's answer is still to come.
struct FolderKeyring {
  std::map<std::string, std::string> entries;  // folder -> token
  std::function<void()> before_change;

  detail::CredentialBackend backend() {
    detail::CredentialBackend b;
    b.available = [] { return true; };
    b.get = [this](std::string_view, std::string_view, std::string_view f) -> Result<std::optional<std::string>> {
      auto it = entries.find(std::string(f));
      if (it == entries.end()) return std::optional<std::string>();
      return std::optional<std::string>(it->second);
    };
    b.set = [this](std::string_view, std::string_view, std::string_view f, std::string_view v) -> Status {
      if (before_change) before_change();
      entries[std::string(f)] = std::string(v);
      return {};
    };
    b.remove = [this](std::string_view, std::string_view, std::string_view f) -> Status {
      if (f.empty()) return {};
      if (before_change) before_change();
      entries.erase(std::string(f));
      return {};
    };
    b.folders = [this](std::string_view, std::string_view) -> Result<std::vector<std::string>> {
      std::vector<std::string> folders;
      for (const auto& [folder, token] : entries) folders.push_back(folder);
      return folders;
    };
    return b;
  }
};

// The token folder reached directly and through a link, with entries under both spellings as a
// version that named entries by the path as spelled left them. The read that makes them one
// entry may be killed before any of its keyring changes: the next start still reads the
// folder's newest token and finishes the move.
TEST_F(TokenStoreTest, AKillAnywhereInTheMoveToOneEntryKeepsTheNewestToken) {
  const fs::path folder = token_file().parent_path();
  fs::create_directory_symlink(tmp_.path() / "data", tmp_.path() / "link");
  const std::string real = folder.string(), linked = (tmp_.path() / "link" / folder.filename()).string();
  const std::string canonical = fs::weakly_canonical(folder).string();
  struct Case {
    const char* what;
    std::optional<std::string> file;  // none: no token file
    bool file_blocked;                // the file can be neither read nor written
    std::map<std::string, std::string> entries;
    std::string token;
  };
  const std::vector<Case> cases = {
      {"a spent entry under the real path, the newest under the link's and in the file",
       "token-B",
       false,
       {{real, "token-A-spent"}, {linked, "token-B"}},
       "token-B"},
      {"the link's entry alone, no file", std::nullopt, false, {{linked, "token-A"}}, "token-A"},
      {"the link's entry alone, the file cannot be written", std::nullopt, true, {{linked, "token-A"}}, "token-A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    if (c.file) test::write_file(token_file(), *c.file);
    if (c.file_blocked) fs::create_directories(token_file() / "in the way");
    FolderKeyring keyring;
    keyring.entries = c.entries;
    detail::set_credential_backend(keyring.backend());
    struct Kill {
      FolderImage folder;
      std::map<std::string, std::string> entries;
    };
    std::vector<Kill> kills;
    keyring.before_change = [&] {
      kills.push_back({FolderImage{folder, tmp_.path() / ("kill-" + std::to_string(kills.size()))}, keyring.entries});
      kills.back().folder.take();
    };
    EXPECT_EQ(get_refresh_token(), c.token);
    EXPECT_EQ(keyring.entries, (std::map<std::string, std::string>{{canonical, c.token}}));
    ASSERT_FALSE(kills.empty());
    keyring.before_change = nullptr;
    for (std::size_t i = 0; i < kills.size(); ++i) {
      kills[i].folder.restore();
      keyring.entries = kills[i].entries;
      EXPECT_EQ(get_refresh_token(), c.token) << "kill " << i;
      EXPECT_EQ(keyring.entries, (std::map<std::string, std::string>{{canonical, c.token}})) << "kill " << i;
    }
    detail::set_credential_backend(std::nullopt);
  }
}

// The keyring's write that reads back clears the note again: from then on the keyring is
// trusted (and preferred) as before.
TEST_F(TokenStoreTest, TheKeyringIsTrustedAgainOnceItsWriteReadsBack) {
  MemoryKeyring keyring;
  detail::set_credential_backend(keyring.backend());
  bool noted_during_set = false;
  const fs::path marker = token_file().parent_path() / ".refresh_token.keyring-outdated";
  keyring.before_set = [&] { noted_during_set = fs::exists(marker); };
  store_refresh_token("token-A");
  EXPECT_TRUE(noted_during_set);
  EXPECT_FALSE(fs::exists(marker));
  keyring.entries["quillfern-proxy-client/refresh_token"] = "token-newer-in-keyring";
  EXPECT_EQ(get_refresh_token(), "token-newer-in-keyring");
}

// Letter case of scheme and host and a default port do not make another service; anything else
// does.
TEST_F(TokenStoreTest, AnAddressIsTheSameServiceWhateverTheCaseAndDefaultPort) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"HTTP://Host", "http://host", true},
      {"http://host:80", "http://host", true},
      {"https://API.Quillfern.example:443/", "https://api.quillfern.example", true},
      {"HTTPS://[::1]:443", "https://[::1]", true},
      {"http://host:8080", "http://host:8080/", true},
      {"http://host:443", "http://host", false},
      {"https://host:80", "https://host", false},
      {"http://host:8080", "http://host", false},
      {"http://host", "https://host", false},
      {"http://host/Api", "http://host/api", false},
      {"http://host.example", "http://host.example.org", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_service_address(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST_F(TokenStoreTest, ATokenGoesToItsIssuerWrittenInAnotherCaseOrWithItsDefaultPort) {
  store_refresh_token("issued-at-host", "http://Host.Example:80/");
  EXPECT_EQ(get_refresh_token_for("HTTP://host.example"), "issued-at-host");
  EXPECT_EQ(get_refresh_token_for("http://host.example/"), "issued-at-host");
  EXPECT_EQ(get_refresh_token_for("http://host.example:8080"), std::nullopt);
  EXPECT_EQ(get_refresh_token_for("https://host.example"), std::nullopt);
}

// The token is bound to the user it was issued for: it goes only while the user named as the
// settings' one is that user. A token stored before owners were noted goes whoever is named.
TEST_F(TokenStoreTest, ATokenIsSentOnlyForTheUserItWasIssuedFor) {
  struct Case {
    const char* what;
    std::optional<std::string> owner;
    std::optional<std::string> named;
    bool sent;
  };
  const Case cases[] = {
      {"same user", "a@example.test", "a@example.test", true},
      {"another user", "b@example.test", "a@example.test", false},
      {"settings name nobody", "b@example.test", std::nullopt, false},
      {"no owner noted", std::nullopt, "a@example.test", true},
  };
  for (const auto& c : cases) {
    store_refresh_token("rt", "https://api.example", c.owner);
    EXPECT_EQ(refresh_token_owner(), c.owner) << c.what;
    session().name_user(c.named);
    EXPECT_EQ(get_refresh_token_for("https://api.example").has_value(), c.sent) << c.what;
    EXPECT_EQ(get_refresh_token(), "rt") << c.what << ": the token itself stays";
  }
  store_refresh_token("rotated");
  EXPECT_EQ(refresh_token_owner(), std::nullopt) << "a rotation keeps the owner as it was";
  EXPECT_TRUE(delete_refresh_token());
  EXPECT_EQ(refresh_token_owner(), std::nullopt);
}

// A sign-in at another service cut anywhere in its writes (each line it logs is a moment a kill
// can come) leaves a token that goes nowhere, or goes only to the service that issued it.
TEST_F(TokenStoreTest, ASignInCutAnywhereNeverSendsATokenToAnotherService) {
  store_refresh_token("token-at-a", "https://a.example");
  const fs::path folder = token_file().parent_path();
  std::vector<FolderImage> kills;
  const auto me = std::this_thread::get_id();
  {
    log::Capture capture([&](const log::Record&) {
      if (std::this_thread::get_id() != me) return;
      kills.push_back(FolderImage{folder, tmp_.path() / ("kill-" + std::to_string(kills.size()))});
      kills.back().take();
    });
    store_refresh_token("token-at-b", "https://b.example");
  }
  // Not cut, the sign-in's token goes to its service.
  EXPECT_EQ(get_refresh_token_for("https://b.example"), "token-at-b");
  ASSERT_GE(kills.size(), 2u);
  for (std::size_t i = 0; i < kills.size(); ++i) {
    kills[i].restore();
    EXPECT_NE(get_refresh_token_for("https://b.example"), "token-at-a") << "kill " << i;
    EXPECT_NE(get_refresh_token_for("https://a.example"), "token-at-b") << "kill " << i;
  }
}

}  // namespace
}  // namespace quillfern::auth
