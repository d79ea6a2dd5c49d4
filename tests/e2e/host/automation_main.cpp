// A test-only drevanto: the product's run, with automation allowed on its web
// context so that WebKitWebDriver drives the window "main", and its dialogs
// answered from the folder named by DREVANTO_E2E_DIALOGS (file_presenter.hpp).
// Each of the web view's downloads that ends, after the host has done all it
// does for it (a failure's box included), adds a line to downloads.log there:
// {"download":"finished"}, for tests to wait on. Everything else the page meets
// (asset table, bridge, permissions, plug-ins) is the product's.
//
// In a view driven by WebDriver the engine answers the page's file choosers
// itself, so they never reach the host. A test picks a file for the host road
// in two steps instead: window.webkit.messageHandlers.hostPick.postMessage(
// {multiple, mimeTypes}) runs the host's pick as its chooser would (the open
// dialog answered from the dialogs folder, the chosen files kept as the
// window's picks) and replies with the chosen paths, which the test then puts
// into the input through WebDriver.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "config/app_config.hpp"
#include "file_presenter.hpp"
#include "lib/drevanto.hpp"

namespace {

// The window "main"'s web view, once the loop has created it.
WebKitWebView* main_view = nullptr;
drevanto::shell::App* the_app = nullptr;

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer) { return main_view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(drevanto::config::product_name).c_str());
  const auto version = drevanto::shell::parse_semver(drevanto::config::version);
  webkit_application_info_set_version(info, version.major, version.minor, version.patch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), nullptr);
}

// WebDriver closes the window through the web view, as the user would with the frame's button.
void on_close(WebKitWebView* view, gpointer) { gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(view))); }

gboolean on_host_pick(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  g_autofree gchar* text = jsc_value_to_json(value, 0);
  const auto asked = nlohmann::json::parse(text ? text : "null", nullptr, false);
  drevanto::shell::FilePickRequest request;
  if (asked.is_object()) {
    request.multiple = asked.value("multiple", false);
    for (const auto& type : asked.value("mimeTypes", nlohmann::json::array())) {
      if (type.is_string()) request.mime_types.push_back(type.get<std::string>());
    }
  }
  auto* context = static_cast<JSCContext*>(g_object_ref(jsc_value_get_context(value)));
  webkit_script_message_reply_ref(reply);
  the_app->pick_files(
      "main", request,
      drevanto::shell::Completion<std::vector<std::string>>([reply, context](std::vector<std::string> paths) {
        const std::string chosen = nlohmann::json(paths).dump();
        JSCValue* answer = jsc_value_new_from_json(context, chosen.c_str());
        webkit_script_message_reply_return_value(reply, answer);
        g_object_unref(answer);
        g_object_unref(context);
        webkit_script_message_reply_unref(reply);
      }));
  return TRUE;
}

std::string downloads_log;

// Connected after the host's own handlers, so whatever they show comes first.
void on_download_finished(WebKitDownload*, gpointer) {
  std::ofstream(downloads_log, std::ios::app) << nlohmann::json({{"download", "finished"}}).dump() << '\n';
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect_after(download, "finished", G_CALLBACK(on_download_finished), nullptr);
}

// Tests wait for this process to end (it flushes the page's storage) before they restart it.
void write_pid_file() {
  const char* path = std::getenv("DREVANTO_E2E_PID_FILE");
  if (!path) return;
  if (FILE* file = std::fopen(path, "w")) {
    std::fprintf(file, "%ld\n", static_cast<long>(getpid()));
    std::fclose(file);
  }
}

}  // namespace

int main() {
  const char* dialogs = std::getenv("DREVANTO_E2E_DIALOGS");
  if (!dialogs) {
    std::fputs("drevanto-automation: set DREVANTO_E2E_DIALOGS to the folder that answers its dialogs\n", stderr);
    return 2;
  }
  write_pid_file();
  downloads_log = std::string(dialogs) + "/downloads.log";
  drevanto::RunOverrides overrides;
  overrides.dialogs = std::make_shared<drevanto::e2e::FilePresenter>(dialogs);
  overrides.hooks.controlled_by_automation = true;
  overrides.hooks.web_context_created = [](WebKitWebContext* context) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
  };
  overrides.hooks.web_view_created = [](drevanto::shell::App& app, WebKitWebView* view) {
    if (app.window("main") && app.window("main")->web_view == view) main_view = view;
    the_app = &app;
    g_signal_connect(view, "close", G_CALLBACK(on_close), nullptr);
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    g_signal_connect(content, "script-message-with-reply-received::hostPick", G_CALLBACK(on_host_pick), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "hostPick", nullptr);
  };
  drevanto::run_with(std::move(overrides));
}
