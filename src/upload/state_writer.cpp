#include "upload/state_writer.h"

#include <exception>
#include <utility>

namespace quillfern {

StateWriter::StateWriter(UploadStateCallback write) : write_(std::move(write)) {}

StateWriter::~StateWriter() {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !pending_; });
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void StateWriter::start(QueueJob state) {
  if (!write_) return;
  wait();
  {
    std::lock_guard lock(mutex_);
    pending_ = std::move(state);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  changed_.notify_all();
}

std::chrono::nanoseconds StateWriter::wait() {
  const auto from = std::chrono::steady_clock::now();
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !pending_; });
  if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
  return std::chrono::steady_clock::now() - from;
}

std::chrono::nanoseconds StateWriter::last_write() const {
  std::lock_guard lock(mutex_);
  return last_;
}

void StateWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return pending_ || stopping_; });
    if (!pending_) return;
    // The state stays pending while it is written: a wait() returns only once it is done.
    const QueueJob& state = *pending_;
    lock.unlock();
    const auto from = std::chrono::steady_clock::now();
    std::exception_ptr thrown;
    try {
      write_(state);
    } catch (...) {
      thrown = std::current_exception();
    }
    const auto took = std::chrono::steady_clock::now() - from;
    lock.lock();
    last_ = took;
    if (thrown) thrown_ = thrown;
    pending_.reset();
    changed_.notify_all();
  }
}

}  // namespace quillfern
