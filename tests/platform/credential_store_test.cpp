/*
 * Checks the credential calls in two settings: with no reachable session bus, where each must fail
 * with one fixed message, and against a live Secret Service, where entries are stored, replaced
 * and deleted. The last tests turn to protect_for_user and unprotect_for_user, whose key sits in a
 * file under XDG_CONFIG_HOME and may also be found as a service entry. Entries and remembered keys
 * outlive a single step, so the tests delete entries around their use and call
 * forget_data_protection_keys after switching the environment, before the next protect or
 * unprotect.
 */
#include "platform/credential_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/base64.h"
#include "platform/data_protection.h"
#include "support/test_support.h"

namespace quillfern::platform {
namespace {

// The opened text, or what went wrong, for one comparison.
std::string opened_text(const Result<std::string>& r) { return r ? *r : "<does not open: " + r.error() + ">"; }

using test::ScopedEnv;
using test::TempDir;

const std::string kUnavailable = "The system credential store is not available";

TEST(CredentialStoreWithoutService, AnswersUnavailableQuicklyAndEveryCallFails) {
  struct Case {
    const char* what;
    const char* address;  // nullptr: unset
  };
  // Three ways to have no bus: the variable missing, present but empty, and a well-formed address
  // with no socket behind it.
  const std::vector<Case> cases = {
      {"unset", nullptr},
      {"empty", ""},
      {"no such socket", "unix:path=/nonexistent/quillfern-bus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Lives for one pass of the loop, so each case runs under its own address only.
    ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", c.address};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(credential_store_available());
    // The time limit covers the availability probe alone; the three calls below are checked for
    // their error, not their speed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

    auto got = credential_get("quillfern-proxy-client", "refresh_token");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), kUnavailable);
    auto set = credential_set("quillfern-proxy-client", "refresh_token", "secret");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), kUnavailable);
    auto del = credential_delete("quillfern-proxy-client", "refresh_token");
    ASSERT_FALSE(del);
    EXPECT_EQ(del.error(), kUnavailable);
  }
}

// These run against a real Secret Service: the private D-Bus session with gnome-keyring that
// secret_service.cmake starts, which marks itself with QUILLFERN_PRIVATE_SECRET_SERVICE. They
// never touch the keyring of a desktop session (they replace and delete entries), and skip when
// no Secret Service answers.
class SecretService : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked before the service is asked anything, so a run outside the private session does not
    // even contact the desktop's keyring.
    if (!std::getenv("QUILLFERN_PRIVATE_SECRET_SERVICE")) GTEST_SKIP() << "not inside the private test session";
    if (!credential_store_available()) GTEST_SKIP() << "no Secret Service answers on the session bus";
  }
};

TEST_F(SecretService, StoresReplacesAndDeletesOneTextPerServiceAndAccount) {
  const std::string service = "quillfern-test-service";
  // Clears what an aborted run may have left; this works on an empty store too, since deleting a
  // missing entry succeeds.
  ASSERT_TRUE(credential_delete(service, "a"));
  ASSERT_TRUE(credential_delete(service, "b"));

  auto none = credential_get(service, "a");
  ASSERT_TRUE(none) << none.error();
  // Two layers: the outer result tells whether the lookup worked, the inner optional whether an
  // entry exists. A missing entry is a success holding nothing.
  EXPECT_FALSE(*none);

  ASSERT_TRUE(credential_set(service, "a", "first"));
  // Written between the two writes of "a", so a replace that matched on the service alone would
  // show up here. The non-ASCII letters check that the text comes back byte for byte.
  ASSERT_TRUE(credential_set(service, "b", "other ünïcode"));
  ASSERT_TRUE(credential_set(service, "a", "second"));
  auto a = credential_get(service, "a");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->value_or("<none>"), "second");
  auto b = credential_get(service, "b");
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->value_or("<none>"), "other ünïcode");

  ASSERT_TRUE(credential_delete(service, "a"));
  auto gone = credential_get(service, "a");
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_FALSE(*gone);
  // Deleting what is not there succeeds.
  EXPECT_TRUE(credential_delete(service, "a"));
  ASSERT_TRUE(credential_delete(service, "b"));
}

// Entries of two data folders and the one without a folder are three entries: none answers,
// is replaced or is removed for another.
TEST_F(SecretService, EntriesOfTwoFoldersAndTheOneWithoutAreApart) {
  const std::string service = "quillfern-test-service";
  const std::string one = "/profiles/one", two = "/profiles/two";
  ASSERT_TRUE(credential_delete(service, "a"));
  ASSERT_TRUE(credential_set(service, "a", one, "of one"));
  ASSERT_TRUE(credential_set(service, "a", two, "of two"));
  ASSERT_TRUE(credential_set(service, "a", "without a folder"));
  // Replaced only once all three entries exist: a match on service and account without the folder
  // could then hit the wrong one.
  ASSERT_TRUE(credential_set(service, "a", one, "of one, replaced"));
  // An empty folder selects the overload without one. Errors and missing entries become marked
  // texts, so either shows up in a plain comparison.
  const auto value = [&](const std::string& folder) {
    auto got = folder.empty() ? credential_get(service, "a") : credential_get(service, "a", folder);
    return got ? got->value_or("<none>") : "<error: " + got.error() + ">";
  };
  EXPECT_EQ(value(one), "of one, replaced");
  EXPECT_EQ(value(two), "of two");
  EXPECT_EQ(value(""), "without a folder");

  // The entry without a folder goes first, because a delete that ignored folders would take the
  // others with it.
  ASSERT_TRUE(credential_delete(service, "a"));
  EXPECT_EQ(value(""), "<none>");
  EXPECT_EQ(value(one), "of one, replaced");
  ASSERT_TRUE(credential_delete(service, "a", two));
  EXPECT_EQ(value(two), "<none>");
  EXPECT_EQ(value(one), "of one, replaced");
  ASSERT_TRUE(credential_delete(service, "a", one));
  EXPECT_EQ(value(one), "<none>");
}

