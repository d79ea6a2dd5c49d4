#include "shell/drag_drop_handler.hpp"

#include <memory>

#include "shell/app.hpp"
#include "shell/drag_drop.hpp"

namespace drevanto::shell {
namespace {

struct DropState {
  App* app = nullptr;
  bool entered = false;  // files seen in this drag
  std::vector<std::string> paths;
  guint pending_leave = 0;  // GTK sends leave before drop; a drop cancels it
};

void reset(DropState& state) {
  if (state.pending_leave) g_source_remove(state.pending_leave);
  state.pending_leave = 0;
  state.entered = false;
  state.paths.clear();
}

// The web view asks for the drag's data itself while the drag moves over it.
void on_data_received(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* data, guint, guint,
                      gpointer user_data) {
  auto& state = *static_cast<DropState*>(user_data);
  if (state.entered || !data) return;
  g_auto(GStrv) uris = gtk_selection_data_get_uris(data);
  if (!uris) return;
  g_autofree gchar* joined = g_strjoinv("\r\n", uris);
  auto paths = paths_from_uri_list(joined);
  if (paths.empty()) return;  // not files: the web view handles it alone
  state.entered = true;
  state.paths = paths;
  state.app->report_drag_drop({DragDropEvent::Kind::Enter, std::move(paths), double(x), double(y)});
}

gboolean on_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer user_data) {
  auto& state = *static_cast<DropState*>(user_data);
  if (state.entered) state.app->report_drag_drop({DragDropEvent::Kind::Over, {}, double(x), double(y)});
  return FALSE;  // the web view still sees the drag pass
}

void on_leave(GtkWidget*, GdkDragContext*, guint, gpointer user_data) {
  auto& state = *static_cast<DropState*>(user_data);
  if (!state.entered || state.pending_leave) return;
  state.pending_leave = g_idle_add(
      [](gpointer data) -> gboolean {
        auto& state = *static_cast<DropState*>(data);
        state.pending_leave = 0;
        reset(state);
        state.app->report_drag_drop({DragDropEvent::Kind::Leave, {}, 0, 0});
        return G_SOURCE_REMOVE;
      },
      &state);
}

gboolean on_drop(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer user_data) {
  auto& state = *static_cast<DropState*>(user_data);
  if (!state.entered) return FALSE;
  auto paths = std::move(state.paths);
  reset(state);
  gtk_drag_finish(context, TRUE, FALSE, time);
  state.app->report_drag_drop({DragDropEvent::Kind::Drop, std::move(paths), double(x), double(y)});
  return TRUE;  // handled: the web view's own drop never runs
}

}  // namespace

void take_file_drops(App& app, WebKitWebView* view) {
  auto owned = std::make_unique<DropState>();
  owned->app = &app;
  DropState* state = owned.get();
  // Connected before the web view's class handlers run (the signals run last).
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data_received), state);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), state);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), state);
  // The last connection owns the state and frees it with the web view.
  g_signal_connect_data(
      view, "drag-drop", G_CALLBACK(on_drop), owned.release(),
      +[](gpointer data, GClosure*) {
        auto* state = static_cast<DropState*>(data);
        reset(*state);
        delete state;
      },
      G_CONNECT_DEFAULT);
}

}  // namespace drevanto::shell
