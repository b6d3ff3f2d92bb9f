/* Finds things on an X11 window by their colour and clicks on it the way a user does (XTest), so a
 * desktop test can drive the real window without any help from the program inside it.
 *   x11_pointer spots <window id> <x> <y> <w> <h> <rrggbb>[,<rrggbb>...] <gap>
 *       Reads the window's pixels in the given rectangle (window coordinates) and prints one line
 *       "x y w h count" for each group of pixels of one of the colours, groups being separated by
 *       at least <gap> rows without such a pixel, top to bottom. Exits 1 when there is none.
 *       A colour written "rrggbb~N" also takes pixels whose every channel is within N of it
 *       (a thin icon's strokes are anti-aliased, so a renderer may put down no pixel of
 *       exactly the colour).
 *   x11_pointer rows <window id> <x> <y> <w> <h> <rrggbb>[,...] <at least>
 *       Prints the window y of each row of the rectangle holding at least that many such pixels.
 *   x11_pointer move <window id> <x> <y>
 *       Moves the pointer to that point of the window.
 *   x11_pointer click <window id> <x> <y>
 *       Moves the pointer to that point of the window and clicks the first button.
 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MAX_COLOURS 8

static unsigned long colours[MAX_COLOURS];
/* How far each channel of a pixel may be from the colour's ("rrggbb~N"; exact without it). */
static int nears[MAX_COLOURS];
static int colour_count;

static int parse_colours(const char* text) {
  char* copy = strdup(text);
  for (char* part = strtok(copy, ","); part; part = strtok(NULL, ",")) {
    char* near = strchr(part, '~');
    if (near) *near++ = '\0';
    if (colour_count == MAX_COLOURS || strlen(part) != 6) return 0;
    nears[colour_count] = near ? atoi(near) : 0;
    colours[colour_count++] = strtoul(part, NULL, 16);
  }
  free(copy);
  return colour_count > 0;
}

static int matches(XImage* image, int x, int y) {
  unsigned long p = XGetPixel(image, x, y);
  unsigned long rgb = ((p & image->red_mask) >> 16 & 0xff) << 16 | ((p & image->green_mask) >> 8 & 0xff) << 8 |
                      (p & image->blue_mask & 0xff);
  for (int i = 0; i < colour_count; i++) {
    int near = 1;
    for (int shift = 0; shift <= 16; shift += 8) {
      int diff = (int)(colours[i] >> shift & 0xff) - (int)(rgb >> shift & 0xff);
      if (diff > nears[i] || diff < -nears[i]) near = 0;
    }
    if (near) return 1;
  }
  return 0;
}

static XImage* grab(Display* d, Window w, int x, int y, int width, int height) {
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(d, w, &attrs)) return NULL;
  if (x < 0) x = 0;
  if (y < 0) y = 0;
  if (x + width > attrs.width) width = attrs.width - x;
  if (y + height > attrs.height) height = attrs.height - y;
  if (width <= 0 || height <= 0) return NULL;
  return XGetImage(d, w, x, y, (unsigned)width, (unsigned)height, AllPlanes, ZPixmap);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: x11_pointer spots|rows|move|click <window id> ...\n");
    return 2;
  }
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "x11_pointer: cannot open the display\n");
    return 2;
  }
  Window w = (Window)strtoul(argv[2], NULL, 0);

  int move = strcmp(argv[1], "move") == 0;
  if ((move || strcmp(argv[1], "click") == 0) && argc == 5) {
    int x = atoi(argv[3]), y = atoi(argv[4]), rx, ry;
    Window child;
    if (!XTranslateCoordinates(d, w, DefaultRootWindow(d), x, y, &rx, &ry, &child)) return 1;
    XTestFakeMotionEvent(d, -1, rx, ry, 0);
    if (!move) {
      XTestFakeButtonEvent(d, 1, True, 0);
      XTestFakeButtonEvent(d, 1, False, 0);
    }
    XSync(d, False);
    XCloseDisplay(d);
    return 0;
  }

  int spots = strcmp(argv[1], "spots") == 0, rows = strcmp(argv[1], "rows") == 0;
  if ((!spots && !rows) || argc != 9 || !parse_colours(argv[7])) {
    fprintf(stderr, "x11_pointer: bad arguments\n");
    return 2;
  }
  int x0 = atoi(argv[3]), y0 = atoi(argv[4]), limit = atoi(argv[8]);
  XImage* image = grab(d, w, x0, y0, atoi(argv[5]), atoi(argv[6]));
  if (!image) {
    fprintf(stderr, "x11_pointer: cannot read the window's pixels\n");
    return 2;
  }
  int found = 0;
  int open = 0, gx0 = 0, gx1 = 0, gy0 = 0, gy1 = 0, count = 0, last_row = -1000000;
  for (int y = 0; y < image->height; y++) {
    int in_row = 0, rx0 = image->width, rx1 = -1;
    for (int x = 0; x < image->width; x++) {
      if (!matches(image, x, y)) continue;
      in_row++;
      if (x < rx0) rx0 = x;
      rx1 = x;
    }
    if (rows) {
      if (in_row >= limit) {
        printf("%d\n", y0 + y);
        found = 1;
      }
      continue;
    }
    if (!in_row) continue;
    if (open && y - last_row > limit) {
      printf("%d %d %d %d %d\n", x0 + gx0, y0 + gy0, gx1 - gx0 + 1, gy1 - gy0 + 1, count);
      open = 0;
    }
    if (!open) {
      open = 1;
      gx0 = rx0, gx1 = rx1, gy0 = y, count = 0;
    }
    if (rx0 < gx0) gx0 = rx0;
    if (rx1 > gx1) gx1 = rx1;
    gy1 = y;
    count += in_row;
    last_row = y;
    found = 1;
  }
  if (open) printf("%d %d %d %d %d\n", x0 + gx0, y0 + gy0, gx1 - gx0 + 1, gy1 - gy0 + 1, count);
  XDestroyImage(image);
  XCloseDisplay(d);
  return found ? 0 : 1;
}
