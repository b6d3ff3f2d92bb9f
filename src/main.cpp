// quillfern-agent: the desktop program. Opens the window with the embedded web interface.
#include "host/gtk/gtk_window.h"
#include "lib.h"

int main() { return quillfern::run(quillfern::host::gtk::run_window, quillfern::host::gtk::show_startup_error); }
