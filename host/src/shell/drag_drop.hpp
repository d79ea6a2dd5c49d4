// Native file drops: the shell takes drags that carry files, so their drop
// never reaches the page, and reports each step to its listeners.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace drevanto::shell {

struct DragDropEvent {
  enum class Kind { Enter, Over, Drop, Leave };
  Kind kind = Kind::Enter;
  std::vector<std::string> paths;  // for Enter and Drop
  double x = 0;                    // position in the web view, for Enter, Over and Drop
  double y = 0;
};

using DragDropListener = std::function<void(const DragDropEvent&)>;

// The local file paths named by a "text/uri-list" payload; other URIs and
// comment lines are left out.
std::vector<std::string> paths_from_uri_list(std::string_view uri_list);

}  // namespace drevanto::shell
