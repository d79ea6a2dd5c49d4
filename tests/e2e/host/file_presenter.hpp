// Answers the native dialogs from files a test writes, in place of the GTK
// dialogs. In the folder given:
//   answers      the next save dialogs' answers, one a line: a path, or "cancel";
//                a dialog with no answer left is cancelled. The web view's
//                downloads (the PDF recap) ask the same save dialog, in turn
//   open-answers the next open dialogs' and file choosers' answers, one a line:
//                a JSON array of paths, or "cancel"; none left: cancelled
//   dialogs.log  one JSON object a line for every dialog shown:
//                {"dialog":"save","suggestedName":...,"answer":path|null}
//                {"dialog":"open","multiple":...,"mimeTypes":[...],"answer":[paths]}
//                {"dialog":"message","title":...,"message":...}
#pragma once

#include <string>

#include "plugins/dialog.hpp"

namespace drevanto::e2e {

class FilePresenter final : public plugins::DialogPresenter {
 public:
  explicit FilePresenter(std::string folder);

  // Each dialog is answered at once.
  void save(const plugins::SaveDialogRequest& request, plugins::SaveDone done) override;
  void open(const plugins::OpenDialogRequest& request, plugins::OpenDone done) override;
  void message(const plugins::MessageBoxRequest& request, plugins::MessageDone done) override;

 private:
  std::optional<std::string> take_answer(const std::string& path);
  void log(const nlohmann::json& entry);

  std::string answers_path_;
  std::string open_answers_path_;
  std::string log_path_;
};

}  // namespace drevanto::e2e
