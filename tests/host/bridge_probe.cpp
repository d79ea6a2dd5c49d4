// A test-only host: the real application with scripted dialogs and a
// recording URL launcher. Once the page has loaded it runs an async script in
// it and prints one JSON line: the script's result, the dialogs shown, the
// URLs opened and the window title; then it closes the window.
//   bridge_probe [--save PATH|--cancel]... [--open PATH]... [--messages N]
//                [--hold-dialogs] [--gtk-dialogs] [--drop PATH] [--memory]
//                [--navigate URL] [--kill-web-process]... [--close-boxes-at-kill]
//                [--after-reload SCRIPT2] [--entries DIR] [--loop-gaps] [--hold-jobs]
//                [--staged-in DIR] SCRIPT
// --save/--cancel answer the save dialogs in turn; --open gives the files every
// open dialog and file chooser answers (none: cancelled); --messages waits for N
// message boxes before printing; --hold-dialogs keeps the save and open
// dialogs open until the page asks for their answers (below); --gtk-dialogs
// shows the real GTK message boxes and reads them back; --drop drags PATH
// from a second window onto the web view (with xdotool) once the page posts
// {startDrag: true}, and lets go once the page has posted {draggedOver: true};
// --memory reports the host's resident memory when the script starts, its
// peak and its size at the end; --navigate loads URL once the page has loaded
// and runs SCRIPT there; --kill-web-process kills the page's web process once
// it has loaded and runs SCRIPT in the page that comes back (given n times, it
// kills the page that comes back too, n times in all);
// --close-boxes-at-kill closes the open message boxes before each kill;
// --after-reload runs SCRIPT2 in the next page that loads after SCRIPT started
// (its result is the report's "afterReload"; `kept` holds what SCRIPT posted
// as {keep: value}); --entries reports the names in DIR before the
// application ends; --loop-gaps reports the longest time the main loop was
// held while the script ran (ticks every 5 ms); --hold-jobs holds the host's
// jobs (creates, reads, decrypts) after each chunk until the page lets them
// go (below) or they are stopped; --staged-in waits, before the report, until no descriptor of
// the probe leads into DIR (a stopped create lets its file go at its next
// chunk) and reports how many still do as "stagedFiles". SCRIPT sees the run's bridge
// token as `bridgeToken`, for requests that it sends past the bridge. The
// page may post {rightClick: [x, y]} or {keys: "ctrl+c"}
// to window.webkit.messageHandlers.probe to have the probe press them for real
// (xdotool), {answerDialogs: true} to have it answer the held dialogs and
// close the boxes, {killWebProcess: true} to have it kill the page's web
// process, {releaseJobs: true} to let the held jobs go, {fileSizeLimit: N}
// to limit the files the host writes to N bytes (the web processes keep
// theirs), {overMemoryLimit: true} to have the view told that its web process
// ended by its memory limit (WebKitGTK's own limit did not end a process here,
// whatever the page allocated), or {raise: N} to have the probe sent signal N.
// SCRIPT also sees `probeWhen({...})`, which resolves once the probe has seen
// what it names: {messages: N} boxes, {dialogs: N} save, open and message
// dialogs in all, {downloadsEnded: N} downloads of the web view ended (after the
// host's own handling of them), {opened: N} URLs opened, or {synced: true}: all
// that the page's process sent the window before asking (a context menu, say);
// the report's "contextMenus" lists the engine menus that reached the window,
// by their entries' stock actions, and "webProcessEnds" why web processes ended.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/drevanto.hpp"
#include "plugins/gtk_presenter.hpp"
#include "shell/invoke_transport.hpp"

namespace {

using nlohmann::json;
// Only a guard against a hang: a run ends by itself once its script is done and
// the boxes it waits for have come, however slow the machine.
constexpr guint probe_timeout_ms = 240000;

// What the page's probeWhen() sends, and how it is told (see the top).
constexpr const char* probe_when_script = R"js(
const probeWhen = (condition) => new Promise((resolve) => {
  const waits = (window.__probeWaits ??= []);
  window.webkit.messageHandlers.probe.postMessage({when: condition, id: waits.push(resolve) - 1});
});
)js";

