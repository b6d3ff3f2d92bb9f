#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "auth/refresh_lock.h"

#include <future>

#include "auth/token_store.h"
#include "support/test_support.h"

namespace quillfern::auth {
namespace {

using namespace std::chrono_literals;

TEST(RefreshLock, RenewalsThatWaitedTakeTheResultOfTheOneThatRan) {
  std::atomic<int> exchanges{0};
  const auto ticket = renewal_ticket();
  std::vector<std::thread> threads;
  std::vector<Renewal> results(3);
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&, i] {
      results[i] = renew_access_token(ticket, [&]() -> std::optional<std::string> {
        ++exchanges;
        std::this_thread::sleep_for(100ms);
        return "access-" + std::to_string(exchanges.load());
      });
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(exchanges, 1);
  int shared = 0;
  for (const auto& r : results) {
    EXPECT_EQ(r.access_token, "access-1");
    shared += r.shared;
  }
  EXPECT_EQ(shared, 2);
}

TEST(RefreshLock, AFailedRenewalIsNotHandedOnAndANewTicketRenewsAgain) {
  const auto ticket = renewal_ticket();
  auto failed = renew_access_token(ticket, [] { return std::optional<std::string>(); });
  EXPECT_FALSE(failed.access_token);
  int calls = 0;
  auto second = renew_access_token(ticket, [&] {
    ++calls;
    return std::optional<std::string>("fresh");
  });
  EXPECT_EQ(calls, 1) << "nothing succeeded since the ticket: this party exchanges itself";
  EXPECT_EQ(second.access_token, "fresh");
  EXPECT_FALSE(second.shared);

  auto later = renew_access_token(renewal_ticket(), [&] {
    ++calls;
    return std::optional<std::string>("newer");
  });
  EXPECT_EQ(calls, 2) << "a ticket taken after the last renewal does not reuse it";
  EXPECT_EQ(later.access_token, "newer");
}

// Sign-out and renewals share the renewal lock; the token files live in a folder of the test's own.
class SignOut : public ::testing::Test {
 protected:
  test::TempDir tmp_;
  test::ScopedEnv home_{"HOME", tmp_.path().c_str()};
  test::ScopedEnv data_{"XDG_DATA_HOME", (tmp_.path() / "data").c_str()};
  test::ScopedEnv config_{"XDG_CONFIG_HOME", (tmp_.path() / "config").c_str()};
  test::ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", nullptr};
};

// Every way a session ends: none of them waits for a renewal that is still on the network, and
// what that renewal brings back afterwards (its access token, its rotated refresh token) is
// dropped. The next session's refresh token stays.
TEST_F(SignOut, SessionEndsAtOnceAndTheLateRenewalKeepsNothing) {
  struct Case {
    const char* what;
    std::function<void()> end_session;
    std::optional<std::string> stored_after;
  };
  const Case cases[] = {
      {"sign-out", [] { ASSERT_TRUE(sign_out()); }, std::nullopt},
      {"sign-in", [] { begin_session([] { store_refresh_token("rt-user-b", "https://b.example"); }); }, "rt-user-b"},
      {"switch", [] { ASSERT_TRUE(begin_session_if(session_generation(), [] { store_refresh_token("rt-acct-2"); })); },
       "rt-acct-2"},
  };
  for (const auto& c : cases) {
    store_refresh_token("rt-1");
    const auto generation_before = session_generation();
    std::promise<void> inside, go;
    auto renewal = std::async(std::launch::async, [&] {
      return renew_access_token(renewal_ticket(), [&]() -> std::optional<std::string> {
        EXPECT_EQ(get_refresh_token(), "rt-1") << c.what;
        inside.set_value();
        go.get_future().wait();  // the exchange is on the network until the session has ended
        store_refresh_token("rt-2-rotated");
        return "access-old-session";
      });
    });
    inside.get_future().wait();
    // The renewal is held inside its exchange: the session change must complete all the same.
    c.end_session();
    EXPECT_NE(session_generation(), generation_before) << c.what;
    go.set_value();
    const Renewal late = renewal.get();
    EXPECT_EQ(late.access_token, std::nullopt) << c.what;
    EXPECT_EQ(get_refresh_token(), c.stored_after) << c.what;
  }
}

// The new session does not wait for the ended session's exchange: its own renewal runs while
// the old one is still held.
TEST_F(SignOut, NewSessionRenewsWhileTheOldExchangeIsStillHeld) {
  std::promise<void> inside, go;
  auto old_renewal = std::async(std::launch::async, [&] {
    return renew_access_token(renewal_ticket(), [&]() -> std::optional<std::string> {
      inside.set_value();
      go.get_future().wait();
      return "access-old";
    });
  });
  inside.get_future().wait();
  begin_session([] {});
  const auto fresh = renew_access_token(renewal_ticket(), [] { return std::optional<std::string>("access-new"); });
  EXPECT_EQ(fresh.access_token, "access-new");
  EXPECT_FALSE(fresh.shared);
  go.set_value();
  EXPECT_EQ(old_renewal.get().access_token, std::nullopt);
  // The old exchange ending does not hand its token to a ticket of the new session either.
  const auto after = renew_access_token(renewal_ticket() - 1, [] { return std::optional<std::string>("x"); });
  EXPECT_EQ(after.access_token, "access-new");
  EXPECT_TRUE(after.shared);
}

// A party whose request went out before the sign-out gets nothing of the ended session: no
// exchange, and not the access token of a renewal that finished before the sign-out.
TEST_F(SignOut, EndsTheSessionForEveryTicketTakenBeforeIt) {
  store_refresh_token("rt-1");
  const auto before = renewal_ticket();
  const auto renewed = renew_access_token(before, [] { return std::optional<std::string>("access-old-session"); });
  ASSERT_EQ(renewed.access_token, "access-old-session");
  EXPECT_EQ(renewed.generation, session_generation());

  ASSERT_TRUE(sign_out());
  EXPECT_NE(session_generation(), renewed.generation) << "a caller holding this renewal must not save it now";
  int exchanges = 0;
  const auto late = renew_access_token(before, [&] {
    ++exchanges;
    return std::optional<std::string>("access-x");
  });
  EXPECT_EQ(exchanges, 0);
  EXPECT_FALSE(late.access_token);

  // A new session renews as before.
  store_refresh_token("rt-new-session");
  const auto fresh = renew_access_token(renewal_ticket(), [&] {
    ++exchanges;
    return std::optional<std::string>("access-new");
  });
  EXPECT_EQ(exchanges, 1);
  EXPECT_EQ(fresh.access_token, "access-new");
  EXPECT_EQ(fresh.generation, session_generation());
}

// A renewal has taken its place but not yet read the stored token when a sign-in or a switch
// ends its session and stores the next session's token: the renewal must neither read nor send
// that token (its rotation would be dropped, spending the new session's token for nothing).
TEST_F(SignOut, ARenewalWhoseSessionEndsBeforeItReadsTheTokenSendsNothing) {
  struct Case {
    const char* what;
    std::function<void()> end_session;
    std::function<std::optional<std::string>()> read;
    const char* next_session_token;
  };
  const auto sign_in_b = [] { begin_session([] { store_refresh_token("rt-user-b", "https://a.example"); }); };
  const auto switch_account = [] {
    ASSERT_TRUE(begin_session_if(session_generation(), [] { store_refresh_token("rt-account-2"); }));
  };
  const Case cases[] = {
      {"sign-in, token for its issuer", sign_in_b, [] { return get_refresh_token_for("https://a.example"); },
       "rt-user-b"},
      {"sign-in, any token", sign_in_b, [] { return get_refresh_token(); }, "rt-user-b"},
      {"switch", switch_account, [] { return get_refresh_token_for("https://a.example"); }, "rt-account-2"},
  };
  for (const auto& c : cases) {
    store_refresh_token("rt-1", "https://a.example");
    std::promise<void> placed, go;
    std::optional<std::string> sent;
    auto renewal = std::async(std::launch::async, [&] {
      return renew_access_token(renewal_ticket(), [&]() -> std::optional<std::string> {
        placed.set_value();
        go.get_future().wait();  // held between taking its place and reading the token
        sent = c.read();
        if (!sent) return std::nullopt;
        store_refresh_token(*sent + "-rotated");
        return "access-old-session";
      });
    });
    placed.get_future().wait();
    c.end_session();
    go.set_value();
    EXPECT_EQ(renewal.get().access_token, std::nullopt) << c.what;
    EXPECT_EQ(sent, std::nullopt) << c.what << ": the ended session's renewal read the next session's token";
    EXPECT_EQ(get_refresh_token(), c.next_session_token) << c.what;
  }
}

}  // namespace
}  // namespace quillfern::auth
