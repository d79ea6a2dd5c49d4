#include "plugins/gtk_presenter.hpp"

#include <gtk/gtk.h>

#include <future>
#include <memory>

namespace drevanto::plugins {

namespace {

// Delivers one answer from the main thread to the waiting worker; later
// answers (a response followed by a destroy) are dropped.
template <class T>
class Answer {
 public:
  void give(T value) {
    if (given_) return;
    given_ = true;
    promise_.set_value(std::move(value));
  }
  std::future<T> future() { return promise_.get_future(); }

 private:
  bool given_ = false;
  std::promise<T> promise_;
};

// Runs `show` on the main thread and blocks the calling worker until the
// dialog it opens gives its answer.
template <class T>
T show_and_wait(std::function<void(std::shared_ptr<Answer<T>>)> show) {
  g_return_val_if_fail(!g_main_context_is_owner(g_main_context_default()), T{});
  struct Job {
    std::function<void(std::shared_ptr<Answer<T>>)> show;
    std::shared_ptr<Answer<T>> answer;
  };
  auto answer = std::make_shared<Answer<T>>();
  auto future = answer->future();
  auto job = std::make_unique<Job>(Job{std::move(show), answer});
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* job = static_cast<Job*>(data);
        job->show(job->answer);
        return G_SOURCE_REMOVE;
      },
      job.release(), [](gpointer data) { delete static_cast<Job*>(data); });
  return future.get();
}

// Main thread.
GtkWindow* application_window() {
  GtkWindow* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item && !found; item = item->next) {
    auto* window = GTK_WINDOW(item->data);
    if (GTK_IS_DIALOG(window) || gtk_window_get_transient_for(window)) continue;
    if (gtk_window_get_window_type(window) == GTK_WINDOW_TOPLEVEL && gtk_widget_get_visible(GTK_WIDGET(window))) {
      found = window;
    }
  }
  g_list_free(windows);
  return found;
}

std::vector<std::string> take_filenames(GtkFileChooser* chooser) {
  std::vector<std::string> paths;
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* item = names; item; item = item->next) {
    paths.emplace_back(static_cast<const char*>(item->data));
  }
  g_slist_free_full(names, g_free);
  return paths;
}

// Shows a native chooser; `answer` receives its chosen paths (empty on cancel).
void run_chooser(GtkFileChooserNative* native, std::shared_ptr<Answer<std::vector<std::string>>> answer) {
  using Holder = std::shared_ptr<Answer<std::vector<std::string>>>;
  g_signal_connect_data(
      native, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
        std::vector<std::string> paths;
        if (response == GTK_RESPONSE_ACCEPT) paths = take_filenames(GTK_FILE_CHOOSER(dialog));
        (*static_cast<Holder*>(data))->give(std::move(paths));
        g_object_unref(dialog);  // the reference taken when the chooser was made
      }),
      new Holder(std::move(answer)), [](gpointer data, GClosure*) { delete static_cast<Holder*>(data); },
      GConnectFlags{});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace

std::optional<std::string> GtkDialogPresenter::save(const SaveDialogRequest& request) {
  auto paths = show_and_wait<std::vector<std::string>>([request](auto answer) {
    GtkFileChooserNative* native =
        gtk_file_chooser_native_new(request.title ? request.title->c_str() : nullptr, application_window(),
                                    GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(native), TRUE);
    if (!request.suggested_name.empty()) {
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(native), request.suggested_name.c_str());
    }
    run_chooser(native, std::move(answer));
  });
  if (paths.empty()) return std::nullopt;
  return paths.front();
}

std::vector<std::string> GtkDialogPresenter::open(const OpenDialogRequest& request) {
  return show_and_wait<std::vector<std::string>>([request](auto answer) {
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        request.title ? request.title->c_str() : nullptr, application_window(),
        request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(native), request.multiple);
    if (request.default_path && g_file_test(request.default_path->c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(native), request.default_path->c_str());
    }
    run_chooser(native, std::move(answer));
  });
}

void GtkDialogPresenter::message(const MessageBoxRequest& request) {
  show_and_wait<bool>([request](std::shared_ptr<Answer<bool>> answer) {
    GtkWidget* box = gtk_message_dialog_new(application_window(), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                            GTK_BUTTONS_OK, "%s", request.message.c_str());
    gtk_window_set_title(GTK_WINDOW(box), request.title.c_str());
    g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    // Destroyed by its button, its close box or its parent: the worker goes on.
    using Holder = std::shared_ptr<Answer<bool>>;
    g_signal_connect_data(
        box, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) { (*static_cast<Holder*>(data))->give(true); }),
        new Holder(std::move(answer)), [](gpointer data, GClosure*) { delete static_cast<Holder*>(data); },
        GConnectFlags{});
    gtk_widget_show(box);
  });
}

}  // namespace drevanto::plugins