// Answers dialogs from the command line and records what was asked. A
// message box stays open until the probe is done, so a page that waited for
// it could never finish its script. With --hold-dialogs the save and open
// dialogs stay open too, until the page asks for their answers. Main thread.
class ScriptedPresenter final : public drevanto::plugins::DialogPresenter {
 public:
  void save(const drevanto::plugins::SaveDialogRequest& request, drevanto::plugins::SaveDone done) override {
    saves_.push_back(request.suggested_name);
    held_saves_.push_back(std::move(done));
    if (!hold_dialogs) answer_held();
  }
  void open(const drevanto::plugins::OpenDialogRequest& request, drevanto::plugins::OpenDone done) override {
    opens_.push_back({{"multiple", request.multiple}, {"mimeTypes", request.mime_types}});
    held_opens_.push_back(std::move(done));
    if (!hold_dialogs) answer_held();
  }
  void message(const drevanto::plugins::MessageBoxRequest& request, drevanto::plugins::MessageDone done) override {
    messages_.push_back({{"title", request.title}, {"message", request.message}});
    open_boxes_.push_back(std::move(done));
  }

  // The next --save/--cancel answer; cancelled when none is left.
  std::optional<std::string> take_save_answer() {
    if (save_answers.empty()) return std::nullopt;
    auto answer = save_answers.front();
    save_answers.pop_front();
    return answer;
  }
  // Answers the save and open dialogs still open, in the order they came.
  void answer_held() {
    for (auto& done : std::exchange(held_saves_, {})) done(take_save_answer());
    for (auto& done : std::exchange(held_opens_, {})) done(open_answers);
  }
  void close_boxes() {
    for (auto& done : std::exchange(open_boxes_, {})) done({});
  }
  std::size_t message_count() const { return messages_.size(); }
  std::size_t dialog_count() const { return saves_.size() + opens_.size() + messages_.size(); }
  json record() const { return {{"saves", saves_}, {"opens", opens_}, {"messages", messages_}}; }

  std::deque<std::optional<std::string>> save_answers;
  std::vector<std::string> open_answers;
  bool hold_dialogs = false;

 private:
  std::vector<std::string> saves_;
  json opens_ = json::array();
  json messages_ = json::array();
  std::vector<drevanto::plugins::SaveDone> held_saves_;
  std::vector<drevanto::plugins::OpenDone> held_opens_;
  std::vector<drevanto::plugins::MessageDone> open_boxes_;
};

struct Probe {
  std::string script;
  std::size_t expected_messages = 0;
  bool gtk_dialogs = false;
  std::string drop_path;
  bool memory = false;
  std::string navigate_to;
  int kills_left = 0;
  bool close_boxes_at_kill = false;
  std::string after_reload;
  int scripts_running = 0;
  json kept;
  json after_reload_result;
  std::string entries_of;
  json web_process_ends = json::array();
  bool loop_gaps = false;
  bool measuring_gaps = false;
  gint64 last_tick = 0;
  gint64 longest_gap = 0;
  json loads = json::array();
  json context_menus = json::array();
  bool hold_jobs = false;
  std::string staged_in;
  std::mutex jobs_mutex;
  std::condition_variable jobs_released;
  bool jobs_go = false;
  long rss_at_start_kb = 0;
  std::shared_ptr<ScriptedPresenter> presenter = std::make_shared<ScriptedPresenter>();
  std::mutex opened_mutex;
  std::vector<std::string> opened;
  json gtk_messages = json::array();
  std::vector<std::string> gtk_saves;
  json result;
  WebKitWebView* view = nullptr;
  int downloads_ended = 0;
  bool drag_asked = false;
  bool drag_source_mapped = false;
  int drag_step = 0;
  int drag_ticks = 0;
  bool page_dragged_over = false;      // the page has posted {draggedOver: true}
  GdkDragContext* dragging = nullptr;  // held by GTK from drag-begin to drag-end
  // The page's probeWhen() calls not answered yet: {condition, id}.
  std::vector<std::pair<json, int>> page_waits;
};

Probe probe;

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kb(const char* field) {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return -1;
  char line[256];
  long value = -1;
  const std::size_t length = std::strlen(field);
  while (std::fgets(line, sizeof line, status)) {
    if (std::strncmp(line, field, length) == 0 && line[length] == ':') value = std::atol(line + length + 1);
  }
  std::fclose(status);
  return value;
}

// Starts a new peak (VmHWM) from the current resident size.
void reset_peak() {
  if (std::FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", refs);
    std::fclose(refs);
  }
}

