// The dialog plug-in: save and open choosers and message boxes, shown by a
// presenter so that tests can answer them.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plugins/fs_access.hpp"
#include "shell/completion.hpp"
#include "shell/plugin.hpp"

namespace drevanto::plugins {

struct SaveDialogRequest {
  std::string suggested_name;  // a bare file name, possibly empty
  std::optional<std::string> title;
};

struct OpenDialogRequest {
  bool multiple = false;
  bool directory = false;
  std::vector<std::string> mime_types;  // shown as one filter when given
  std::optional<std::string> default_path;
  std::optional<std::string> title;
};

struct MessageBoxRequest {
  std::string title;
  std::string message;
};

struct MessageBoxClosed {};

using SaveDone = shell::Completion<std::optional<std::string>>;  // nothing: cancelled
using OpenDone = shell::Completion<std::vector<std::string>>;    // empty: cancelled
using MessageDone = shell::Completion<MessageBoxClosed>;

// Shows native dialogs. Every call comes from the main thread and returns at
// once; the dialog's answer arrives later through `done`, on the main thread,
// once the user has answered or the dialog went away with its window. No
// thread waits for the user.
class DialogPresenter {
 public:
  virtual ~DialogPresenter() = default;
  // The chosen path.
  virtual void save(const SaveDialogRequest& request, SaveDone done) = 0;
  // The chosen files or folders.
  virtual void open(const OpenDialogRequest& request, OpenDone done) = 0;
  // Answered when the box is closed.
  virtual void message(const MessageBoxRequest& request, MessageDone done) = 0;
};

using DialogCommands = std::map<std::string, shell::PluginCommand, std::less<>>;

// Commands: save, open, message, run on the main thread; each answers its
// responder when its dialog is done. Paths the user picks enter the fs scope;
// a message box without a title is titled `default_title`. All three must
// outlive the commands.
DialogCommands dialog_commands(DialogPresenter& presenter, FsAccess& access, const std::string& default_title);

// The plug-in "dialog" with its page script; message boxes are titled with
// the package name unless the page gives a title. The web view's downloads
// ask for their path in the save dialog and end with a saved-file notice; its
// file choosers show the open dialog.
shell::PluginBuilder dialog_plugin(std::shared_ptr<DialogPresenter> presenter, std::shared_ptr<FsAccess> access,
                                   std::string page_script);

}  // namespace drevanto::plugins
