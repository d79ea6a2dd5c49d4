#include "plugins/dialog.hpp"

#include <filesystem>

#include "plugins/args.hpp"

namespace drevanto::plugins {

namespace {

using nlohmann::json;

// The `options` object of save and open; its own fields are read by the caller.
Result<json> options_arg(const CommandRequest& request, std::string_view expected) {
  auto options = value_arg(request, "options");
  if (options.ok() && !options.value().is_object()) {
    return Result<json>::failure(
        invalid_args(request.name, "options", type_mismatch(options.value(), expected)));
  }
  return options;
}

// Reads one optional field of `options`, wrapping a mismatch in the invalid-args text.
template <class T>
bool read_field(const CommandRequest& request, Result<T> field, T& out, std::string& error) {
  if (!field.ok()) {
    error = invalid_args(request.name, "options", field.error());
    return false;
  }
  out = std::move(field.value());
  return true;
}

Reply save(DialogPresenter& presenter, PathScope& scope, CommandRequest& request) {
  const auto options = options_arg(request, "struct SaveDialogOptions");
  if (!options.ok()) return Reply::failure(options.error());
  std::optional<std::string> default_path;
  SaveDialogRequest dialog;
  std::string error;
  if (!read_field(request, optional_string_field(options.value(), "defaultPath"), default_path,
                  error) ||
      !read_field(request, optional_string_field(options.value(), "title"), dialog.title, error)) {
    return Reply::failure(error);
  }
  // Only the last component is proposed; the chooser starts in its own folder.
  if (default_path) dialog.suggested_name = std::filesystem::path(*default_path).filename();

  const auto chosen = presenter.save(dialog);
  if (!chosen || chosen->empty()) return Reply::success(nullptr);
  scope.allow_file(*chosen);
  return Reply::success(*chosen);
}

Reply open(DialogPresenter& presenter, PathScope& scope, CommandRequest& request) {
  const auto options = options_arg(request, "struct OpenDialogOptions");
  if (!options.ok()) return Reply::failure(options.error());
  OpenDialogRequest dialog;
  bool recursive = false;
  std::string error;
  const json& fields = options.value();
  if (!read_field(request, optional_bool_field(fields, "multiple"), dialog.multiple, error) ||
      !read_field(request, optional_bool_field(fields, "directory"), dialog.directory, error) ||
      !read_field(request, optional_bool_field(fields, "recursive"), recursive, error) ||
      !read_field(request, optional_string_field(fields, "defaultPath"), dialog.default_path,
                  error) ||
      !read_field(request, optional_string_field(fields, "title"), dialog.title, error)) {
    return Reply::failure(error);
  }

  const auto chosen = presenter.open(dialog);
  if (chosen.empty()) return Reply::success(nullptr);
  for (const auto& path : chosen) {
    if (dialog.directory) {
      scope.allow_directory(path, recursive);
    } else {
      scope.allow_file(path);
    }
  }
  if (!dialog.multiple) return Reply::success(chosen.front());
  return Reply::success(json(chosen));
}

Reply message(DialogPresenter& presenter, const std::string& default_title,
              CommandRequest& request) {
  const auto text = string_arg(request, "message");
  if (!text.ok()) return Reply::failure(text.error());
  MessageBoxRequest box{default_title, text.value()};
  const auto title = optional_string_field(request.args, "title");
  if (!title.ok()) return Reply::failure(invalid_args(request.name, "title", title.error()));
  if (title.value()) box.title = *title.value();
  presenter.message(box);
  return Reply::success(nullptr);
}

}  // namespace

std::unique_ptr<Plugin> make_dialog_plugin(DialogPresenter& presenter, PathScope& scope,
                                           std::string default_title, std::string page_script) {
  Plugin::CommandTable commands;
  commands["save"] = [&presenter, &scope](CommandRequest& request) {
    return save(presenter, scope, request);
  };
  commands["open"] = [&presenter, &scope](CommandRequest& request) {
    return open(presenter, scope, request);
  };
  commands["message"] = [&presenter, title = std::move(default_title)](CommandRequest& request) {
    return message(presenter, title, request);
  };
  return std::make_unique<Plugin>("dialog", std::move(page_script), std::move(commands));
}

}  // namespace drevanto::plugins
