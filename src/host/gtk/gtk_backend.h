// The window's backend hooks: events evaluated in the page on the main thread, native dialogs, and
// opening with the system through GIO.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "host/backend.h"
#include "host/gtk/main_queue.h"

namespace quillfern::host::gtk {

class GtkBackend : public Backend {
 public:
  explicit GtkBackend(std::string app_name) : app_name_(std::move(app_name)) {}

  // Main thread: the window and page that dialogs and events belong to; null when it is gone.
  void attach(GtkWindow* window, WebKitWebView* view) {
    window_ = window;
    view_ = view;
  }
  void detach() { attach(nullptr, nullptr); }
  WebKitWebView* view() const { return view_; }
  const std::shared_ptr<MainQueue>& queue() const { return queue_; }

  void post_event(std::string name, std::string payload_json) override;
  void show_file_dialog(FileDialogRequest request, std::function<void(Answer)> done) override;
  void show_message_dialog(MessageDialogRequest request, std::function<void(Answer)> done) override;
  Status open_with_system(const std::string& url) override;
  void reveal_in_folder(const std::string& path, std::function<void(Status)> done) override;

 private:
  std::string app_name_;
  // The backend lives as long as the host; the queue runs its scripts on the main thread.
  std::shared_ptr<MainQueue> queue_ = std::make_shared<MainQueue>([this](const std::string& script) {
    if (view_) webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
  GtkWindow* window_ = nullptr;  // main thread only
  WebKitWebView* view_ = nullptr;
};

}  // namespace quillfern::host::gtk
