/*
 * Turns the drag signals of one widget into Enter, Over, Leave and Drop events for the host.
 * Motion opens the drag and repeats Over; a leave is only marked, then confirmed from an idle
 * callback, so a drop right after it can cancel it. The drop asks for the URI list, and the paths
 * come with the data signal. One DropState carries the drag between the handlers, and a handler
 * that takes a signal stops its emission, keeping the widget's own handling out.
 */
#include "host/gtk/gtk_drop.h"

#include <string>
#include <vector>

#include "host/host.h"

namespace quillfern::host::gtk {
namespace {

struct DropState {
  Host* host = nullptr;
  bool inside = false;         // a file drag is over the widget
  bool leave_pending = false;  // GTK sends drag-leave just before drag-drop: wait and see
  bool awaiting_data = false;  // the files of our drop were asked for
};

// Interning gives one atom per string, so targets can be compared by pointer.
GdkAtom uri_list() { return gdk_atom_intern_static_string("text/uri-list"); }

// A drag of files from another program; drags that start inside the page stay with the web view.
bool carries_files(GdkDragContext* context) {
  // GTK knows the source widget only when the drag began in this process.
  if (gtk_drag_get_source_widget(context)) return false;
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list()) return true;
  }
  return false;
}

gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto* s = static_cast<DropState*>(data);
  if (!carries_files(context)) return FALSE;
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  // Motion after a leave means the drag is still here; the queued emit_leave then finds nothing to
  // do.
  s->leave_pending = false;
  if (!s->inside) {
    s->inside = true;
    s->host->drag_drop({DragDrop::Type::Enter, {}});
  }
  s->host->drag_drop({DragDrop::Type::Over, {}});
  g_signal_stop_emission_by_name(widget, "drag-motion");
  return TRUE;
}

gboolean emit_leave(gpointer data) {
  auto* s = static_cast<DropState*>(data);
  if (s->leave_pending) {
    s->leave_pending = false;
    s->inside = false;
    s->host->drag_drop({DragDrop::Type::Leave, {}});
  }
  return G_SOURCE_REMOVE;
}

void on_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
  auto* s = static_cast<DropState*>(data);
  if (!s->inside) return;
  s->leave_pending = true;
  g_idle_add(emit_leave, s);
  g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto* s = static_cast<DropState*>(data);
  if (!carries_files(context)) return FALSE;
  s->leave_pending = false;
  s->awaiting_data = true;
  gtk_drag_get_data(widget, context, uri_list(), time);
  g_signal_stop_emission_by_name(widget, "drag-drop");
  return TRUE;
}

void on_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint, guint time,
             gpointer data) {
  auto* s = static_cast<DropState*>(data);
  // Without the flag, a URI list requested by the web view itself would be taken for our drop.
  if (!s->awaiting_data || gtk_selection_data_get_target(selection) != uri_list()) return;
  s->awaiting_data = false;
  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(selection)) {
    for (gchar** u = uris; *u; ++u) {
      if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {  // local files only
        paths.emplace_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  // With no local file the drag is reported as failed, yet Drop still goes out with an empty list,
  // so the page sees the drag end. FALSE tells the source not to delete its data.
  gtk_drag_finish(context, !paths.empty(), FALSE, time);
  s->inside = false;
  s->host->drag_drop({DragDrop::Type::Drop, std::move(paths)});
  g_signal_stop_emission_by_name(widget, "drag-data-received");
}

}  // namespace

void take_file_drops(GtkWidget* widget, Host* host) {
  auto* state = new DropState{host};
  // The widget owns the state and frees it when finalized.
  g_object_set_data_full(G_OBJECT(widget), "quillfern-drop-state", state,
                         [](gpointer p) { delete static_cast<DropState*>(p); });
  g_signal_connect(widget, "drag-motion", G_CALLBACK(on_motion), state);
  g_signal_connect(widget, "drag-leave", G_CALLBACK(on_leave), state);
  g_signal_connect(widget, "drag-drop", G_CALLBACK(on_drop), state);
  g_signal_connect(widget, "drag-data-received", G_CALLBACK(on_data), state);
}

}  // namespace quillfern::host::gtk