TEST_F(SecretService, RefusesASecretThatIsNotText) {
  // The explicit length keeps the zero byte; built from the literal alone, the string would end
  // after "a" and be valid text.
  auto r = credential_set("quillfern-test-service", "binary", std::string("a\0b", 3));
  EXPECT_FALSE(r);
}

// The key has one home whether or not the Secret Service answers: its file.
TEST_F(SecretService, DataProtectionKeepsItsKeyInItsFileAlsoWhenTheServiceAnswers) {
  TempDir dir;
  ScopedEnv config{"XDG_CONFIG_HOME", dir.path().c_str()};
  ASSERT_TRUE(credential_delete("com.quillfern.proxy", "data-protection-key"));
  // A key remembered from an earlier test would otherwise serve here, and the new folder might get
  // no key file.
  detail::forget_data_protection_keys();
  auto sealed = protect_for_user("token");
  ASSERT_TRUE(sealed) << sealed.error();
  const auto file = dir.path() / "com.quillfern.proxy" / "data-protection.key";
  ASSERT_TRUE(std::filesystem::exists(file));
  auto entry = credential_get("com.quillfern.proxy", "data-protection-key");
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_FALSE(*entry) << "no key is put into the Secret Service";
  {
    // With the bus gone and the remembered key dropped, the file is the only place left to find
    // the key.
    ScopedEnv no_bus{"DBUS_SESSION_BUS_ADDRESS", nullptr};
    detail::forget_data_protection_keys();
    auto opened = unprotect_for_user(*sealed);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, "token");
  }
  detail::forget_data_protection_keys();
}

// An earlier version kept the key in the Secret Service: what it protected still opens. With no
// key file yet the key moves into the file; beside a key file of its own it is kept for reading.
TEST_F(SecretService, AKeyAnEarlierVersionKeptThereStillOpensWhatItProtected) {
  TempDir dir;
  // A fixed key, so that the same 32 bytes can be planted in a key file now and in the service
  // later.
  const std::string earlier(32, '\x5a');
  auto old_folder = dir.path() / "old" / "com.quillfern.proxy";
  std::filesystem::create_directories(old_folder);
  test::write_file(old_folder / "data-protection.key", base64::encode(earlier) + "\n");
  std::string sealed;
  {
    ScopedEnv config{"XDG_CONFIG_HOME", (dir.path() / "old").c_str()};
    // Keeps the service out of the sealing, so the text is sealed with the planted file's key.
    ScopedEnv no_bus{"DBUS_SESSION_BUS_ADDRESS", nullptr};
    detail::forget_data_protection_keys();
    auto s = protect_for_user("written by the earlier version");
    ASSERT_TRUE(s) << s.error();
    sealed = *s;
  }
  ASSERT_TRUE(credential_set("com.quillfern.proxy", "data-protection-key", base64::encode(earlier)));

  {
    // This folder has no key file, so the key can only come from the service; the file checked
    // below must then hold that same key.
    ScopedEnv config{"XDG_CONFIG_HOME", (dir.path() / "moved").c_str()};
    detail::forget_data_protection_keys();
    auto opened = unprotect_for_user(sealed);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, "written by the earlier version");
    EXPECT_EQ(test::read_file(dir.path() / "moved" / "com.quillfern.proxy" / "data-protection.key"),
              base64::encode(earlier) + "\n");
  }
  {
    ScopedEnv config{"XDG_CONFIG_HOME", (dir.path() / "own").c_str()};
    // The bus must be off here: with the service in reach, its key would move into this folder as
    // above, and no different key would arise.
    ScopedEnv no_bus{"DBUS_SESSION_BUS_ADDRESS", nullptr};
    detail::forget_data_protection_keys();
    ASSERT_TRUE(protect_for_user("makes a key file of its own"));
  }
  {
    ScopedEnv config{"XDG_CONFIG_HOME", (dir.path() / "own").c_str()};
    detail::forget_data_protection_keys();
    auto opened = unprotect_for_user(sealed);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, "written by the earlier version");
    auto fresh = protect_for_user("new");
    ASSERT_TRUE(fresh);
    // Hides the service only after sealing. Had "new" been sealed with the service's key, the
    // file's key could not open it and the comparison would show the error text.
    ScopedEnv no_bus{"DBUS_SESSION_BUS_ADDRESS", nullptr};
    detail::forget_data_protection_keys();
    EXPECT_EQ(opened_text(unprotect_for_user(*fresh)), "new") << "new data uses the file's key";
  }
  // Left behind, this entry would be taken over by a later test that starts without a key file.
  ASSERT_TRUE(credential_delete("com.quillfern.proxy", "data-protection-key"));
  detail::forget_data_protection_keys();
}

}  // namespace
}  // namespace quillfern::platform
