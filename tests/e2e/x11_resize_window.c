/* Resizes an X11 window, as a user dragging its corner would. Used by the desktop shell test,
 * which runs under Xvfb without a window manager.
 *   x11_resize_window <window id> <width> <height>
 */
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: x11_resize_window <window id> <width> <height>\n");
    return 2;
  }
  Display* display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "x11_resize_window: cannot open the display\n");
    return 1;
  }
  Window window = (Window)strtoul(argv[1], NULL, 0);
  XResizeWindow(display, window, (unsigned)atoi(argv[2]), (unsigned)atoi(argv[3]));
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}