// Reads back and closes the real message boxes on screen.
void collect_gtk_messages() {
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item; item = item->next) {
    if (!GTK_IS_MESSAGE_DIALOG(item->data)) continue;
    auto* box = GTK_WIDGET(item->data);
    g_autofree gchar* text = nullptr;
    g_object_get(box, "text", &text, nullptr);
    const char* title = gtk_window_get_title(GTK_WINDOW(box));
    probe.gtk_messages.push_back({{"title", title ? title : ""},
                                  {"message", text ? text : ""},
                                  {"transientForApp", gtk_window_get_transient_for(GTK_WINDOW(box)) != nullptr}});
    gtk_widget_destroy(box);
  }
  g_list_free(windows);
}

// Whether the chooser shows `answer`'s folder and holds its name, as it does once it
// has read the folder it was sent to.
bool shows(GtkFileChooser* chooser, const char* answer) {
  g_autofree gchar* folder = g_path_get_dirname(answer);
  g_autofree gchar* name = g_path_get_basename(answer);
  g_autofree gchar* current_folder = gtk_file_chooser_get_current_folder(chooser);
  g_autofree gchar* current_name = gtk_file_chooser_get_current_name(chooser);
  return current_folder && current_name && g_str_equal(current_folder, folder) && g_str_equal(current_name, name);
}

// Answers the real file choosers on screen with the --save answers, as a
// user would: type the path, wait for the chooser to show the folder, then
// press Save (or Cancel). Each chooser is answered once.
gboolean answer_gtk_choosers(gpointer) {
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item; item = item->next) {
    if (!GTK_IS_FILE_CHOOSER_DIALOG(item->data) || !gtk_widget_get_visible(GTK_WIDGET(item->data))) continue;
    auto* chooser = GTK_FILE_CHOOSER(item->data);
    const int ticks = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(chooser), "probe-ticks"));
    g_object_set_data(G_OBJECT(chooser), "probe-ticks", GINT_TO_POINTER(ticks + 1));
    if (ticks == 0) {
      g_autofree gchar* proposed = gtk_file_chooser_get_current_name(chooser);
      probe.gtk_saves.push_back(proposed ? proposed : "");
      auto answer = probe.presenter->take_save_answer();
      g_object_set_data_full(G_OBJECT(chooser), "probe-answer", answer ? g_strdup(answer->c_str()) : nullptr, g_free);
      if (answer) {
        g_autofree gchar* folder = g_path_get_dirname(answer->c_str());
        g_autofree gchar* name = g_path_get_basename(answer->c_str());
        gtk_file_chooser_set_current_folder(chooser, folder);
        gtk_file_chooser_set_current_name(chooser, name);
      }
    } else if (!g_object_get_data(G_OBJECT(chooser), "probe-answered")) {
      const auto* answer = static_cast<const char*>(g_object_get_data(G_OBJECT(chooser), "probe-answer"));
      if (answer && !shows(chooser, answer)) continue;
      g_object_set_data(G_OBJECT(chooser), "probe-answered", GINT_TO_POINTER(1));
      gtk_dialog_response(GTK_DIALOG(chooser), answer ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
    }
  }
  g_list_free(windows);
  return G_SOURCE_CONTINUE;
}

// Descriptors of this process that lead to unnamed files in `folder` ("folder/#inode (deleted)").
std::size_t descriptors_into(const std::string& folder) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with(folder + "/") && target.ends_with(" (deleted)")) ++count;
  }
  return count;
}

std::size_t messages_seen() { return probe.gtk_dialogs ? probe.gtk_messages.size() : probe.presenter->message_count(); }

