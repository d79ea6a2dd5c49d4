// The production dialog presenter: real GTK choosers and message boxes over
// the window, answered from their response signals.
#pragma once

#include "plugins/dialog.hpp"

namespace drevanto::plugins {

// Dialogs belong to the application's window: the visible top-level window
// that is no dialog itself. A dialog whose window is destroyed answers as
// cancelled (closed).
class GtkDialogPresenter final : public DialogPresenter {
 public:
  void save(const SaveDialogRequest& request, SaveDone done) override;
  void open(const OpenDialogRequest& request, OpenDone done) override;
  void message(const MessageBoxRequest& request, MessageDone done) override;
};

}  // namespace drevanto::plugins
