/*
 * Checks that text sealed for the current user opens again for that user, and that altered bytes
 * or bytes sealed under another key are refused. The fixture points the home and XDG variables
 * into a temporary folder, so the key file a test creates, damages or lacks is its own. Most tests
 * seal with protect_for_user, change the bytes, the configuration folder or the process, and then
 * look at what unprotect_for_user returns. The process tests fork children that share the key
 * through that folder, and the last test replaces the earlier-key lookup and must clear the
 * resolved keys before it starts.
 */
#include "platform/data_protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stop_token>
#include <filesystem>
#include <string>
#include <vector>

#include "base/base64.h"
#include "support/test_support.h"

namespace quillfern::platform {
namespace {

// The opened text, or what went wrong, for one comparison.
std::string opened_text(const Result<std::string>& r) { return r ? *r : "<does not open: " + r.error() + ">"; }

using test::ScopedEnv;
using test::TempDir;

// Changed bytes, another user's key and a missing key must all give this same text, so the message
// does not tell a caller which of them happened.
const std::string kUnprotectFailed =
    "Failed to unprotect data: it was not protected for this user or has been changed";

// A path that cannot be read gives 0, which matches none of the modes expected here, so a missing
// file fails the comparison. The mask drops the file type bits that st_mode also carries.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Every test gets its own home and configuration folder and no session bus, so the key is kept
// in the fallback file of that folder.
class DataProtection : public ::testing::Test {
 protected:
  // Must stay the first member: the ones below build their values from its path, and members are
  // initialized in the order they are declared.
  TempDir dir;
  ScopedEnv home{"HOME", dir.path().c_str()};
  ScopedEnv config{"XDG_CONFIG_HOME", (dir.path() / "config").c_str()};
  ScopedEnv data{"XDG_DATA_HOME", (dir.path() / "data").c_str()};
  ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", nullptr};

  std::filesystem::path key_folder() const { return dir.path() / "config" / "com.quillfern.proxy"; }
  std::filesystem::path key_file() const { return key_folder() / "data-protection.key"; }
};

TEST_F(DataProtection, RoundTripsAnyBytes) {
  // The third case needs its explicit length of 12 (3 letters, the NUL, 6 letters, 2 high bytes);
  // without it the string would end at the NUL after 3.
  const std::vector<std::string> cases = {
      "",
      "eyJhbGciOiJIUzI1NiJ9.token",
      std::string("nul\0inside\xff\xfe", 12),
      std::string(1 << 20, 'x'),
  };
  for (const auto& plain : cases) {
    auto sealed = protect_for_user(plain);
    ASSERT_TRUE(sealed) << sealed.error();
    // version byte + 12-byte nonce + ciphertext + 16-byte tag
    EXPECT_EQ(sealed->size(), plain.size() + 29);
    EXPECT_EQ(static_cast<unsigned char>((*sealed)[0]), 1);
    // An empty string is found at position 0 of any string, so the search for leaked plain text
    // means something only for longer input.
    if (plain.size() > 4) {
      EXPECT_EQ(sealed->find(plain), std::string::npos);
    }
    auto opened = unprotect_for_user(*sealed);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, plain);
  }
}

TEST_F(DataProtection, EachCallUsesAFreshNonce) {
  auto a = protect_for_user("same text");
  auto b = protect_for_user("same text");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST_F(DataProtection, ChangedOrShortBytesDoNotUnprotect) {
  auto sealed = protect_for_user("refresh-token-value");
  ASSERT_TRUE(sealed) << sealed.error();
  struct Case {
    const char* what;
    std::string bytes;
  };
  // Offsets follow the sealed layout: 0 is the version, 1 to 12 the nonce, and the ciphertext
  // starts at 13. The 19 letters here give 48 bytes, so 14 is the second ciphertext byte and 47
  // the last of the tag. The 28-byte case is one short of the 29 that even empty text takes.
  auto flip = [&](std::size_t i) {
    std::string s = *sealed;
    s[i] = static_cast<char>(s[i] ^ 0x01);
    return s;
  };
  const std::vector<Case> cases = {
      {"version byte", flip(0)},
      {"nonce", flip(5)},
      {"ciphertext", flip(14)},
      {"tag", flip(sealed->size() - 1)},
      {"truncated tag", sealed->substr(0, sealed->size() - 1)},
      {"extra byte", *sealed + "x"},
      {"shorter than nonce and tag", sealed->substr(0, 28)},
      {"empty", ""},
      {"plain text", "refresh-token-value-refresh-token-value"},
  };
  for (const auto& c : cases) {
    auto r = unprotect_for_user(c.bytes);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), kUnprotectFailed) << c.what;
  }
}

TEST_F(DataProtection, KeyFileIsPrivateAndOutsideTheDataFolder) {
  // The first call to protect creates the folder and the key; the sealed bytes themselves are not
  // needed here.
  ASSERT_TRUE(protect_for_user("x"));
  ASSERT_TRUE(std::filesystem::exists(key_file()));
  EXPECT_EQ(mode_of(key_file()), 0600u);
  EXPECT_EQ(mode_of(key_folder()), 0700u);
  const std::string text = test::read_file(key_file());
  ASSERT_FALSE(text.empty());
  ASSERT_EQ(text.back(), '\n');
  auto key = base64::decode(text.substr(0, text.size() - 1));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data"));
  // Only the key and its lock file: no temporary file is left behind.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(key_folder())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"data-protection.key", "data-protection.lock"}));
}

