/*
 * Takes file drags on each web view through one DropState that the four drag signal handlers
 * share, tracking one drag context at a time. Motion on a new context asks for the URI list; its
 * arrival turns the list into local paths and announces the enter. A drop finishes at once with
 * those paths or waits for the data to arrive. A leave is deferred to an idle callback, which the
 * drop that may follow cancels. Steps reach the page as events through evaluated script, and
 * dropped paths go to the callback.
 */
#include "shell/file_drops.hpp"

#include <nlohmann/json.hpp>

#include <memory>

namespace drevanto::shell {
namespace {

using nlohmann::json;

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

// Drags that offer no URI list are left entirely to the web view.
bool carries_uri_list(GdkDragContext* context) {
  for (GList* item = gdk_drag_context_list_targets(context); item; item = item->next) {
    if (GDK_POINTER_TO_ATOM(item->data) == uri_list_atom()) return true;
  }
  return false;
}

// One web view's drag in progress.
struct DropState {
  DroppedPaths dropped;
  GdkDragContext* drag = nullptr;  // compared only, never dereferenced
  // Set once the list has arrived, so later deliveries for the same drag keep the first paths.
  bool data_known = false;
  // Over and leave events go out only after the enter, so the page never sees them alone.
  bool entered = false;
  // The drop came before the data; the data handler finishes it.
  bool drop_pending = false;
  std::vector<std::string> paths;
  int x = 0;
  int y = 0;
  // Idle source of a deferred leave, 0 when none; removed on destruction so its callback never
  // reaches a deleted state.
  guint leave_source = 0;

  ~DropState() {
    if (leave_source) g_source_remove(leave_source);
  }
  // Keeps the position, the callback and any scheduled leave.
  void reset() {
    drag = nullptr;
    data_known = entered = drop_pending = false;
    paths.clear();
  }
};

json position(const DropState& state) { return {{"x", state.x}, {"y", state.y}}; }

void announce(WebKitWebView* view, const char* event, const json& payload) {
  // The event name and payload are our own JSON, so they cannot break out of the call.
  const std::string script = "window.__drevantoInternals && window.__drevantoInternals.emit(" +
                             json(event).dump() + ", " +
                             payload.dump(-1, ' ', false, json::error_handler_t::replace) + ");";
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

// URIs that are not local files yield no name and are skipped, so a file URI and a web address
// give one path.
std::vector<std::string> local_paths(GtkSelectionData* data) {
  std::vector<std::string> paths;
  g_auto(GStrv) uris = gtk_selection_data_get_uris(data);
  for (gchar** uri = uris; uri && *uri; ++uri) {
    g_autofree gchar* path = g_filename_from_uri(*uri, nullptr, nullptr);
    if (path) paths.emplace_back(path);
  }
  return paths;
}

void complete_drop(WebKitWebView* view, DropState& state, GdkDragContext* context, guint time) {
  // Reports success without asking the source to delete its data.
  gtk_drag_finish(context, TRUE, FALSE, time);
  announce(view, drag_drop_event, {{"paths", state.paths}, {"position", position(state)}});
  if (state.dropped) state.dropped(state.paths);
  // Clears the context, so any next motion starts a fresh drag.
  state.reset();
}

gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                   gpointer data) {
  auto& state = *static_cast<DropState*>(data);
  if (!carries_uri_list(context)) return FALSE;
  if (state.leave_source) {  // the pointer came back before the leave was announced
    g_source_remove(state.leave_source);
    state.leave_source = 0;
  }
  // Only the first motion of a drag requests the data; later motions just update the position.
  if (state.drag != context) {
    state.reset();
    state.drag = context;
    gtk_drag_get_data(widget, context, uri_list_atom(), time);
  }
  state.x = x;
  state.y = y;
  if (state.entered) announce(WEBKIT_WEB_VIEW(widget), drag_over_event, {{"position", position(state)}});
  return FALSE;  // the web view handles the motion too, so the page sees the drag
}

void on_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                      GtkSelectionData* selection, guint, guint time, gpointer data) {
  auto& state = *static_cast<DropState*>(data);
  // Deliveries for other drags or other targets are left to the remaining handlers.
  if (context != state.drag || gtk_selection_data_get_target(selection) != uri_list_atom()) return;
  if (!state.data_known) {
    state.data_known = true;
    state.paths = local_paths(selection);
  }
  if (!state.entered) {
    state.entered = true;
    announce(WEBKIT_WEB_VIEW(widget), drag_enter_event,
             {{"paths", state.paths}, {"position", position(state)}});
  }
  if (state.drop_pending) {
    complete_drop(WEBKIT_WEB_VIEW(widget), state, context, time);
    // Keeps the web view's own handler from receiving the data of a drop taken here.
    g_signal_stop_emission_by_name(widget, "drag-data-received");
  }
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                 gpointer data) {
  auto& state = *static_cast<DropState*>(data);
  if (!carries_uri_list(context) || context != state.drag) return FALSE;
  if (state.leave_source) {  // GTK reports a leave just before every drop
    g_source_remove(state.leave_source);
    state.leave_source = 0;
  }
  // A list without local paths, e.g. only web addresses, returns the drop to the web view.
  if (state.data_known && state.paths.empty()) {  // addresses, but no local files
    state.reset();
    return FALSE;
  }
  state.x = x;
  state.y = y;
  if (state.data_known) {
    complete_drop(WEBKIT_WEB_VIEW(widget), state, context, time);
  } else {
    // The data handler completes the drop with the time of this request.
    state.drop_pending = true;
    gtk_drag_get_data(widget, context, uri_list_atom(), time);
  }
  return TRUE;  // the web view's own drop handling never runs
}

void on_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
  auto& state = *static_cast<DropState*>(data);
  // No leave is scheduled while a drop awaits its data, twice for one drag, or for another drag's
  // context.
  if (context != state.drag || state.drop_pending || state.leave_source) return;
  // Wait a turn: if a drop follows, this was no leave.
  struct Pending {
    WebKitWebView* view;
    DropState* state;
  };
  // The destroy notify frees the Pending both when the callback runs and when the source is
  // removed.
  state.leave_source = g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer pending) -> gboolean {
        auto& [view, state] = *static_cast<Pending*>(pending);
        state->leave_source = 0;
        if (state->entered) announce(view, drag_leave_event, nullptr);
        state->reset();
        return G_SOURCE_REMOVE;
      },
      new Pending{WEBKIT_WEB_VIEW(widget), &state},
      [](gpointer pending) { delete static_cast<Pending*>(pending); });
}

}  // namespace

void take_file_drops(WebKitWebView* view, DroppedPaths dropped) {
  // The handlers get a raw pointer, valid while the view holds the state.
  auto* state = new DropState{};
  state->dropped = std::move(dropped);
  // The web view owns the state; it goes with the view's last signal handler.
  g_object_set_data_full(G_OBJECT(view), "drevanto-file-drops", state,
                         [](gpointer data) { delete static_cast<DropState*>(data); });
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), state);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data_received), state);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), state);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), state);
}

}  // namespace drevanto::shell
