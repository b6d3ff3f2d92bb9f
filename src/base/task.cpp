#include "base/task.h"

#include <deque>
#include <exception>
#include <thread>

#include "base/log.h"

namespace quillfern {

namespace {

constexpr const char* kTarget = "quillfern_proxy_client_lib";
constexpr auto kIdleTimeout = std::chrono::seconds(30);

// An elastic pool: a task is handed to a waiting thread when there is one, else a new thread
// starts. Threads that find no work for kIdleTimeout leave.
class Pool {
 public:
  void submit(std::function<void()> fn) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(fn));
    // Every queued task needs a waiting thread of its own; otherwise start one.
    if (queue_.size() <= idle_) {
      cv_.notify_one();
      return;
    }
    try {
      std::thread([this] { run(); }).detach();
      ++threads_;
    } catch (const std::system_error& e) {
      // The task stays queued; a running thread takes it when it is free.
      lock.unlock();
      log::error(kTarget, "Failed to start a task thread: {}", e.what());
    }
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      if (queue_.empty()) {
        ++idle_;
        const bool got = cv_.wait_for(lock, kIdleTimeout, [this] { return !queue_.empty(); });
        --idle_;
        if (!got) {
          --threads_;
          return;
        }
      }
      std::function<void()> fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      run_one(fn);
      fn = nullptr;  // the task's captures go before the thread waits again
      lock.lock();
    }
  }

  static void run_one(std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      log::error(kTarget, "A task failed with an uncaught exception: {}", e.what());
    } catch (...) {
      log::error(kTarget, "A task failed with an uncaught exception of unknown type");
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
  size_t threads_ = 0;
};

// Never destroyed: detached threads may still be waiting on it while the program exits.
Pool& pool() {
  static Pool* p = new Pool();
  return *p;
}

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

void spawn(std::function<void()> fn) {
  if (!fn) return;
  pool().submit(std::move(fn));
}

void Signal::set(bool value) {
  // Notified with the lock held: a waiter that sees the new value may destroy the signal as soon
  // as the lock is free.
  std::lock_guard lock(mutex_);
  flag_.store(value);
  cv_.notify_all();
}

bool Signal::wait_for(bool value, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return flag_.load() == value; });
}

Clock& system_clock() {
  static SystemClock* clock = new SystemClock();
  return *clock;
}

std::chrono::steady_clock::time_point FakeClock::now() const {
  std::lock_guard lock(mutex_);
  return std::chrono::steady_clock::time_point{} + offset_;
}

void FakeClock::sleep_for(std::chrono::milliseconds d) {
  std::lock_guard lock(mutex_);
  sleeps_.push_back(d);
  offset_ += d;
}

void FakeClock::advance(std::chrono::milliseconds d) {
  std::lock_guard lock(mutex_);
  offset_ += d;
}

std::vector<std::chrono::milliseconds> FakeClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

}  // namespace quillfern