void print_and_close() {
  json out = probe.presenter->record();
  out["result"] = probe.result;
  if (probe.gtk_dialogs) {
    out["messages"] = probe.gtk_messages;
    out["saves"] = probe.gtk_saves;  // what the choosers proposed
  }
  {
    std::lock_guard lock(probe.opened_mutex);
    out["opened"] = probe.opened;
  }
  GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(probe.view));
  out["windowTitle"] = gtk_window_get_title(GTK_WINDOW(window));
  out["loads"] = probe.loads;
  if (!probe.after_reload_result.is_null()) out["afterReload"] = probe.after_reload_result;
  out["webProcessEnds"] = probe.web_process_ends;
  if (!probe.entries_of.empty()) {
    std::vector<std::string> names;
    if (GDir* dir = g_dir_open(probe.entries_of.c_str(), 0, nullptr)) {
      while (const char* name = g_dir_read_name(dir)) names.emplace_back(name);
      g_dir_close(dir);
    }
    std::sort(names.begin(), names.end());
    out["entries"] = names;
  }
  out["contextMenus"] = probe.context_menus;
  if (!probe.staged_in.empty()) {
    const gint64 until = g_get_monotonic_time() + gint64(probe_timeout_ms) * 1000;
    while (descriptors_into(probe.staged_in) > 0 && g_get_monotonic_time() < until) g_usleep(5000);
    out["stagedFiles"] = descriptors_into(probe.staged_in);
  }
  if (probe.loop_gaps) out["longestLoopGapMs"] = static_cast<double>(probe.longest_gap) / 1000;
  if (probe.memory) {
    out["hostMemoryKb"] = {
        {"atStart", probe.rss_at_start_kb}, {"peak", status_kb("VmHWM")}, {"atEnd", status_kb("VmRSS")}};
  }
  std::printf("%s\n", out.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
  std::fflush(stdout);
  probe.presenter->answer_held();
  probe.presenter->close_boxes();
  gtk_widget_destroy(window);
}

std::string view_title() {
  const char* title = webkit_web_view_get_title(probe.view);
  return title ? title : "";
}

// The report waits until the view has the page's own title, so that the window
// title it gives would show a title that the page set and the window took over.
void on_page_title(GObject* source, GAsyncResult* result, gpointer) {
  g_autoptr(GError) error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) return print_and_close();  // the page has gone: there is no title to wait for
  g_autofree gchar* text = jsc_value_to_string(value);
  g_object_unref(value);
  const std::string page_title = text ? text : "";
  if (view_title() == page_title) return print_and_close();
  auto* awaited = new std::string(page_title);
  g_signal_connect_data(
      probe.view, "notify::title", G_CALLBACK(+[](WebKitWebView* view, GParamSpec*, gpointer data) {
        if (view_title() != *static_cast<std::string*>(data)) return;
        g_signal_handlers_disconnect_by_data(view, data);
        print_and_close();
      }),
      awaited, +[](gpointer data, GClosure*) { delete static_cast<std::string*>(data); }, G_CONNECT_DEFAULT);
}

gboolean wait_for_messages(gpointer) {
  if (probe.gtk_dialogs) collect_gtk_messages();
  if (messages_seen() < probe.expected_messages) return G_SOURCE_CONTINUE;
  webkit_web_view_evaluate_javascript(probe.view, "document.title", -1, nullptr, nullptr, nullptr, on_page_title,
                                      nullptr);
  return G_SOURCE_REMOVE;
}

bool holds(const json& condition) {
  const auto at_least = [&](const char* key, std::size_t seen) {
    return !condition.contains(key) ||
           (condition[key].is_number_unsigned() && seen >= condition[key].get<std::size_t>());
  };
  std::size_t opened = 0;
  {
    std::lock_guard lock(probe.opened_mutex);
    opened = probe.opened.size();
  }
  return at_least("messages", messages_seen()) && at_least("dialogs", probe.presenter->dialog_count()) &&
         at_least("downloadsEnded", static_cast<std::size_t>(probe.downloads_ended)) && at_least("opened", opened);
}

