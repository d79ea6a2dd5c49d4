// The dialog plug-in: save and open choosers and message boxes, shown by a
// presenter so that tests can answer them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plugins/blocking.hpp"
#include "plugins/fs_access.hpp"

namespace drevanto::plugins {

struct SaveDialogRequest {
  std::string suggested_name;  // a bare file name, possibly empty
  std::optional<std::string> title;
};

struct OpenDialogRequest {
  bool multiple = false;
  bool directory = false;
  std::optional<std::string> default_path;
  std::optional<std::string> title;
};

struct MessageBoxRequest {
  std::string title;
  std::string message;
};

// Shows native dialogs. Every call comes from a worker thread, never from the
// main thread, and blocks until the user has answered or closed the dialog.
class DialogPresenter {
 public:
  virtual ~DialogPresenter() = default;
  // The chosen path, or nothing when the user cancelled.
  virtual std::optional<std::string> save(const SaveDialogRequest& request) = 0;
  // The chosen files or folders; empty when the user cancelled.
  virtual std::vector<std::string> open(const OpenDialogRequest& request) = 0;
  // Returns when the box is closed.
  virtual void message(const MessageBoxRequest& request) = 0;
};

// Commands: save, open, message. Paths the user picks enter the fs scope; a
// message box without a title is titled `default_title`. All three must
// outlive the commands.
BlockingCommands dialog_commands(DialogPresenter& presenter, FsAccess& access, const std::string& default_title);

// The plug-in "dialog" with its page script; message boxes are titled with
// the package name unless the page gives a title. The web view's downloads
// ask for their path in the save dialog and end with a saved-file notice.
shell::PluginBuilder dialog_plugin(std::shared_ptr<DialogPresenter> presenter, std::shared_ptr<FsAccess> access,
                                   std::string page_script);

}  // namespace drevanto::plugins
