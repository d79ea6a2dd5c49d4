// The production presenter's real GTK dialogs over a real window (under
// Xvfb): each answers once, from its button or when its window goes away.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <functional>

#include "plugins/gtk_presenter.hpp"

namespace drevanto::plugins {
namespace {

// Runs the loop until `ready` holds; the limit only guards against a hang.
bool spin_until(const std::function<bool()>& ready) {
  // The deadline is sixty seconds on the monotonic clock. Iterations do not block, so ready is
  // checked again after every pass, and the final call reports the state even after a timeout.
  const gint64 until = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
  while (!ready() && g_get_monotonic_time() < until) g_main_context_iteration(nullptr, FALSE);
  return ready();
}

// Takes the first visible dialog among the top-level windows; only the list is freed, not the
// windows in it.
GtkDialog* visible_dialog() {
  GtkDialog* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item && !found; item = item->next) {
    if (GTK_IS_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) found = GTK_DIALOG(item->data);
  }
  g_list_free(windows);
  return found;
}

// Each case opens a fresh window, makes one request and waits for its dialog. It may then press a
// button, and it always destroys the window afterwards. Exactly one answer is expected, and it
// must be a cancellation.
TEST(GtkDialogs, EachDialogAnswersOnceByItsButtonOrWhenItsWindowGoesAway) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display";
  GtkDialogPresenter presenter;
  enum class End { Button, WindowGone };
  struct Case {
    const char* kind;
    End end;
    int button;
  };
  // The button value is unused in the window-gone cases. A message answered with OK or
  // DELETE_EVENT still counts as cancelled.
  const Case cases[] = {
      {"save", End::Button, GTK_RESPONSE_CANCEL},          {"save", End::WindowGone, 0},
      {"open", End::Button, GTK_RESPONSE_CANCEL},          {"open", End::WindowGone, 0},
      {"message", End::Button, GTK_RESPONSE_OK},           {"message", End::WindowGone, 0},
      {"message", End::Button, GTK_RESPONSE_DELETE_EVENT},
  };
  for (const auto& c : cases) {
    const std::string name = std::string(c.kind) + (c.end == End::Button ? " button" : " window gone");
    // Destroying this window later is what ends the window-gone cases.
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(window);
    int answers = 0;
    bool cancelled = false;
    const std::string kind = c.kind;
    if (kind == "save") {
      presenter.save({"a.vault", std::nullopt}, SaveDone([&](std::optional<std::string> path) {
                       ++answers;
                       cancelled = !path;
                     }));
    } else if (kind == "open") {
      presenter.open({}, OpenDone([&](std::vector<std::string> paths) {
                       ++answers;
                       cancelled = paths.empty();
                     }));
    } else {
      presenter.message({"drevanto", "hi"}, MessageDone([&](MessageBoxClosed) {
                          ++answers;
                          cancelled = true;
                        }));
    }
    ASSERT_TRUE(spin_until([] { return visible_dialog() != nullptr; })) << name;
    // A callback that fired while the dialog was still open would show here.
    EXPECT_EQ(answers, 0) << name << ": answered while open";
    if (c.end == End::Button) {
      gtk_dialog_response(visible_dialog(), c.button);
      // The answer is awaited before the window is destroyed, so that destruction must not produce
      // a second answer.
      EXPECT_TRUE(spin_until([&] { return answers > 0 && !visible_dialog(); })) << name;
    }
    gtk_widget_destroy(window);
    // In the window-gone cases, destroying the window alone must close the dialog and answer it.
    EXPECT_TRUE(spin_until([&] { return answers > 0 && !visible_dialog(); })) << name;
    // Extra passes give a delayed duplicate callback the chance to run before answers are counted.
    for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);  // a late second answer would show
    EXPECT_EQ(answers, 1) << name;
    EXPECT_TRUE(cancelled) << name;
  }
}

// A page's file chooser asks for several files and names MIME types in its accept list.
TEST(GtkDialogs, TheOpenChooserTakesTheMultipleSelectionAndTheAcceptFilter) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display";
  GtkDialogPresenter presenter;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(window);
  OpenDialogRequest request;
  request.multiple = true;
  // Both types are expected to end up in one filter whose name joins them with ", ".
  request.mime_types = {"text/plain", "image/*"};
  bool answered = false;
  presenter.open(request, OpenDone([&](std::vector<std::string>) { answered = true; }));
  ASSERT_TRUE(spin_until([] { return visible_dialog() != nullptr; }));
  auto* chooser = GTK_FILE_CHOOSER(visible_dialog());
  EXPECT_TRUE(gtk_file_chooser_get_select_multiple(chooser));
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_OPEN);
  GtkFileFilter* filter = gtk_file_chooser_get_filter(chooser);
  ASSERT_NE(filter, nullptr);
  EXPECT_STREQ(gtk_file_filter_get_name(filter), "text/plain, image/*");
  GtkFileFilterInfo text{GTK_FILE_FILTER_MIME_TYPE, nullptr, nullptr, nullptr, "text/plain"};
  GtkFileFilterInfo picture{GTK_FILE_FILTER_MIME_TYPE, nullptr, nullptr, nullptr, "image/png"};
  GtkFileFilterInfo other{GTK_FILE_FILTER_MIME_TYPE, nullptr, nullptr, nullptr, "application/pdf"};
  EXPECT_TRUE(gtk_file_filter_filter(filter, &text));
  EXPECT_TRUE(gtk_file_filter_filter(filter, &picture));
  EXPECT_FALSE(gtk_file_filter_filter(filter, &other));
  // The dialog is cancelled and waited on so it does not outlive the test.
  gtk_dialog_response(visible_dialog(), GTK_RESPONSE_CANCEL);
  EXPECT_TRUE(spin_until([&] { return answered && !visible_dialog(); }));
  gtk_widget_destroy(window);
}

}  // namespace
}  // namespace drevanto::plugins
