// File drops on the window, taken at the GTK level before the web view sees them and sent to the
// page as the host's drag-drop event with the files' real paths. Other drags (text, links inside
// the page) stay with the web view.
#pragma once

#include <gtk/gtk.h>

#include <memory>

namespace quillfern::host {
class Host;
}

namespace quillfern::host::gtk {

// Main thread. The host must outlive the widget.
void take_file_drops(GtkWidget* widget, Host* host);

}  // namespace quillfern::host::gtk
