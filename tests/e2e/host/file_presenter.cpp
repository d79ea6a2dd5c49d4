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

std::optional<std::string> FilePresenter::save(const plugins::SaveDialogRequest& request) {
  std::lock_guard lock(mutex_);
  auto answer = take_answer();
  log({{"dialog", "save"},
       {"suggestedName", request.suggested_name},
       {"answer", answer ? nlohmann::json(*answer) : nullptr}});
  return answer;
}

std::vector<std::string> FilePresenter::open(const plugins::OpenDialogRequest&) {
  std::lock_guard lock(mutex_);
  log({{"dialog", "open"}, {"answer", nlohmann::json::array()}});
  return {};
}

void FilePresenter::message(const plugins::MessageBoxRequest& request) {
  std::lock_guard lock(mutex_);
  log({{"dialog", "message"}, {"title", request.title}, {"message", request.message}});
}

}  // namespace drevanto::e2e
