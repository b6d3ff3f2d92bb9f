// What a window backend (the GTK window, the browser host) provides to the host: the small hooks
// below. The shared work (permission checks, argument reading, ordering, logging) is done once by
// the host.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "host/invocation.h"

namespace quillfern::host {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; matched without regard to letter case
};

struct FileDialogRequest {
  bool save = false;       // a save dialog, else an open dialog
  bool directory = false;  // pick folders instead of files (open only)
  bool multiple = false;   // allow several picks (open only)
  std::string title;
  std::optional<std::string> default_path;  // a folder to start in, or a file to preselect
  std::vector<FileFilter> filters;
};

struct MessageDialogRequest {
  enum class Buttons { Ok, OkCancel, YesNo };
  Buttons buttons = Buttons::Ok;
  std::string kind = "info";  // "info", "warning" or "error"
  std::string title;
  std::string message;
  std::optional<std::string> ok_label;
  std::optional<std::string> cancel_label;
};

// The page's answer for a finished file dialog: null when cancelled, the path (a text) for a
// single pick, a list of paths when several were allowed.
Answer file_dialog_answer(const FileDialogRequest& request, const std::optional<std::vector<std::string>>& picked);
// The page's answer for a message dialog: null for a plain message, else true or false.
Answer message_dialog_answer(const MessageDialogRequest& request, bool accepted);

class Backend {
 public:
  virtual ~Backend() = default;

  // Delivers one event (name checked, payload JSON text) to the page. Called from any thread, in
  // the order the events were sent, possibly while the sender holds a lock: must not block.
  virtual void post_event(std::string name, std::string payload_json) = 0;

  // Shows a native dialog. Called on the thread that dispatches page calls; `done` is called
  // exactly once, from any thread, with the page's answer.
  virtual void show_file_dialog(FileDialogRequest request, std::function<void(Answer)> done) = 0;
  virtual void show_message_dialog(MessageDialogRequest request, std::function<void(Answer)> done) = 0;

  // Hands an address, already checked, to the system's default handler as one argument (never
  // through a shell) and waits for the launcher; fails with the launcher's own error text. Any
  // thread.
  virtual Status open_with_system(const std::string& url) = 0;
  // Shows an existing file or folder, already checked, in the file manager. Called on the thread
  // that dispatches page calls, which it must not hold up (in the window, the GTK main thread):
  // returns at once, and `done` is called exactly once, from any thread, with the outcome.
  virtual void reveal_in_folder(const std::string& path, std::function<void(Status)> done) = 0;
};

}  // namespace quillfern::host
