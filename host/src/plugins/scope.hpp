// The scopes the plug-ins consult: the file-system runtime scope, which the
// dialogs and native drops grow, and the opener's URL check.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace drevanto::plugins {

class PathScope {
 public:
  virtual ~PathScope() = default;
  virtual void allow_file(const std::string& path) = 0;
  // A folder and its direct entries, or everything below it when recursive.
  virtual void allow_directory(const std::string& path, bool recursive) = 0;
  // Nothing when the path may be used, otherwise the refusal text.
  virtual std::optional<std::string> check(const std::string& path) const = 0;
};

// Nothing when the URL may be opened, otherwise the refusal text.
using UrlCheck = std::function<std::optional<std::string>(const std::string& url)>;

}  // namespace drevanto::plugins
