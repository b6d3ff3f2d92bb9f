// The window's one FIFO to the GTK main thread: answers and events are posted from any thread and
// run on the main thread in the order they were posted.
#pragma once

#include <glib.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace quillfern::host::gtk {

class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  // Any thread; never blocks beyond a short lock.
  void post(std::function<void()> fn) {
    bool schedule = false;
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(fn));
      if (!scheduled_) scheduled_ = schedule = true;
    }
    if (schedule) {
      auto* self = new std::shared_ptr<MainQueue>(shared_from_this());
      g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain_cb, self,
                      [](gpointer p) { delete static_cast<std::shared_ptr<MainQueue>*>(p); });
    }
  }

 private:
  static gboolean drain_cb(gpointer p) {
    (*static_cast<std::shared_ptr<MainQueue>*>(p))->drain();
    return G_SOURCE_REMOVE;
  }
  void drain() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(items_);
      scheduled_ = false;
    }
    for (auto& fn : batch) fn();
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> items_;
  bool scheduled_ = false;
};

}  // namespace quillfern::host::gtk
