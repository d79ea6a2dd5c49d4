/*
 * Answers each save, open and message request at once from files in the test's folder, and appends
 * one JSON line to dialogs.log for every request. Each save or open dialog removes one line from
 * its own answers file, so the two queues never mix. The presenter holds only the three paths and
 * reopens the files on every call, so a test can add answers while the program runs.
 */
#include "file_presenter.hpp"

#include <fstream>
#include <sstream>

namespace drevanto::e2e {

FilePresenter::FilePresenter(std::string folder)
    : answers_path_(folder + "/answers"),
      open_answers_path_(folder + "/open-answers"),
      log_path_(folder + "/dialogs.log") {}

// Takes the first line of an answers file; nothing when none is left or it says "cancel".
std::optional<std::string> FilePresenter::take_answer(const std::string& path) {
  std::ifstream in(path);
  std::string first;
  // A missing or empty file fails here and is left as it was.
  if (!std::getline(in, first)) return std::nullopt;
  std::ostringstream rest;
  rest << in.rdbuf();
  in.close();
  // The rest is written back, so the line just read, a "cancel" included, is gone for the next
  // dialog.
  std::ofstream(path, std::ios::trunc) << rest.str();
  if (first == "cancel") return std::nullopt;
  return first;
}

void FilePresenter::log(const nlohmann::json& entry) {
  std::ofstream(log_path_, std::ios::app) << entry.dump() << '\n';
}

void FilePresenter::save(const plugins::SaveDialogRequest& request, plugins::SaveDone done) {
  auto answer = take_answer(answers_path_);
  log({{"dialog", "save"},
       {"suggestedName", request.suggested_name},
       {"answer", answer ? nlohmann::json(*answer) : nullptr}});
  done(std::move(answer));
}

void FilePresenter::open(const plugins::OpenDialogRequest& request, plugins::OpenDone done) {
  std::vector<std::string> paths;
  // An unparseable line, a value that is not an array, or a cancel all give an empty list; items
  // that are not strings are dropped.
  if (const auto answer = take_answer(open_answers_path_)) {
    const auto listed = nlohmann::json::parse(*answer, nullptr, false);
    if (listed.is_array()) {
      for (const auto& path : listed) {
        if (path.is_string()) paths.push_back(path.get<std::string>());
      }
    }
  }
  log({{"dialog", "open"}, {"multiple", request.multiple}, {"mimeTypes", request.mime_types}, {"answer", paths}});
  done(std::move(paths));
}

void FilePresenter::message(const plugins::MessageBoxRequest& request, plugins::MessageDone done) {
  log({{"dialog", "message"}, {"title", request.title}, {"message", request.message}});
  done({});
}

}  // namespace drevanto::e2e