// Tells the page which of its probeWhen() conditions hold now.
gboolean answer_page_waits(gpointer) {
  if (probe.gtk_dialogs) collect_gtk_messages();
  std::erase_if(probe.page_waits, [](const std::pair<json, int>& wait) {
    if (!holds(wait.first)) return false;
    if (probe.view) {
      const std::string call = "window.__probeWaits[" + std::to_string(wait.second) + "]();";
      webkit_web_view_evaluate_javascript(probe.view, call.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    return true;
  });
  return probe.page_waits.empty() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

// Where a script's result goes: the report's "result" or its "afterReload".
void on_script_done(GObject* source, GAsyncResult* result, gpointer into) {
  g_autoptr(GError) error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  json& out = *static_cast<json*>(into);
  if (value) {
    g_autofree gchar* text = jsc_value_to_json(value, 0);
    out = text ? json::parse(text, nullptr, false) : json();
    g_object_unref(value);
  } else {
    out = {{"probeError", error ? error->message : "unknown"}};
  }
  if (--probe.scripts_running > 0 || !probe.after_reload.empty()) return;
  probe.measuring_gaps = false;
  g_timeout_add(20, wait_for_messages, nullptr);
}

void run_script(WebKitWebView* view, const std::string& script, json& into) {
  ++probe.scripts_running;
  webkit_web_view_call_async_javascript_function(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                 on_script_done, &into);
}

gboolean tick(gpointer) {
  if (!probe.measuring_gaps) return G_SOURCE_REMOVE;
  const gint64 now = g_get_monotonic_time();
  probe.longest_gap = std::max(probe.longest_gap, now - probe.last_tick);
  probe.last_tick = now;
  return G_SOURCE_CONTINUE;
}

void give_dragged_uri(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer uri) {
  gchar* uris[] = {static_cast<gchar*>(uri), nullptr};
  gtk_selection_data_set_uris(data, uris);
}

// A window at the left edge that offers `path` as a dragged file.
void show_drag_source(const std::string& path) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  gtk_window_set_default_size(GTK_WINDOW(window), 150, 150);
  GtkWidget* source = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), source);
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(source, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect_data(
      source, "drag-data-get", G_CALLBACK(give_dragged_uri), g_filename_to_uri(path.c_str(), nullptr, nullptr),
      [](gpointer uri, GClosure*) { g_free(uri); }, G_CONNECT_DEFAULT);
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     probe.drag_source_mapped = true;
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(source, "drag-begin",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gpointer) { probe.dragging = context; }),
                   nullptr);
  g_signal_connect(source, "drag-end",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) { probe.dragging = nullptr; }), nullptr);
  gtk_widget_show_all(window);
}

void run_xdotool_async(const std::string& arguments) {
  g_autoptr(GError) error = nullptr;
  const std::string command = "xdotool " + arguments;
  if (!g_spawn_command_line_async(command.c_str(), &error)) std::fprintf(stderr, "xdotool: %s\n", error->message);
}

// The drag from the source window into the web view, a step at a time once the
// page has asked for it: when both windows are on screen the button goes down and
// the pointer leaves the source; once the drag has begun the pointer crosses into
// the web view; once the web view has taken the drag (it answers only after it has
// read the dragged files) the pointer moves on until the page has seen the drag
// pass (it posts {draggedOver: true}), and then the button goes up.
gboolean drag_step(gpointer) {
  switch (probe.drag_step) {
    case 0:
      if (!probe.drag_source_mapped || !gtk_widget_get_mapped(gtk_widget_get_toplevel(GTK_WIDGET(probe.view)))) {
        return G_SOURCE_CONTINUE;
      }
      run_xdotool_async("mousemove 75 75 mousedown 1 mousemove 110 90");
      break;
    case 1: {
      if (!probe.dragging) return G_SOURCE_CONTINUE;
      std::string path;
      for (int x = 300; x <= 700; x += 50) path += " mousemove " + std::to_string(x) + " 200";
      run_xdotool_async(path);
      break;
    }
    case 2:
      if (!probe.dragging || gdk_drag_context_get_selected_action(probe.dragging) == 0) return G_SOURCE_CONTINUE;
      break;
    default:
      if (!probe.page_dragged_over) {
        // A pixel back and forth every few ticks, a motion for the page to hear of.
        if (probe.drag_ticks++ % 10 == 0)
          run_xdotool_async(probe.drag_ticks % 20 == 1 ? "mousemove 701 200" : "mousemove 700 200");
        return G_SOURCE_CONTINUE;
      }
      run_xdotool_async("mouseup 1");
      return G_SOURCE_REMOVE;
  }
  ++probe.drag_step;
  return G_SOURCE_CONTINUE;
}

// Kills this process's web processes, as the system would when one runs out of memory.
int kill_web_processes() {
  int killed = 0;
  GDir* proc = g_dir_open("/proc", 0, nullptr);
  while (const char* name = proc ? g_dir_read_name(proc) : nullptr) {
    const std::string stat_path = std::string("/proc/") + name + "/stat";
    g_autofree gchar* stat = nullptr;
    if (!g_file_get_contents(stat_path.c_str(), &stat, nullptr, nullptr)) continue;
    // "pid (comm) state ppid ..."
    const char* close = std::strrchr(stat, ')');
    const char* open = std::strchr(stat, '(');
    if (!open || !close) continue;
    const std::string comm(open + 1, close);
    const long parent = std::atol(close + 4);
    if (parent == getpid() && comm.starts_with("WebKitWebProces")) {
      kill(static_cast<pid_t>(std::atol(name)), SIGKILL);
      ++killed;
    }
  }
  if (proc) g_dir_close(proc);
  return killed;
}

