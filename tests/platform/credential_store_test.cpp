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

using test::ScopedEnv;
using test::TempDir;

const std::string kUnavailable = "The system credential store is not available";

TEST(CredentialStoreWithoutService, AnswersUnavailableQuicklyAndEveryCallFails) {
  struct Case {
    const char* what;
    const char* address;  // nullptr: unset
  };
  const std::vector<Case> cases = {
      {"unset", nullptr},
      {"empty", ""},
      {"no such socket", "unix:path=/nonexistent/quillfern-bus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", c.address};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(credential_store_available());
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
    if (!std::getenv("QUILLFERN_PRIVATE_SECRET_SERVICE")) GTEST_SKIP() << "not inside the private test session";
    if (!credential_store_available()) GTEST_SKIP() << "no Secret Service answers on the session bus";
  }
};

TEST_F(SecretService, StoresReplacesAndDeletesOneTextPerServiceAndAccount) {
  const std::string service = "quillfern-test-service";
  ASSERT_TRUE(credential_delete(service, "a"));
  ASSERT_TRUE(credential_delete(service, "b"));

  auto none = credential_get(service, "a");
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);

  ASSERT_TRUE(credential_set(service, "a", "first"));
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

TEST_F(SecretService, RefusesASecretThatIsNotText) {
  auto r = credential_set("quillfern-test-service", "binary", std::string("a\0b", 3));
  EXPECT_FALSE(r);
}

TEST_F(SecretService, DataProtectionKeepsItsKeyThereAndNotInAFile) {
  TempDir dir;
  ScopedEnv config{"XDG_CONFIG_HOME", dir.path().c_str()};
  ASSERT_TRUE(credential_delete("com.quillfern.proxy", "data-protection-key"));
  auto sealed = protect_for_user("token");
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "com.quillfern.proxy" / "data-protection.key"));
  auto key = credential_get("com.quillfern.proxy", "data-protection-key");
  ASSERT_TRUE(key && *key);
  auto raw = base64::decode(**key);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 32u);
  auto opened = unprotect_for_user(*sealed);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, "token");
}

}  // namespace
}  // namespace quillfern::platform
