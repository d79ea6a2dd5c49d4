#include "file_presenter.hpp"

#include <fstream>
#include <sstream>

namespace drevanto::e2e {

FilePresenter::FilePresenter(std::string folder)
    : answers_path_(folder + "/answers"), log_path_(folder + "/dialogs.log") {}

// Takes the first line of the answers file; nothing when none is left or it says "cancel".
std::optional<std::string> FilePresenter::take_answer() {
  std::ifstream in(answers_path_);
  std::string first;
  if (!std::getline(in, first)) return std::nullopt;
  std::ostringstream rest;
  rest << in.rdbuf();
  in.close();
  std::ofstream(answers_path_, std::ios::trunc) << rest.str();
  if (first == "cancel") return std::nullopt;
  return first;
}

void FilePresenter::log(const nlohmann::json& entry) {
  std::ofstream(log_path_, std::ios::app) << entry.dump() << '\n';
}

void FilePresenter::save(const plugins::SaveDialogRequest& request, plugins::SaveDone done) {
  auto answer = take_answer();
  log({{"dialog", "save"},
       {"suggestedName", request.suggested_name},
       {"answer", answer ? nlohmann::json(*answer) : nullptr}});
  done(std::move(answer));
}

void FilePresenter::open(const plugins::OpenDialogRequest&, plugins::OpenDone done) {
  log({{"dialog", "open"}, {"answer", nlohmann::json::array()}});
  done({});
}

void FilePresenter::message(const plugins::MessageBoxRequest& request, plugins::MessageDone done) {
  log({{"dialog", "message"}, {"title", request.title}, {"message", request.message}});
  done({});
}

}  // namespace drevanto::e2e
