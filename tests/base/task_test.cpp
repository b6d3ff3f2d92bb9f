/*
 * Runs tasks through spawn and checks that many blocked ones can overlap, that short ones all
 * complete, and that one which throws leaves an error record while later tasks still run. Tasks
 * report through a shared Counter, on which the test waits with a time limit, so a lost task shows
 * as a failed expectation and not as a hang. The remaining tests cover Signal, the fake and system
 * clocks, and the try-lock of Locked.
 */
#include "base/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "base/log.h"

namespace quillfern {
namespace {

using namespace std::chrono_literals;

// A count that waiters can watch with a time-out (the test never hangs on a fault).
class Counter {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++value_;
    cv_.notify_all();
  }
  // The predicate is checked before sleeping and again at each wake-up, so an add() that came
  // before the call still counts. On a time-out the result is the predicate's last value: false if
  // the count is still below n.
  bool wait_for_at_least(int n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return value_ >= n; });
  }
  int value() {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int value_ = 0;
};

TEST(Spawn, RunsManyBlockingTasksAtOnce) {
  // Every task blocks until all of them have started: a bounded pool would never get there.
  constexpr int kTasks = 50;
  // Shared pointers captured by value keep these objects alive for a task that outlasts the test
  // body, as can happen once a wait below has timed out.
  auto started = std::make_shared<Counter>();
  auto release = std::make_shared<Signal>();
  auto finished = std::make_shared<Counter>();
  for (int i = 0; i < kTasks; ++i) {
    spawn([=] {
      started->add();
      // The limit lets a blocked task end by itself even if the release never comes.
      release->wait_for(true, 30s);
      finished->add();
    });
  }
  EXPECT_TRUE(started->wait_for_at_least(kTasks, 10s)) << started->value() << " tasks started";
  release->set(true);
  EXPECT_TRUE(finished->wait_for_at_least(kTasks, 10s));
}

TEST(Spawn, ReusesThreadsForShortTasks) {
  auto done = std::make_shared<Counter>();
  for (int i = 0; i < 2000; ++i) spawn([=] { done->add(); });
  EXPECT_TRUE(done->wait_for_at_least(2000, 20s));
}

TEST(Spawn, AThrowingTaskIsLoggedAndTheProgramGoesOn) {
  log::Capture capture;
  auto done = std::make_shared<Counter>();
  spawn([=] {
    done->add();
    throw std::runtime_error("disk on fire");
  });
  // An int is no std::exception, so this needs a handler that catches any type and has no what()
  // text to log.
  spawn([=] {
    done->add();
    throw 42;
  });
  // Each task counts before it throws, so reaching 2 proves only that both bodies started.
  ASSERT_TRUE(done->wait_for_at_least(2, 10s));
  // The log line is written after the throw; give it a moment.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  auto errors = [&] {
    int n = 0;
    for (const auto& r : capture.records()) {
      if (r.level == log::Level::Error && r.target == "quillfern_proxy_client_lib") ++n;
    }
    return n;
  };
  while (errors() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(errors(), 2);
  EXPECT_TRUE(capture.contains("disk on fire"));

  // The pool still runs tasks afterwards.
  spawn([=] { done->add(); });
  // Two counts came from the throwing tasks, so the third can only be the new one.
  EXPECT_TRUE(done->wait_for_at_least(3, 10s));
}

TEST(SignalTest, WaitsForTheWantedState) {
  Signal signal;
  EXPECT_FALSE(signal.get());
  // The signal starts false, so a wait for false succeeds even with no time to wait.
  EXPECT_TRUE(signal.wait_for(false, 0ms));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(signal.wait_for(true, 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    signal.set(true);
  });
  EXPECT_TRUE(signal.wait_for(true, 10s));
  setter.join();
  EXPECT_TRUE(signal.get());
  signal.set(false);
  EXPECT_FALSE(signal.get());
  EXPECT_TRUE(Signal(true).get());
}

TEST(FakeClockTest, RecordsSleepsAndAdvances) {
  FakeClock clock;
  const auto t0 = clock.now();
  clock.sleep_for(1500ms);
  clock.sleep_for(0ms);
  clock.sleep_for(250ms);
  EXPECT_EQ(clock.now() - t0, 1750ms);
  clock.advance(1000ms);
  // Sleeping moved the clock by 1500 + 0 + 250 = 1750 ms, and advance() adds 1000. The list below
  // holds the three sleeps, the zero one included, but not the advance.
  EXPECT_EQ(clock.now() - t0, 2750ms);
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{1500ms, 0ms, 250ms}));
}

TEST(SystemClockTest, SleepsForReal) {
  Clock& clock = system_clock();
  const auto t0 = clock.now();
  clock.sleep_for(20ms);
  EXPECT_GE(clock.now() - t0, 20ms);
}

TEST(LockedTest, TryLockFailsWhileHeld) {
  Locked<int> value(5);
  {
    auto guard = value.lock();
    EXPECT_EQ(*guard, 5);
    *guard = 6;
    std::thread other([&] { EXPECT_EQ(value.try_lock(), nullptr); });
    // Joining inside the block makes sure the attempt is over before the guard goes out of scope.
    other.join();
  }
  auto again = value.try_lock();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(**again, 6);
}

}  // namespace
}  // namespace quillfern
