/* Watches a display for windows being shown: prints "ready" once it listens, then one line
 * "mapped <window id>" for every window mapped on the root, and exits 0 when the root's
 * property _QUILLFERN_WATCH_END changes. The server delivers events in order, so every window
 * mapped before that change has been printed by then; a test sets the property
 * (x11_watch_maps --end) after the program it watches has exited.
 *   x11_watch_maps          watch
 *   x11_watch_maps --end    end a running watch
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "x11_watch_maps: cannot open the display\n");
    return 2;
  }
  Window root = DefaultRootWindow(d);
  Atom end = XInternAtom(d, "_QUILLFERN_WATCH_END", False);
  if (argc > 1 && strcmp(argv[1], "--end") == 0) {
    unsigned char one = 1;
    XChangeProperty(d, root, end, XA_CARDINAL, 8, PropModeReplace, &one, 1);
    XCloseDisplay(d);
    return 0;
  }
  XSelectInput(d, root, SubstructureNotifyMask | PropertyChangeMask);
  XSync(d, False); /* listening from here on */
  printf("ready\n");
  fflush(stdout);
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == MapNotify) {
      printf("mapped 0x%lx\n", (unsigned long)e.xmap.window);
      fflush(stdout);
    } else if (e.type == PropertyNotify && e.xproperty.atom == end) {
      break;
    }
  }
  XCloseDisplay(d);
  return 0;
}
