// The window's one FIFO to the GTK main thread: answers and events are posted from any thread and
// run on the main thread in the order they were posted.
#pragma once

#include <glib.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace quillfern::host::gtk {

class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  using ScriptRunner = std::function<void(const std::string&)>;

  // `run_script` evaluates page script on the main thread.
  explicit MainQueue(ScriptRunner run_script) : run_script_(std::move(run_script)) {}

  // Any thread; never blocks beyond a short lock.
  void post(std::function<void()> fn) { push(Item{std::move(fn), {}}); }

  // Any thread: a piece of page script (whole statements). Pieces posted one after another with
  // nothing else between them run as one evaluation when one turn of the main loop finds them
  // queued: a burst of events costs the page one script instead of one for each event.
  void post_script(std::string piece) { push(Item{nullptr, std::move(piece)}); }

 private:
  struct Item {
    std::function<void()> fn;  // null for a piece of script
    std::string script;
  };

  void push(Item item) {
    bool schedule = false;
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
      if (!scheduled_) scheduled_ = schedule = true;
    }
    if (schedule) {
      auto* self = new std::shared_ptr<MainQueue>(shared_from_this());
      g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain_cb, self,
                      [](gpointer p) { delete static_cast<std::shared_ptr<MainQueue>*>(p); });
    }
  }
  static gboolean drain_cb(gpointer p) {
    (*static_cast<std::shared_ptr<MainQueue>*>(p))->drain();
    return G_SOURCE_REMOVE;
  }
  void drain() {
    std::deque<Item> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(items_);
      scheduled_ = false;
    }
    std::string script;
    for (Item& item : batch) {
      if (!item.fn) {
        script += item.script;
        continue;
      }
      if (!script.empty()) run_script_(std::exchange(script, {}));
      item.fn();
    }
    if (!script.empty()) run_script_(script);
  }

  const ScriptRunner run_script_;
  std::mutex mutex_;
  std::deque<Item> items_;
  bool scheduled_ = false;
};

}  // namespace quillfern::host::gtk
