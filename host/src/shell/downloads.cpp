#include "shell/downloads.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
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
  std::optional<std::string> failure;  // why it failed; none when it worked or was cancelled
};

// The bytes the whole download needs: its announced length, or what arrived if more.
guint64 expected_size(WebKitDownload* download) {
  WebKitURIResponse* response = webkit_download_get_response(download);
  const guint64 announced = response ? webkit_uri_response_get_content_length(response) : 0;
  return std::max(announced, webkit_download_get_received_data_length(download));
}

// WebKit reports a write to the destination that failed (no such folder, no space) only as
// a cancelled load, so the folder is asked why; its own text is kept for anything else.
std::string failure_reason(const std::string& path, guint64 size, const char* engine_message) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  if (access(folder.c_str(), W_OK) != 0) return g_strerror(errno);
  struct statvfs disk {};
  if (statvfs(folder.c_str(), &disk) == 0 && static_cast<guint64>(disk.f_bavail) * disk.f_frsize < size) {
    return g_strerror(ENOSPC);
  }
  return engine_message;
}

void on_failed(WebKitDownload* download, GError* error, gpointer data) {
  auto& chosen = *static_cast<Chosen*>(data);
  if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) return;
  g_warning("download to %s failed: %s", chosen.path.c_str(), error->message);
  chosen.failure = failure_reason(chosen.path, expected_size(download), error->message);
}

// Emitted after "failed" too. A finished download says nothing: the user chose its place.
void on_finished(WebKitDownload*, gpointer data) {
  const auto& chosen = *static_cast<Chosen*>(data);
  const auto& failed = chosen.app->download_dialogs().failed;
  if (!chosen.failure || !failed) return;
  failed(chosen.path, *chosen.failure);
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