void run_xdotool(const std::string& arguments) {
  g_autoptr(GError) error = nullptr;
  const std::string command = "xdotool " + arguments;
  if (!g_spawn_command_line_sync(command.c_str(), nullptr, nullptr, nullptr, &error)) {
    std::fprintf(stderr, "xdotool: %s\n", error->message);
  }
}

// Real input asked for by the page, in the page's coordinates.
void on_probe_message(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer) {
  g_autofree gchar* text = jsc_value_to_json(webkit_javascript_result_get_js_value(message), 0);
  const json asked = json::parse(text ? text : "null", nullptr, false);
  if (!asked.is_object() || !probe.view) return;
  if (asked.contains("rightClick")) {
    gint x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(probe.view)), &x, &y);
    x += asked["rightClick"][0].get<int>();
    y += asked["rightClick"][1].get<int>();
    run_xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 3");
  } else if (asked.contains("keys")) {
    run_xdotool("key " + asked["keys"].get<std::string>());
  } else if (asked.contains("answerDialogs")) {
    probe.presenter->answer_held();
    probe.presenter->close_boxes();
  } else if (asked.contains("killWebProcess")) {
    kill_web_processes();
  } else if (asked.contains("keep")) {
    probe.kept = asked["keep"];
  } else if (asked.contains("overMemoryLimit")) {
    g_signal_emit_by_name(probe.view, "web-process-terminated", WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT);
  } else if (asked.contains("releaseJobs")) {
    {
      std::lock_guard lock(probe.jobs_mutex);
      probe.jobs_go = true;
    }
    probe.jobs_released.notify_all();
  } else if (asked.contains("fileSizeLimit")) {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{asked["fileSizeLimit"].get<rlim_t>(), RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &limit);
  } else if (asked.contains("raise")) {
    kill(getpid(), asked["raise"].get<int>());
  } else if (asked.contains("when") && asked["id"].is_number_integer()) {
    if (probe.page_waits.empty()) g_timeout_add(20, answer_page_waits, nullptr);
    probe.page_waits.emplace_back(asked["when"], asked["id"].get<int>());
  } else if (asked.contains("draggedOver")) {
    probe.page_dragged_over = true;
  } else if (asked.contains("startDrag") && !probe.drop_path.empty() && !probe.drag_asked) {
    probe.drag_asked = true;
    g_timeout_add(20, drag_step, nullptr);
  }
}

