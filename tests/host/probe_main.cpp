// A test-only host: the real application, which once the page has loaded runs
// an async script in it, prints {"result": <the script's result>,
// "windowTitle": <the window's title>} on stdout and closes the window. Usage:
//   drevanto_probe SCRIPT          run SCRIPT (an async function body) in the page
//   drevanto_probe --fail-context  make the context builder fail
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/drevanto.hpp"

namespace {

std::string script;

void print_result_and_close(GObject* source, GAsyncResult* result, gpointer) {
  auto* view = WEBKIT_WEB_VIEW(source);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(view, result, &error);
  nlohmann::json report;
  if (value) {
    g_autofree gchar* json = jsc_value_to_json(value, 0);
    report["result"] = json ? nlohmann::json::parse(json) : nullptr;
    g_object_unref(value);
  } else {
    report["error"] = error ? error->message : "unknown";
    g_clear_error(&error);
  }
  GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
  report["windowTitle"] = gtk_window_get_title(GTK_WINDOW(window));
  std::printf("%s\n", report.dump().c_str());
  std::fflush(stdout);
  gtk_widget_destroy(window);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  webkit_web_view_call_async_javascript_function(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                 print_result_and_close, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: drevanto_probe SCRIPT | --fail-context\n");
    return 2;
  }
  drevanto::RunOverrides overrides;
  if (std::strcmp(argv[1], "--fail-context") == 0) {
    overrides.context_builder = [](drevanto::shell::AssetTable) -> drevanto::shell::Context {
      throw std::runtime_error("context builder failed on purpose");
    };
  } else {
    script = argv[1];
    overrides.hooks.web_view_created = [](drevanto::shell::App&, WebKitWebView* view) {
      g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    };
  }
  drevanto::run_with(std::move(overrides));
}
