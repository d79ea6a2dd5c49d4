// The application: the plug-ins and the command handler registered by the
// program, the context, the web context with the page scheme, and the
// window. Everything here runs on the main thread unless it says otherwise.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/completion.hpp"
#include "shell/context.hpp"
#include "shell/drag_drop.hpp"
#include "shell/gobject.hpp"
#include "shell/picks.hpp"
#include "shell/plugin.hpp"
#include "shell/result.hpp"
#include "shell/worker_pool.hpp"

namespace drevanto::shell {

// Ways for test binaries to reach into the application; the product sets none.
struct AppHooks {
  // Once, after the page scheme is registered and before any web view exists.
  std::function<void(WebKitWebContext*)> web_context_created;
  // For each web view, before its page starts loading.
  std::function<void(App&, WebKitWebView*)> web_view_created;
  // Creates web views that a WebDriver session may drive (the context must
  // also allow automation, in web_context_created).
  bool controlled_by_automation = false;
};

// Where the page's downloads go. Both are called on the main thread and
// return at once; no thread waits for the user.
struct DownloadDialogs {
  // Asks for the path the download is written to; `done` gets it, or nothing
  // to cancel the download.
  std::function<void(const std::string& suggested_name, Completion<std::optional<std::string>> done)> choose;
  // The download to `path` failed for `reason`; a cancelled one is not reported.
  std::function<void(const std::string& path, const std::string& reason)> failed;
};

// What a page's file chooser asks for: one file or several, and the MIME
// types its accept filter names (the engine gives no file extensions).
struct FilePickRequest {
  bool multiple = false;
  std::vector<std::string> mime_types;
};
// Shows a chooser for existing files on the main thread and returns at once;
// `done` gets the chosen paths, or none for a cancel.
using FileChooser = std::function<void(const FilePickRequest& request, Completion<std::vector<std::string>> done)>;

// A window and its web view. GTK owns both widgets; this is a view of them.
struct Window {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* web_view = nullptr;
};

class App {
 public:
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  const Context& context() const { return context_; }
  const PluginRegistry& plugins() const { return plugins_; }
  WorkerPool& workers() { return workers_; }
  WebKitWebContext* web_context() const { return web_context_.get(); }
  // The window with this label, once the loop has created it.
  const Window* window(std::string_view label) const;
  // The window that holds this web view.
  const Window* window_of(const WebKitWebView* view) const;

  // Listeners of native file drops, in the order added (the fs plug-in adds
  // the dropped paths to its scope).
  void add_drag_drop_listener(DragDropListener listener) { drag_drop_listeners_.push_back(std::move(listener)); }
  void report_drag_drop(const DragDropEvent& event) const;

  // Without dialogs every download is cancelled: nothing is written unasked.
  void set_download_dialogs(DownloadDialogs dialogs) { download_dialogs_ = std::move(dialogs); }
  const DownloadDialogs& download_dialogs() const { return download_dialogs_; }

  // Without a chooser every pick is cancelled.
  void set_file_chooser(FileChooser chooser) { file_chooser_ = std::move(chooser); }
  // Asks the chooser for files for the page of `window`; the chosen files become
  // the window's picks before `done` hears their paths. Main thread.
  void pick_files(const std::string& window, const FilePickRequest& request, Completion<std::vector<std::string>> done);
  // The files picked in each window, until its page goes away. Any thread.
  Picks& picks() { return picks_; }
  const Picks& picks() const { return picks_; }

  // Called on the main thread after a window's web process ended unexpectedly
  // and the shell reloaded its page.
  void add_page_reload_listener(std::function<void(const Window&)> listener) {
    page_reload_listeners_.push_back(std::move(listener));
  }

  // Called on the main thread when the page of a window goes away: another
  // page took its place, its web process ended, or the window closed. What it
  // left open ends here.
  void add_page_end_listener(std::function<void(const Window&)> listener) {
    page_end_listeners_.push_back(std::move(listener));
  }

  // Checks and runs one command message from the page; answers `responder`
  // exactly once. Main thread.
  void dispatch(InvokeRequest request, InvokeResponder responder);

  // Runs the event loop until the last window closes, then runs the plug-ins'
  // teardowns and ends the process with status 0; a window that cannot be
  // created ends it with 101.
  [[noreturn]] void run();

 private:
  friend class Builder;
  App(Context context, PluginRegistry plugins, CommandHandler handler, AppHooks hooks);

  Result<void> start();
  Result<void> create_window(const WindowConfig& config);
  void add_page_scripts(WebKitUserContentManager* content) const;
  void reload_after_web_process_end(WebKitWebView* view, WebKitWebProcessTerminationReason reason);
  void report_page_end(WebKitWebView* view);

  Context context_;
  PluginRegistry plugins_;
  CommandHandler handler_;
  AppHooks hooks_;
  WorkerPool workers_;
  GObjectPtr<WebKitWebContext> web_context_;
  std::vector<Window> windows_;
  std::vector<DragDropListener> drag_drop_listeners_;
  DownloadDialogs download_dialogs_;
  FileChooser file_chooser_;
  Picks picks_;
  std::vector<std::function<void(const Window&)>> page_reload_listeners_;
  std::vector<std::function<void(const Window&)>> page_end_listeners_;
};

class Builder {
 public:
  // Plug-ins are set up, and their page scripts injected, in this order.
  Builder& plugin(Plugin plugin);
  // Replaces the default handler, which knows no command.
  Builder& invoke_handler(CommandHandler handler);
  Builder& hooks(AppHooks hooks);

  // Starts GTK and WebKit on this (the main) thread, adds the shell's own
  // plug-ins, then sets up the registered ones. The error describes the
  // first step that failed.
  Result<std::unique_ptr<App>> build(Context context) &&;

 private:
  std::vector<Plugin> plugins_;
  CommandHandler handler_ = nullptr;
  AppHooks hooks_;
};

}  // namespace drevanto::shell
