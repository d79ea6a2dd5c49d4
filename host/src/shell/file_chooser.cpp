/*
 * Answers the web view's file choosers with the app's own picker for the view's window, holding a
 * reference to each request until its completion answers it.
 */
#include "shell/file_chooser.hpp"

#include "shell/app.hpp"

namespace drevanto::shell {

namespace {

// Empty MIME type strings are skipped, so a filter listing only empty entries gives no types.
FilePickRequest pick_request(WebKitFileChooserRequest* request) {
  FilePickRequest pick;
  pick.multiple = webkit_file_chooser_request_get_select_multiple(request);
  if (const gchar* const* types = webkit_file_chooser_request_get_mime_types(request)) {
    for (const gchar* const* type = types; *type; ++type) {
      if (**type) pick.mime_types.emplace_back(*type);
    }
  }
  return pick;
}

gboolean on_run_file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer data) {
  auto& app = *static_cast<App*>(data);
  const Window* window = app.window_of(view);
  // Returning FALSE for a view with no window lets the engine run its own chooser.
  if (!window) return FALSE;
  const FilePickRequest pick = pick_request(request);
  // Answered once, however late; a chooser dropped unanswered cancels.
  app.pick_files(window->label, pick,
                 Completion<std::vector<std::string>>(
                     [held = ref_object(request), multiple = pick.multiple](std::vector<std::string> paths) {
                       if (paths.empty()) return webkit_file_chooser_request_cancel(held.get());
                       // A single-select chooser gets only the first path, e.g. three picked
                       // become one.
                       if (!multiple) paths.resize(1);
                       std::vector<const gchar*> names;
                       for (const auto& path : paths) names.push_back(path.c_str());
                       // The engine's file list ends at a null entry.
                       names.push_back(nullptr);
                       webkit_file_chooser_request_select_files(held.get(), names.data());
                     }));
  // TRUE claims the request, so the engine shows no chooser of its own.
  return TRUE;
}

}  // namespace

void answer_file_choosers(App& app, WebKitWebView* view) {
  g_signal_connect(view, "run-file-chooser", G_CALLBACK(on_run_file_chooser), &app);
}

}  // namespace drevanto::shell
