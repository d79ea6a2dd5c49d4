// The production dialog presenter: real GTK choosers and message boxes over
// the window, shown on the main thread while the asking worker waits.
#pragma once

#include "plugins/dialog.hpp"

namespace drevanto::plugins {

// Dialogs belong to the application's window: the visible top-level window
// that is no dialog itself.
class GtkDialogPresenter final : public DialogPresenter {
 public:
  std::optional<std::string> save(const SaveDialogRequest& request) override;
  std::vector<std::string> open(const OpenDialogRequest& request) override;
  void message(const MessageBoxRequest& request) override;
};

}  // namespace drevanto::plugins