// Runs after the application's own handler, so only menus that it let through get here.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
  json actions = json::array();
  for (GList* item = webkit_context_menu_get_items(menu); item; item = item->next) {
    auto* entry = WEBKIT_CONTEXT_MENU_ITEM(item->data);
    actions.push_back(webkit_context_menu_item_is_separator(entry)
                          ? json("separator")
                          : json(static_cast<int>(webkit_context_menu_item_get_stock_action(entry))));
  }
  probe.context_menus.push_back(
      {{"editable", static_cast<bool>(webkit_hit_test_result_context_is_editable(hit))}, {"actions", actions}});
  return TRUE;  // recorded; not shown, so no menu waits for a click
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) probe.loads.push_back(webkit_web_view_get_uri(view));
  if (event == WEBKIT_LOAD_FINISHED && probe.view && !probe.after_reload.empty()) {
    const std::string script =
        "const kept = " + probe.kept.dump() + ";\n" + probe_when_script + std::exchange(probe.after_reload, "");
    run_script(view, script, probe.after_reload_result);
    return;
  }
  if (event != WEBKIT_LOAD_FINISHED || probe.view) return;
  if (probe.kills_left > 0) {
    --probe.kills_left;
    if (probe.close_boxes_at_kill) probe.presenter->close_boxes();
    if (kill_web_processes() == 0) std::fprintf(stderr, "bridge_probe: no web process to kill\n");
    return;
  }
  if (!probe.navigate_to.empty()) {
    webkit_web_view_load_uri(view, std::exchange(probe.navigate_to, "").c_str());
    return;
  }
  probe.view = view;
  if (probe.memory) {
    reset_peak();
    probe.rss_at_start_kb = status_kb("VmRSS");
  }
  if (probe.loop_gaps) {
    probe.measuring_gaps = true;
    probe.last_tick = g_get_monotonic_time();
    g_timeout_add(5, tick, nullptr);
  }
  run_script(view, probe.script, probe.result);
  if (probe.gtk_dialogs) g_timeout_add(100, answer_gtk_choosers, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--save" && i + 1 < argc) {
      probe.presenter->save_answers.emplace_back(argv[++i]);
    } else if (arg == "--cancel") {
      probe.presenter->save_answers.emplace_back(std::nullopt);
    } else if (arg == "--open" && i + 1 < argc) {
      probe.presenter->open_answers.emplace_back(argv[++i]);
    } else if (arg == "--messages" && i + 1 < argc) {
      probe.expected_messages = std::stoul(argv[++i]);
    } else if (arg == "--gtk-dialogs") {
      probe.gtk_dialogs = true;
    } else if (arg == "--drop" && i + 1 < argc) {
      probe.drop_path = argv[++i];
    } else if (arg == "--navigate" && i + 1 < argc) {
      probe.navigate_to = argv[++i];
    } else if (arg == "--kill-web-process") {
      ++probe.kills_left;
    } else if (arg == "--close-boxes-at-kill") {
      probe.close_boxes_at_kill = true;
    } else if (arg == "--hold-dialogs") {
      probe.presenter->hold_dialogs = true;
    } else if (arg == "--after-reload" && i + 1 < argc) {
      probe.after_reload = argv[++i];
    } else if (arg == "--entries" && i + 1 < argc) {
      probe.entries_of = argv[++i];
    } else if (arg == "--loop-gaps") {
      probe.loop_gaps = true;
    } else if (arg == "--memory") {
      probe.memory = true;
    } else if (arg == "--hold-jobs") {
      probe.hold_jobs = true;
    } else if (arg == "--staged-in" && i + 1 < argc) {
      probe.staged_in = argv[++i];
    } else if (i == argc - 1) {
      probe.script = arg;
    } else {
      std::fprintf(stderr, "bridge_probe: unknown option %s\n", arg.c_str());
      return 2;
    }
  }
  if (probe.script.empty()) {
    std::fprintf(stderr, "usage: bridge_probe [options] SCRIPT\n");
    return 2;
  }
  probe.script = "const bridgeToken = " + json(std::string(drevanto::shell::bridge_token())).dump() + ";\n" +
                 probe_when_script + probe.script;

  drevanto::RunOverrides overrides;
  if (!probe.gtk_dialogs) overrides.dialogs = probe.presenter;
  if (probe.hold_jobs) {
    overrides.vault_road = std::make_shared<drevanto::plugins::VaultRoad>();
    overrides.vault_road->jobs.set_chunk_hook([](const std::atomic<bool>& stop) {
      std::unique_lock lock(probe.jobs_mutex);
      while (!probe.jobs_go && !stop) probe.jobs_released.wait_for(lock, std::chrono::milliseconds(5));
    });
  }
  overrides.open_url = [](const std::string& url) -> std::optional<std::string> {
    std::lock_guard lock(probe.opened_mutex);
    probe.opened.push_back(url);
    return std::nullopt;
  };
  overrides.hooks.web_view_created = [](drevanto::shell::App&, WebKitWebView* view) {
    // Counted after the host's own handlers of each download's end, a failure's box included.
    g_signal_connect(webkit_web_view_get_context(view), "download-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                       g_signal_connect_after(download, "finished",
                                              G_CALLBACK(+[](WebKitDownload*, gpointer) { ++probe.downloads_ended; }),
                                              nullptr);
                     }),
                     nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
                       probe.web_process_ends.push_back(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                                            ? "memory limit"
                                                        : reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed"
                                                                                               : "by the API");
                     }),
                     nullptr);
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    g_signal_connect(content, "script-message-received::probe", G_CALLBACK(on_probe_message), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "probe");
    if (!probe.drop_path.empty()) {
      gtk_window_move(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))), 250, 0);
      show_drag_source(probe.drop_path);
    }
  };
  g_timeout_add(
      probe_timeout_ms,
      [](gpointer) -> gboolean {
        std::fprintf(stderr, "bridge_probe: timed out\n");
        std::_Exit(3);
      },
      nullptr);
  drevanto::run_with(std::move(overrides));
}
