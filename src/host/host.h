// The application host: the command bridge from the page to the core, events to the page, the
// state registry, the setup hook, and the host's own page commands ("plugin:<group>|<command>")
// behind the window's permissions. The GTK window and the browser host are two transports over
// this one host; both hand every page call to Host::dispatch.
//
// Threads: emit, state and open_url may be called from any thread. dispatch runs on the
// transport's thread (the GTK main thread in the window). run_setup runs once, on the thread that
// will run the window loop, before that loop handles any page call.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "host/backend.h"
#include "host/event_sink.h"
#include "host/invocation.h"
#include "host/state_registry.h"

namespace quillfern::host {

struct AppConfig;

// The page's drag-and-drop event: sent as kDragDropEvent with the payload
// {"type": "enter"|"over"|"drop"|"leave", "paths": [absolute paths]} (paths on enter and drop).
inline constexpr std::string_view kDragDropEvent = "host:drag-drop";

struct DragDrop {
  enum class Type { Enter, Over, Drop, Leave };
  Type type;
  std::vector<std::string> paths;
};

using SetupHook = std::function<Status(const std::shared_ptr<Host>& app)>;

struct HostOptions {
  // The core's command dispatcher (src/lib's invoke_handler once it exists).
  InvokeHandler invoke = no_commands;
  // The core's setup step: registers the shared state and starts background work.
  SetupHook setup;
};

class Host : public EventSink, public std::enable_shared_from_this<Host> {
 public:
  // The backend must outlive nothing: the host keeps it alive as long as any handle lives.
  static std::shared_ptr<Host> create(HostOptions options, const AppConfig& config, std::shared_ptr<Backend> backend);

  // EventSink: name checked, then handed to the backend in order.
  void emit(std::string_view name, std::string payload_json) override;

  StateRegistry& state() { return state_; }

  // Runs the setup hook (once; later calls do nothing and succeed).
  Status run_setup();

  // Ends the run: drops the registered state. The state's managers hold the host as their event
  // sink, so until then the host and the state keep each other alive. Commands and tasks still
  // running keep the handles they took; a command dispatched afterwards finds no state. The
  // transport calls it once its window loop has ended.
  void shutdown() { state_.clear(); }

  // Handles one page call: host commands after the permission check, everything else through
  // the invoke handler; a name nobody handles is answered "Command {} not found". Exactly one
  // answer reaches the resolver, also when a handler throws.
  void dispatch(std::string name, nlohmann::json args, CallOrigin origin, Resolver resolver);

  // Opens an address with the system's default handler for the core (for example a media page
  // in the browser), waiting for the launcher. Addresses with control characters or outside
  // mailto:, tel:, http and https are refused; no shell is involved. Fails with the refusal or
  // the handler's error text.
  Status open_url(std::string_view url);

  // The window's drag-and-drop, sent to the page as kDragDropEvent. Any thread.
  void drag_drop(const DragDrop& event);

  const std::string& app_name() const { return app_name_; }
  const std::string& app_version() const { return app_version_; }
  const std::string& app_identifier() const { return app_identifier_; }
  Backend& backend() { return *backend_; }

 private:
  Host(HostOptions options, const AppConfig& config, std::shared_ptr<Backend> backend);
  void run_host_command(Invocation& call);

  HostOptions options_;
  std::shared_ptr<Backend> backend_;
  StateRegistry state_;
  std::string app_name_;
  std::string app_version_;
  std::string app_identifier_;
  std::atomic<bool> setup_done_{false};
  std::atomic<long long> next_listener_id_{1};

  friend struct HostCommands;
};

}  // namespace quillfern::host