TEST_F(DataProtection, AnotherUsersKeyDoesNotOpenTheBytes) {
  auto sealed = protect_for_user("token");
  ASSERT_TRUE(sealed);
  ScopedEnv other{"XDG_CONFIG_HOME", (dir.path() / "other-user").c_str()};
  // Gives the second folder a key, so the refusal below comes from a wrong key and not from a
  // missing one.
  ASSERT_TRUE(protect_for_user("makes a key of its own"));
  auto r = unprotect_for_user(*sealed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kUnprotectFailed);
}

TEST_F(DataProtection, UnprotectWithoutAnyKeyFailsAndCreatesNone) {
  auto sealed = protect_for_user("token");
  ASSERT_TRUE(sealed);
  // Nothing is protected under this folder, so opening finds no key there and must not make one as
  // a side effect.
  ScopedEnv other{"XDG_CONFIG_HOME", (dir.path() / "fresh").c_str()};
  auto r = unprotect_for_user(*sealed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kUnprotectFailed);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "fresh" / "com.quillfern.proxy" / "data-protection.key"));
}

TEST_F(DataProtection, DamagedKeyFileIsReportedAndKept) {
  std::filesystem::create_directories(key_folder());
  test::write_file(key_file(), "not a key\n");
  auto r = protect_for_user("token");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("is damaged"), std::string::npos) << r.error();
  // The file has to survive unchanged: a new key written over it could not open anything sealed
  // under the old one.
  EXPECT_EQ(test::read_file(key_file()), "not a key\n");
}

// Runs fn in a child process and returns its exit code.
template <class F>
pid_t run_child(F fn) {
  // _exit ends the child without running destructors, so its copy of the fixture does not delete
  // the temporary folder the parent still uses. The parent gets the pid at once and can start more
  // children before waiting.
  pid_t pid = ::fork();
  if (pid == 0) _exit(fn());
  return pid;
}

int wait_child(pid_t pid) {
  int status = 0;
  // A child killed by a signal has no exit code and gives -1, which cannot be mistaken for a real
  // code, as those run from 0 to 255.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(DataProtection, AnotherProcessReadsWhatTheFirstProtected) {
  const auto out = dir.path() / "sealed.bin";
  pid_t pid = run_child([&] {
    auto sealed = protect_for_user("written by the first process");
    if (!sealed) return 1;
    test::write_file(out, *sealed);
    return 0;
  });
  ASSERT_EQ(wait_child(pid), 0);
  auto opened = unprotect_for_user(test::read_file(out));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, "written by the first process");
}

TEST_F(DataProtection, ProcessesStartingTogetherAgreeOnOneKey) {
  constexpr int kChildren = 8;
  std::vector<pid_t> pids;
  // All children are started before any is waited for, so they compete to create the first key. If
  // two kept different keys, the parent could not open both of their files below.
  for (int i = 0; i < kChildren; ++i) {
    pids.push_back(run_child([&, i] {
      auto sealed = protect_for_user("child " + std::to_string(i));
      if (!sealed) return 1;
      test::write_file(dir.path() / ("child-" + std::to_string(i)), *sealed);
      return 0;
    }));
  }
  for (pid_t pid : pids) ASSERT_EQ(wait_child(pid), 0);
  for (int i = 0; i < kChildren; ++i) {
    auto opened = unprotect_for_user(test::read_file(dir.path() / ("child-" + std::to_string(i))));
    ASSERT_TRUE(opened) << "child " << i << ": " << opened.error();
    EXPECT_EQ(*opened, "child " + std::to_string(i));
  }
}

// A Secret Service that never answers the key lookup (a locked collection waiting on its
// prompt) delays the one-time resolution only until its deadline and is cancelled; afterwards
// protecting and unprotecting never ask it again.
TEST_F(DataProtection, AKeyLookupThatHangsIsCancelledAtTheDeadlineAndNeverAskedAgain) {
  std::promise<void> cancelled;
  detail::set_earlier_key_lookup([&](std::stop_token stop) -> std::optional<std::string> {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is never true, so only a stop request ends this wait. Reaching set_value
    // therefore proves that the lookup was cancelled and did not just finish.
    cv.wait(lock, stop, [] { return false; });
    cancelled.set_value();
    return std::nullopt;
  });
  // Comes after the hook is set and before init, so that init has to resolve the key anew and
  // meets the hanging lookup.
  detail::forget_data_protection_keys();
  ASSERT_TRUE(init_data_protection(std::chrono::milliseconds(50)));
  // The 60 seconds are only a ceiling for a slow machine; the wait ends as soon as the lookup has
  // seen the stop request.
  EXPECT_EQ(cancelled.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);

  detail::set_earlier_key_lookup([](std::stop_token) -> std::optional<std::string> {
    ADD_FAILURE() << "the key was looked up again after it was resolved";
    return std::nullopt;
  });
  auto sealed = protect_for_user("token");
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(opened_text(unprotect_for_user(*sealed)), "token");
  // The hook is not part of the fixture, so it is emptied here to keep later tests in this process
  // from running the failing lookup.
  detail::set_earlier_key_lookup({});
}

}  // namespace
}  // namespace quillfern::platform
