// The store writes of an upload's state, made on a thread of their own so that the next part
// goes out while the last part's state is being synced to the disk.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "queue/job.h"
#include "upload/multipart.h"

namespace quillfern {

// Runs the callback with the states it is given, one at a time, in their order, on its own
// thread. Nothing is written when the callback is empty.
class StateWriter {
 public:
  explicit StateWriter(UploadStateCallback write);
  // Waits for the write in flight.
  ~StateWriter();
  StateWriter(const StateWriter&) = delete;
  StateWriter& operator=(const StateWriter&) = delete;

  // Waits for the write before, then starts the write of this state and returns.
  void start(QueueJob state);
  // Waits until the last write started is done. Gives how long it waited here. What the
  // callback threw comes out here (or in the next start), as if it had been called here.
  std::chrono::nanoseconds wait();
  // How long the last finished write took.
  std::chrono::nanoseconds last_write() const;

 private:
  void run();

  UploadStateCallback write_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<QueueJob> pending_;  // given, not yet done
  bool stopping_ = false;
  std::exception_ptr thrown_;
  std::chrono::nanoseconds last_{0};
  std::thread thread_;  // started with the first write
};

}  // namespace quillfern
