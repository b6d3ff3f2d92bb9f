// Tasks and locks: plain threads that keep the behaviour of an asynchronous runtime.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace quillfern {

// Runs fn on a pooled thread (detached: nothing waits for it). The pool grows whenever every thread is busy (a task may block on
// HTTP or a lock for a long time, so it is never bounded) and idle threads leave after a while.
// An exception that escapes fn is logged and swallowed: no task takes the program down.
void spawn(std::function<void()> fn);

// A value behind a mutex, reached only through a guard: auto g = db.lock(); g->insert_job(...).
template <class T>
class Locked {
 public:
  class Guard {
   public:
    Guard(std::unique_lock<std::mutex> lock, T* value) : lock_(std::move(lock)), value_(value) {}
    T* operator->() const { return value_; }
    T& operator*() const { return *value_; }
    // Hands the hold over to another owner (for example a task started with the lock held).
    Guard(Guard&&) = default;
    Guard& operator=(Guard&&) = default;

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  template <class... A>
  explicit Locked(A&&... a) : value_(std::forward<A>(a)...) {}

  Guard lock() { return Guard(std::unique_lock<std::mutex>(mutex_), &value_); }
  // Returns null when the lock is held elsewhere.
  std::unique_ptr<Guard> try_lock() {
    std::unique_lock<std::mutex> l(mutex_, std::try_to_lock);
    if (!l.owns_lock()) return nullptr;
    return std::make_unique<Guard>(std::move(l), &value_);
  }

 private:
  std::mutex mutex_;
  T value_;
};

// A flag that one side sets and another polls or waits on (pause signals, stop requests).
class Signal {
 public:
  explicit Signal(bool initial = false) : flag_(initial) {}
  void set(bool value);
  bool get() const { return flag_.load(); }
  // Waits until the flag equals value or the time runs out; returns the flag's state == value.
  bool wait_for(bool value, std::chrono::milliseconds timeout);

 private:
  std::atomic<bool> flag_;
  std::mutex mutex_;
  std::condition_variable cv_;
};

// Time and sleeping behind an interface, so tests never wait for real time-outs.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  virtual void sleep_for(std::chrono::milliseconds d) = 0;
};

// The real clock.
Clock& system_clock();

// A clock for tests: sleep_for records the wait and advances time at once.
class FakeClock : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override;
  void sleep_for(std::chrono::milliseconds d) override;
  std::vector<std::chrono::milliseconds> sleeps() const;
  // Moves the time on without recording a sleep (time spent elsewhere, for example in a transfer).
  void advance(std::chrono::milliseconds d);

 private:
  mutable std::mutex mutex_;
  std::chrono::steady_clock::duration offset_{};
  std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace quillfern
