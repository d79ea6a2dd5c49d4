// The production dialog presenter: real GTK choosers and message boxes over
// the window, shown on the main thread while the asking worker waits.
#pragma once

#include <functional>

#include <gtk/gtk.h>

#include "plugins/dialog.hpp"

namespace drevanto::plugins {

class GtkDialogPresenter final : public DialogPresenter {
 public:
  // `parent` runs on the main thread and gives the window the dialogs belong
  // to (or null).
  explicit GtkDialogPresenter(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}

  std::optional<std::string> save(const SaveDialogRequest& request) override;
  std::vector<std::string> open(const OpenDialogRequest& request) override;
  void message(const MessageBoxRequest& request) override;

 private:
  std::function<GtkWindow*()> parent_;
};

}  // namespace drevanto::plugins
