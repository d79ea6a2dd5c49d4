// A test-only host: the real application with a way to look into its page.
// Usage:
//   drevanto_probe SCRIPT          once the page has loaded, run SCRIPT (an async
//                                  function body) in it, print {"result": ...,
//                                  "windowTitle": ...} and close the window
//   drevanto_probe --drops         print {"ready": true} once the page listens for
//                                  drag events, {"dragover": true} when the page
//                                  first sees a drag pass; after the first native
//                                  drop print {"shell": [the shell's drop reports],
//                                  "page": [the drag events the page saw]} and close
//   drevanto_probe --fail-context  make the context builder fail
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "lib/drevanto.hpp"

namespace {

using Done = std::function<void(nlohmann::json result)>;

void print_line(const nlohmann::json& report) {
  std::printf("%s\n", report.dump().c_str());
  std::fflush(stdout);
}

// Runs an async function body in the page; `done` gets its result, or
// {"error": text}.
void run_in_page(WebKitWebView* view, const std::string& body, Done done) {
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> done(static_cast<Done*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        nlohmann::json out;
        if (value) {
          g_autofree gchar* json = jsc_value_to_json(value, 0);
          out = json ? nlohmann::json::parse(json) : nullptr;
          g_object_unref(value);
        } else {
          out = {{"error", error ? error->message : "unknown"}};
          g_clear_error(&error);
        }
        (*done)(std::move(out));
      },
      new Done(std::move(done)));
}

void when_loaded(WebKitWebView* view, std::function<void(WebKitWebView*)> then) {
  auto* callback = new std::function<void(WebKitWebView*)>(std::move(then));
  g_signal_connect_data(
      view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        if (event == WEBKIT_LOAD_FINISHED) (*static_cast<std::function<void(WebKitWebView*)>*>(data))(view);
      }),
      callback, +[](gpointer data, GClosure*) { delete static_cast<std::function<void(WebKitWebView*)>*>(data); },
      G_CONNECT_DEFAULT);
}

void close_window_of(WebKitWebView* view) { gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(view))); }

std::string title_of(WebKitWebView* view) {
  const char* title = webkit_web_view_get_title(view);
  return title ? title : "";
}

// Calls `then` once the view has the page's own title, so that the window title
// read then would show a title that the page set and the window took over.
void when_title_known(WebKitWebView* view, std::function<void()> then) {
  run_in_page(view, "return document.title;", [view, then = std::move(then)](nlohmann::json page_title) {
    if (!page_title.is_string() || title_of(view) == page_title.get<std::string>()) return then();
    using Wait = std::pair<std::string, std::function<void()>>;
    g_signal_connect_data(
        view, "notify::title", G_CALLBACK(+[](WebKitWebView* view, GParamSpec*, gpointer data) {
          auto* wait = static_cast<Wait*>(data);
          if (title_of(view) != wait->first) return;
          auto done = std::move(wait->second);
          g_signal_handlers_disconnect_by_data(view, data);
          done();
        }),
        new Wait(page_title.get<std::string>(), then),
        +[](gpointer data, GClosure*) { delete static_cast<Wait*>(data); }, G_CONNECT_DEFAULT);
  });
}

// The page accepts drops (dragover is cancelled), so only the shell keeps them away.
// The engine ends the page's side of a drag with a drop, or with the dragleave that
// matches the first dragenter when the drop went elsewhere (between elements the
// new one's dragenter comes before the old one's dragleave): window.dragEnded
// settles then.
constexpr const char* listen_for_drags = R"(
  window.seenDragEvents = [];
  window.dragEnded = new Promise((resolve) => {
    let depth = 0;
    window.addEventListener('dragenter', () => depth++, true);
    window.addEventListener('dragleave', () => { if (--depth === 0) resolve(); }, true);
    window.addEventListener('drop', resolve, true);
  });
  for (const type of ['dragenter', 'dragover', 'dragleave', 'drop']) {
    window.addEventListener(type, (event) => {
      if (!seenDragEvents.includes(type)) {
        seenDragEvents.push(type);
        if (type === 'dragover') window.webkit.messageHandlers.probe.postMessage('dragover');
      }
      event.preventDefault();
    }, true);
  }
  return true;
)";

const char* kind_name(drevanto::shell::DragDropEvent::Kind kind) {
  using Kind = drevanto::shell::DragDropEvent::Kind;
  switch (kind) {
    case Kind::Enter:
      return "enter";
    case Kind::Over:
      return "over";
    case Kind::Drop:
      return "drop";
    case Kind::Leave:
      return "leave";
  }
  return "?";
}

void watch_drops(drevanto::shell::App& app, WebKitWebView* view) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  g_signal_connect(content, "script-message-received::probe",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
                     print_line({{"dragover", true}});
                   }),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "probe");
  when_loaded(view, [](WebKitWebView* view) {
    run_in_page(view, listen_for_drags, [](nlohmann::json) { print_line({{"ready", true}}); });
  });
  auto shell_events = std::make_shared<nlohmann::json>(nlohmann::json::array());
  app.add_drag_drop_listener([view, shell_events](const drevanto::shell::DragDropEvent& event) {
    nlohmann::json entry = {{"kind", kind_name(event.kind)}};
    if (!event.paths.empty()) entry["paths"] = event.paths;
    // Motion reports repeat; one of them says enough.
    if (!shell_events->empty() && shell_events->back() == entry) return;
    shell_events->push_back(entry);
    if (event.kind != drevanto::shell::DragDropEvent::Kind::Drop) return;
    // What the page saw, once its side of the drag has ended too.
    run_in_page(view, "await window.dragEnded; return window.seenDragEvents;",
                [view, shell_events](nlohmann::json page) {
                  print_line({{"shell", *shell_events}, {"page", page}});
                  close_window_of(view);
                });
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: drevanto_probe SCRIPT | --drops | --fail-context\n");
    return 2;
  }
  drevanto::RunOverrides overrides;
  const std::string mode = argv[1];
  if (mode == "--fail-context") {
    overrides.context_builder = [](drevanto::shell::AssetTable) -> drevanto::shell::Context {
      throw std::runtime_error("context builder failed on purpose");
    };
  } else if (mode == "--drops") {
    overrides.hooks.web_view_created = watch_drops;
  } else {
    overrides.hooks.web_view_created = [script = mode](drevanto::shell::App&, WebKitWebView* view) {
      when_loaded(view, [script](WebKitWebView* view) {
        run_in_page(view, script, [view](nlohmann::json result) {
          when_title_known(view, [view, result = std::move(result)] {
            nlohmann::json report;
            if (result.is_object() && result.contains("error") && result.size() == 1) {
              report = result;
            } else {
              report["result"] = result;
            }
            report["windowTitle"] = gtk_window_get_title(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))));
            print_line(report);
            close_window_of(view);
          });
        });
      });
    };
  }
  drevanto::run_with(std::move(overrides));
}
