#include "plugins/dialog.hpp"

#include <filesystem>

#include "plugins/args.hpp"
#include "shell/app.hpp"

namespace drevanto::plugins {

namespace {

using nlohmann::json;
using shell::InvokeRequest;
using shell::InvokeResponder;
using shell::rejected;
using shell::resolved;
using shell::Result;

// The `options` object of save and open; its own fields are read by the caller.
Result<const json*> options_arg(const InvokeRequest& request, std::string_view expected) {
  auto options = value_arg(request, "options");
  if (options.ok() && !options.value()->is_object()) {
    return Result<const json*>::failure(
        invalid_args(command_name(request), "options", type_mismatch(*options.value(), expected)));
  }
  return options;
}

// Reads one optional field of `options`, wrapping a mismatch in the invalid-args text.
template <class T>
bool read_field(const InvokeRequest& request, Result<T> field, T& out, std::string& error) {
  if (!field.ok()) {
    error = invalid_args(command_name(request), "options", field.error());
    return false;
  }
  out = std::move(field.value());
  return true;
}

void save(DialogPresenter& presenter, FsAccess& access, InvokeRequest request, InvokeResponder responder) {
  auto options = options_arg(request, "struct SaveDialogOptions");
  if (!options.ok()) return responder(rejected(options.error()));
  std::optional<std::string> default_path;
  SaveDialogRequest dialog;
  std::string error;
  if (!read_field(request, optional_string_field(*options.value(), "defaultPath"), default_path, error) ||
      !read_field(request, optional_string_field(*options.value(), "title"), dialog.title, error)) {
    return responder(rejected(error));
  }
  // Only the last component is proposed; the chooser starts in its own folder.
  if (default_path) dialog.suggested_name = std::filesystem::path(*default_path).filename();

  // Answered by the dialog's response, however late; the request holds no thread meanwhile.
  SaveDone done([&access, responder = std::move(responder)](std::optional<std::string> chosen) mutable {
    if (!chosen || chosen->empty()) return responder(resolved(nullptr));
    access.scope.allow_file(*chosen);
    responder(resolved(*chosen));
  });
  presenter.save(dialog, std::move(done));
}

void open(DialogPresenter& presenter, FsAccess& access, InvokeRequest request, InvokeResponder responder) {
  auto options = options_arg(request, "struct OpenDialogOptions");
  if (!options.ok()) return responder(rejected(options.error()));
  OpenDialogRequest dialog;
  bool recursive = false;
  std::string error;
  const json& fields = *options.value();
  if (!read_field(request, optional_bool_field(fields, "multiple"), dialog.multiple, error) ||
      !read_field(request, optional_bool_field(fields, "directory"), dialog.directory, error) ||
      !read_field(request, optional_bool_field(fields, "recursive"), recursive, error) ||
      !read_field(request, optional_string_field(fields, "defaultPath"), dialog.default_path, error) ||
      !read_field(request, optional_string_field(fields, "title"), dialog.title, error)) {
    return responder(rejected(error));
  }

  OpenDone done(
      [&access, dialog, recursive, responder = std::move(responder)](std::vector<std::string> chosen) mutable {
        if (chosen.empty()) return responder(resolved(nullptr));
        for (const auto& path : chosen) {
          if (dialog.directory) {
            access.scope.allow_directory(path, recursive);
          } else {
            access.scope.allow_file(path);
          }
        }
        if (!dialog.multiple) return responder(resolved(chosen.front()));
        responder(resolved(json(chosen)));
      });
  presenter.open(dialog, std::move(done));
}

void message(DialogPresenter& presenter, const std::string& default_title, InvokeRequest request,
             InvokeResponder responder) {
  auto text = string_arg(request, "message");
  if (!text.ok()) return responder(rejected(text.error()));
  MessageBoxRequest box{default_title, text.value()};
  auto title = optional_string_field(*request.json_body(), "title");
  if (!title.ok()) return responder(rejected(invalid_args(command_name(request), "title", title.error())));
  if (title.value()) box.title = *title.value();
  MessageDone done([responder = std::move(responder)](MessageBoxClosed) mutable { responder(resolved(nullptr)); });
  presenter.message(box, std::move(done));
}

// The same words as the page's own notice of a failed save. The path was the user's choice
// in the dialog, so a download that worked needs no notice.
std::string failed_download_notice(const std::string& path, const std::string& reason) {
  return "Salvataggio non riuscito:\n\n" + path + "\n\n" + reason;
}

}  // namespace

DialogCommands dialog_commands(DialogPresenter& presenter, FsAccess& access, const std::string& default_title) {
  DialogCommands commands;
  commands["save"] = [&presenter, &access](InvokeRequest request, InvokeResponder responder) {
    save(presenter, access, std::move(request), std::move(responder));
  };
  commands["open"] = [&presenter, &access](InvokeRequest request, InvokeResponder responder) {
    open(presenter, access, std::move(request), std::move(responder));
  };
  commands["message"] = [&presenter, &default_title](InvokeRequest request, InvokeResponder responder) {
    message(presenter, default_title, std::move(request), std::move(responder));
  };
  return commands;
}

shell::PluginBuilder dialog_plugin(std::shared_ptr<DialogPresenter> presenter, std::shared_ptr<FsAccess> access,
                                   std::string page_script) {
  // The package name is read from the app once it is built, before any command runs.
  auto default_title = std::make_shared<std::string>();
  shell::PluginBuilder builder("dialog");
  // Each command shows its dialog and returns; the dialog's answer replies later.
  for (auto& [name, command] : dialog_commands(*presenter, *access, *default_title)) {
    builder.command(name, std::move(command));
  }
  // Holds what the commands refer to for as long as the plug-in lives.
  builder.setup([presenter, access, default_title](shell::App& app) -> std::optional<std::string> {
    *default_title = app.context().package_info.name;
    // The web view's downloads take the save dialog too, and say why one failed.
    app.set_download_dialogs({
        [presenter](const std::string& suggested_name, shell::Completion<std::optional<std::string>> done) {
          presenter->save({std::filesystem::path(suggested_name).filename(), std::nullopt}, std::move(done));
        },
        [presenter, default_title](const std::string& path, const std::string& reason) {
          presenter->message({*default_title, failed_download_notice(path, reason)},
                             MessageDone([](MessageBoxClosed) {}));
        },
    });
    app.set_file_chooser([presenter](const shell::FilePickRequest& pick, OpenDone done) {
      OpenDialogRequest dialog;
      dialog.multiple = pick.multiple;
      dialog.mime_types = pick.mime_types;
      presenter->open(dialog, std::move(done));
    });
    return std::nullopt;
  });
  builder.page_script(std::move(page_script));
  return builder;
}

}  // namespace drevanto::plugins
