// A test-only drag source: a window at the right of the screen whose content
// can be dragged as a file (a "text/uri-list" naming the path it is given).
// It prints "drag-begin" when a drag of it starts and "accepted" once the
// window under the pointer has said it takes the drop, so that the test lets
// go of the button only then.
// Usage: drag_source PATH
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

std::string uri;

void give_uri(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  gchar* uris[] = {uri.data(), nullptr};
  gtk_selection_data_set_uris(data, uris);
}

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

// The drag being made, between drag-begin and drag-end (held by GTK meanwhile).
GdkDragContext* dragging = nullptr;

gboolean watch_acceptance(gpointer) {
  if (!dragging) return G_SOURCE_REMOVE;
  if (gdk_drag_context_get_selected_action(dragging) == 0) return G_SOURCE_CONTINUE;
  say("accepted");
  return G_SOURCE_REMOVE;
}

void on_drag_begin(GtkWidget*, GdkDragContext* context, gpointer) {
  dragging = context;
  say("drag-begin");
  g_timeout_add(20, watch_acceptance, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || !gtk_init_check(nullptr, nullptr)) return 2;
  g_autofree gchar* file_uri = g_filename_to_uri(argv[1], nullptr, nullptr);
  uri = file_uri ? file_uri : "";

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
  gtk_window_move(GTK_WINDOW(window), 1000, 100);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("drag me"));
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
  gtk_drag_source_add_uri_targets(box);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(give_uri), nullptr);
  g_signal_connect(box, "drag-begin", G_CALLBACK(on_drag_begin), nullptr);
  g_signal_connect(box, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) { dragging = nullptr; }),
                   nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
}
