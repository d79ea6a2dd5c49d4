/*
 * Shows GTK native file choosers and message boxes over the application's window and answers each
 * through its callback. save and open build a GtkFileChooserNative from the request and hand it to
 * ShownChooser, which holds it until the chooser's response or the destruction of its parent
 * window; save narrows the chosen paths to the first one or to nothing. message builds an info box
 * whose response destroys it and whose destroy signal answers the callback, so any way the box
 * closes reaches the callback.
 */
#include "plugins/gtk_presenter.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "shell/gobject.hpp"

namespace drevanto::plugins {

namespace {

using shell::GObjectPtr;

// Walks the top-level list, skips dialogs and windows transient for another window, and takes the
// first visible ordinary top-level; gives null when there is none, and the dialog then has no
// parent.
GtkWindow* application_window() {
  GtkWindow* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item && !found; item = item->next) {
    auto* window = GTK_WINDOW(item->data);
    // A transient window belongs to some other window, so it cannot be the application's own.
    if (GTK_IS_DIALOG(window) || gtk_window_get_transient_for(window)) continue;
    if (gtk_window_get_window_type(window) == GTK_WINDOW_TOPLEVEL && gtk_widget_get_visible(GTK_WIDGET(window))) {
      found = window;
    }
  }
  // Only the list is freed: GTK does not reference the windows in it individually, so none are
  // unreferenced here.
  g_list_free(windows);
  return found;
}

// Copies each selected name into an owned string, then frees the list and every name with g_free;
// gives an empty vector when nothing is selected.
std::vector<std::string> take_filenames(GtkFileChooser* chooser) {
  std::vector<std::string> paths;
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* item = names; item; item = item->next) {
    paths.emplace_back(static_cast<const char*>(item->data));
  }
  g_slist_free_full(names, g_free);
  return paths;
}

// One chooser on screen. It answers from its response signal, or as
// cancelled when the window it belongs to goes first: a chooser whose parent
// is gone gives no response of its own.
class ShownChooser {
 public:
  // The object lives on the heap until finish. The destroy handler's id is kept so finish can
  // disconnect it from the parent, which may outlive the chooser.
  static void show(GtkFileChooserNative* native, GtkWindow* parent, OpenDone done) {
    auto* shown = new ShownChooser(native, parent, std::move(done));  // deleted by finish
    g_signal_connect(native, "response", G_CALLBACK(on_response), shown);
    // With no parent there is nothing to watch, and parent_gone_ stays 0, which finish reads as
    // not connected.
    if (parent) shown->parent_gone_ = g_signal_connect(parent, "destroy", G_CALLBACK(on_parent_gone), shown);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  }

 private:
  ShownChooser(GtkFileChooserNative* native, GtkWindow* parent, OpenDone done)
      : native_(native), parent_(parent), done_(std::move(done)) {}

  // Any response but accept (cancel, closing the chooser) answers with no paths.
  static void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::vector<std::string> paths;
    if (response == GTK_RESPONSE_ACCEPT) paths = take_filenames(GTK_FILE_CHOOSER(dialog));
    static_cast<ShownChooser*>(data)->finish(std::move(paths));
  }

  // The chooser is destroyed so it leaves the screen, then answers as cancelled with an empty
  // list.
  static void on_parent_gone(GtkWidget*, gpointer data) {
    auto* shown = static_cast<ShownChooser*>(data);
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(shown->native_.get()));
    shown->finish({});
  }

  // Both handlers are disconnected before the object is deleted, so no later signal reaches freed
  // memory. done_ is moved out first because it dies with the object, and the callback runs last,
  // after this object is gone.
  void finish(std::vector<std::string> paths) {
    g_signal_handlers_disconnect_by_data(native_.get(), this);
    if (parent_gone_) g_signal_handler_disconnect(parent_, parent_gone_);
    auto done = std::move(done_);
    delete this;  // releases the chooser: ours was the last reference
    done(std::move(paths));
  }

  GObjectPtr<GtkFileChooserNative> native_;
  GtkWindow* parent_;
  gulong parent_gone_ = 0;
  OpenDone done_;
};

}  // namespace

// GTK asks before an existing file is overwritten. The adapter turns the chooser's list into one
// answer: accepting with ["/home/u/a.txt"] gives "/home/u/a.txt", cancelling gives an empty list
// and so nullopt.
void GtkDialogPresenter::save(const SaveDialogRequest& request, SaveDone done) {
  GtkWindow* parent = application_window();
  GtkFileChooserNative* native = gtk_file_chooser_native_new(request.title ? request.title->c_str() : nullptr, parent,
                                                             GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(native), TRUE);
  if (!request.suggested_name.empty()) {
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(native), request.suggested_name.c_str());
  }
  ShownChooser::show(native, parent, OpenDone([done = std::move(done)](std::vector<std::string> paths) mutable {
                       if (paths.empty()) return done(std::nullopt);
                       done(std::move(paths.front()));
                     }));
}

// Picks a folder when request.directory is set, otherwise files, one or several as the request
// says. The starting folder is set only when default_path names an existing directory; any other
// value is ignored.
void GtkDialogPresenter::open(const OpenDialogRequest& request, OpenDone done) {
  GtkWindow* parent = application_window();
  GtkFileChooserNative* native = gtk_file_chooser_native_new(
      request.title ? request.title->c_str() : nullptr, parent,
      request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(native), request.multiple);
  if (!request.mime_types.empty()) {
    // Named by its types, as a page's accept list reads.
    std::string name;
    GtkFileFilter* filter = gtk_file_filter_new();
    for (const auto& type : request.mime_types) {
      gtk_file_filter_add_mime_type(filter, type.c_str());
      // The types are joined with ", ": {"image/png", "image/jpeg"} gives the filter name
      // "image/png, image/jpeg".
      name += (name.empty() ? "" : ", ") + type;
    }
    gtk_file_filter_set_name(filter, name.c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(native), filter);  // takes the floating reference
    gtk_file_chooser_set_filter(GTK_FILE_CHOOSER(native), filter);
  }
  if (request.default_path && g_file_test(request.default_path->c_str(), G_FILE_TEST_IS_DIR)) {
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(native), request.default_path->c_str());
  }
  ShownChooser::show(native, parent, std::move(done));
}

void GtkDialogPresenter::message(const MessageBoxRequest& request, MessageDone done) {
  GtkWidget* box = gtk_message_dialog_new(application_window(), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                          GTK_BUTTONS_OK, "%s", request.message.c_str());
  gtk_window_set_title(GTK_WINDOW(box), request.title.c_str());
  // Every response destroys the box; the destroy handler then gives the answer.
  g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  // Destroyed by its button, its close box or its parent: the box is done.
  g_signal_connect_data(
      box, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) { (*static_cast<MessageDone*>(data))({}); }),
      new MessageDone(std::move(done)), [](gpointer data, GClosure*) { delete static_cast<MessageDone*>(data); },
      GConnectFlags{});
  // The heap copy of done is freed by the closure's destroy notify when the box drops its handlers
  // during its destruction.
  gtk_widget_show(box);
}

}  // namespace drevanto::plugins
