// The spine of the program: the shared application state, the setup step, the command
// dispatcher and run(), which the window (src/main.cpp) and the browser host both call into.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "base/task.h"
#include "host/invocation.h"
#include "queue/persistence.h"
#include "settings.h"

namespace quillfern {

namespace host {
class Host;
struct AppConfig;
struct HostOptions;
}

class QueueManager;     // pipeline/manager.h
class DownloadManager;  // download/manager.h

// The one shared state of a run, registered once by setup and handed to every command. Each
// handle lives for the whole run; background tasks keep clones of the handles they need.
// Lock order when a task holds more than one: settings before the store.
struct AppState {
  std::shared_ptr<Locked<Database>> db;
  std::shared_ptr<Locked<QueueManager>> queue_manager;
  std::shared_ptr<Locked<DownloadManager>> download_manager;
  std::shared_ptr<Locked<AppSettings>> settings;
};

// The setup hook: opens the store, loads the settings, builds both managers, registers
// AppState and starts the crash recovery.
Status setup(const std::shared_ptr<host::Host>& app);

// The command dispatcher installed in the host: true when the name is one of the program's
// commands (the call is then answered through its resolver, now or later).
bool invoke_handler(host::Invocation& call);

// What both transports install in their host: invoke_handler and setup.
host::HostOptions host_options();

// The window loop of a transport: builds the host from the options and the configuration, runs
// setup before the window is shown, and returns the process's exit code when the window closes.
using WindowLoop = std::function<int(host::HostOptions, const host::AppConfig&)>;

// Shows a start-up failure to the user (the text has gone to standard error already).
using StartupErrorReport = std::function<void(const std::string& text)>;

// Takes the lock of the agent's data folder for the rest of the process: it is never let go by
// the program, only by the kernel when the process ends, so no second agent can open the store
// while this one still runs any thread. Fails only when another agent holds it (the text says
// so); a folder that cannot be locked at all is logged and the start goes on.
Status claim_data_folder();

// The program: logging from the environment, the data folder's lock (a second agent on the same
// folder writes its error to standard error, reports it and ends with exit code 1, before it has
// touched the folder), the application configuration built on its own thread, then the window
// loop. Returns the process's exit code.
int run(const WindowLoop& window_loop, const StartupErrorReport& report_startup_error = {});

}  // namespace quillfern
