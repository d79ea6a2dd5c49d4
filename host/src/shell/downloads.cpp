#include "shell/downloads.hpp"

#include <memory>
#include <optional>
#include <string>

#include "shell/app.hpp"

namespace drevanto::shell {
namespace {

// What one download knows once its destination is chosen. Main thread.
struct Chosen {
  App* app;
  std::string path;
  bool failed = false;
};

void on_failed(WebKitDownload*, GError* error, gpointer data) {
  static_cast<Chosen*>(data)->failed = true;
  if (!g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) {
    g_warning("download to %s failed: %s", static_cast<Chosen*>(data)->path.c_str(), error->message);
  }
}

// Emitted after "failed" too.
void on_finished(WebKitDownload*, gpointer data) {
  const auto& chosen = *static_cast<Chosen*>(data);
  const auto& saved = chosen.app->download_dialogs().saved;
  if (chosen.failed || !saved) return;
  saved(chosen.path);
}

void set_destination(App& app, WebKitDownload* download, const std::optional<std::string>& path) {
  if (!path || path->empty()) {
    webkit_download_cancel(download);  // the user said no: nothing more to say
    return;
  }
  auto* chosen = new Chosen{&app, *path};
  g_object_set_data_full(G_OBJECT(download), "drevanto-chosen", chosen,
                         [](gpointer data) { delete static_cast<Chosen*>(data); });
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), chosen);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), chosen);
  // The save dialog has asked about replacing an existing file.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, path->c_str());
}

// Answered later: the download waits until its destination is set or it is cancelled.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested_name, gpointer data) {
  App& app = *static_cast<App*>(data);
  const auto& choose = app.download_dialogs().choose;
  if (!choose) {
    webkit_download_cancel(download);
    return TRUE;
  }
  // The download waits for the answer; a dialog that fails answers no, so it never hangs.
  Completion<std::optional<std::string>> done(
      [&app, held = ref_object(download)](std::optional<std::string> path) { set_destination(app, held.get(), path); });
  try {
    choose(suggested_name ? suggested_name : "", std::move(done));
  } catch (const std::exception& error) {
    g_warning("download dialog failed: %s", error.what());
  }
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), data);
}

}  // namespace

void route_downloads(App& app, WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), &app);
}

}  // namespace drevanto::shell
