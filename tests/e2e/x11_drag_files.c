/* Drags files onto an X11 window the way a file manager does: a small GTK window offers the
 * files as text/uri-list, and XTest moves the pointer with the button held from it to the middle
 * of the target window and lets go. Used by the desktop smoke test under Xvfb.
 *   x11_drag_files <target window id> <absolute path>...
 * Exits 0 when the target accepted the drop.
 */
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>

static Window target;
static gchar** uris;
static GtkWidget* source;
static int step;
static int accepted = -1;
static int from_x, from_y, to_x, to_y;
static GdkDragContext* drag;

static void on_data_get(GtkWidget* w, GdkDragContext* c, GtkSelectionData* data, guint info, guint time, gpointer u) {
  (void)w, (void)c, (void)info, (void)time, (void)u;
  gtk_selection_data_set_uris(data, uris);
}

static void on_drag_end(GtkWidget* w, GdkDragContext* context, gpointer u) {
  (void)w, (void)u;
  if (accepted < 0) accepted = gdk_drag_drop_succeeded(context) ? 1 : 0;
  gtk_main_quit();
}

static gboolean on_failed(GtkWidget* w, GdkDragContext* c, GtkDragResult result, gpointer u) {
  (void)w, (void)c, (void)u;
  fprintf(stderr, "x11_drag_files: the drag failed (%d)\n", (int)result);
  accepted = 0;
  return FALSE;
}

static void on_drag_begin(GtkWidget* w, GdkDragContext* context, gpointer u) {
  (void)w, (void)u;
  drag = context;
}

/* The target answered the drag's position with the action it takes: letting go now drops. */
static int target_accepts(void) { return drag && gdk_drag_context_get_selected_action(drag) != 0; }

/* One pointer action every 40 ms: press on the source, move past the drag threshold, travel to
 * the target in steps, hover until the target has said it takes the files (however long a loaded
 * machine makes that), release. */
static gboolean next_step(gpointer u) {
  (void)u;
  Display* d = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  const int travel = 12;
  if (step == 0) {
    XTestFakeMotionEvent(d, -1, from_x, from_y, 0);
  } else if (step == 1) {
    XTestFakeButtonEvent(d, 1, True, 0);
  } else if (step < 2 + travel) {
    int i = step - 1;
    XTestFakeMotionEvent(d, -1, from_x + (to_x - from_x) * i / travel, from_y + (to_y - from_y) * i / travel, 0);
  } else if (step < 2 + travel + 2 || !target_accepts()) {
    XTestFakeMotionEvent(d, -1, to_x + (step % 2), to_y, 0);
  } else {
    XTestFakeButtonEvent(d, 1, False, 0);
    XFlush(d);
    return G_SOURCE_REMOVE;
  }
  XFlush(d);
  step++;
  return G_SOURCE_CONTINUE;
}

static gboolean give_up(gpointer u) {
  (void)u;
  fprintf(stderr, "x11_drag_files: no answer from the target\n");
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

static gboolean start(GtkWidget* w, GdkEvent* e, gpointer u) {
  (void)w, (void)e, (void)u;
  Display* d = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  XWindowAttributes attrs;
  Window child;
  if (!XGetWindowAttributes(d, target, &attrs)) {
    fprintf(stderr, "x11_drag_files: no such window\n");
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  XTranslateCoordinates(d, target, DefaultRootWindow(d), attrs.width / 2, attrs.height / 2, &to_x, &to_y, &child);
  gint sx, sy;
  gtk_window_get_position(GTK_WINDOW(source), &sx, &sy);
  from_x = sx + 30;
  from_y = sy + 30;
  g_timeout_add(40, next_step, NULL);
  return FALSE;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: x11_drag_files <target window id> <absolute path>...\n");
    return 2;
  }
  gtk_init(NULL, NULL);
  target = (Window)strtoul(argv[1], NULL, 0);
  uris = g_new0(gchar*, argc - 1);
  for (int i = 2; i < argc; i++) uris[i - 2] = g_filename_to_uri(argv[i], NULL, NULL);

  source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(source), 60, 60);
  gtk_window_move(GTK_WINDOW(source), 0, 0);
  GtkTargetEntry entry = {"text/uri-list", 0, 0};
  gtk_drag_source_set(source, GDK_BUTTON1_MASK, &entry, 1, GDK_ACTION_COPY);
  g_signal_connect(source, "drag-data-get", G_CALLBACK(on_data_get), NULL);
  g_signal_connect(source, "drag-end", G_CALLBACK(on_drag_end), NULL);
  g_signal_connect(source, "drag-failed", G_CALLBACK(on_failed), NULL);
  g_signal_connect(source, "drag-begin", G_CALLBACK(on_drag_begin), NULL);
  /* The pointer starts once the source is on the screen: the press must land on it. */
  g_signal_connect(source, "map-event", G_CALLBACK(start), NULL);
  gtk_widget_show_all(source);
  g_timeout_add(60000, give_up, NULL);
  gtk_main();
  g_strfreev(uris);
  return accepted == 1 ? 0 : 1;
}
