// Tasks and locks: plain threads that keep the behaviour of an asynchronous runtime.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace quillfern {

// Runs fn on a pooled thread (detached: nothing waits for it). The pool grows whenever every thread is busy (a task may block on
// HTTP or a lock for a long time, so it is never bounded) and idle threads leave after a while.
// An exception that escapes fn is logged and swallowed: no task takes the program down.
void spawn(std::function<void()> fn);

// A mutual-exclusion lock whose hold may end on another thread than the one that took it (a
// std::mutex may not): the start-up step takes the store lock and hands it to the recovery task.
class HandoffMutex {
 public:
  void lock() {
    std::unique_lock l(m_);
    cv_.wait(l, [this] { return !held_; });
    held_ = true;
  }
  bool try_lock() {
    std::lock_guard l(m_);
    if (held_) return false;
    held_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard l(m_);
      held_ = false;
    }
    cv_.notify_one();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;
};

// A value behind a mutex, reached only through a guard: auto g = db.lock(); g->insert_job(...).
template <class T>
class Locked {
 public:
  class Guard {
   public:
    Guard(HandoffMutex* mutex, T* value) : mutex_(mutex), value_(value) {}
    ~Guard() {
      if (mutex_) mutex_->unlock();
    }
    T* operator->() const { return value_; }
    T& operator*() const { return *value_; }
    // Hands the hold over to another owner (for example a task started with the lock held).
    Guard(Guard&& o) noexcept : mutex_(std::exchange(o.mutex_, nullptr)), value_(o.value_) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        if (mutex_) mutex_->unlock();
        mutex_ = std::exchange(o.mutex_, nullptr);
        value_ = o.value_;
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    HandoffMutex* mutex_;
    T* value_;
  };

  template <class... A>
  explicit Locked(A&&... a) : value_(std::forward<A>(a)...) {}

  Guard lock() {
    mutex_.lock();
    return Guard(&mutex_, &value_);
  }
  // Returns null when the lock is held elsewhere.
  std::unique_ptr<Guard> try_lock() {
    if (!mutex_.try_lock()) return nullptr;
    return std::make_unique<Guard>(&mutex_, &value_);
  }

 private:
  HandoffMutex mutex_;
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
