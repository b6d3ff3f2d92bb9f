// The desktop window: a GtkWindow with a WebKitWebView showing the embedded web interface.
#pragma once

#include <string>

#include "host/app_config.h"
#include "host/host.h"

namespace quillfern::host::gtk {

// Starts loading the page in its web view, runs the setup hook meanwhile, then creates the window
// of the configuration around the view and runs the GTK main loop on the calling thread until the
// window closes. No page request or call is handled before the setup hook has returned. Returns
// the process exit code: 0 when the window closed, 1 when there is no display or the setup step
// failed (its error text goes to standard error; no window was shown).
int run_window(HostOptions options, const AppConfig& config);

// A start-up failure as a modal error dialog, shown before any window exists; returns when the
// user has closed it. Without a display nothing is shown (the text is on standard error).
void show_startup_error(const std::string& text);

}  // namespace quillfern::host::gtk
