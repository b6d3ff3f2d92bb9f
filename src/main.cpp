// quillfern-agent: the desktop program. Opens the window with the embedded web interface.
#include <cstdio>

#include "base/log.h"
#include "base/result.h"
#include "host/app_config.h"
#include "host/gtk/gtk_window.h"
#include "host/host.h"

int main() {
  using namespace quillfern;
  log::init_from_env();
  Result<host::AppConfig> config = host::build_app_config_on_own_thread();
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().c_str());
    return host::kConfigFailureExitCode;
  }

  host::HostOptions options;
  // The core's command dispatcher and setup step plug in here (src/lib's invoke_handler and
  // setup). Until they exist every page call is answered "Command {} not found".
  options.invoke = host::no_commands;
  options.setup = [](const std::shared_ptr<host::Host>&) { return Status{}; };
  return host::gtk::run_window(std::move(options), *config);
}
