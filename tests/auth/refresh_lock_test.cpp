#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "auth/refresh_lock.h"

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

}  // namespace
}  // namespace quillfern::auth
