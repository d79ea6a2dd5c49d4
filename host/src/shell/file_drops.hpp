// Native file drops on a web view: a drag that carries a URI list is taken by
// the shell. Its motion still reaches the page, its drop does not; the steps
// are announced to the page's scripts as events, and the dropped paths go to
// `dropped`. Drags without files are left to the web view.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <vector>

namespace drevanto::shell {

// The events the page's scripts may listen for through the bridge.
inline constexpr const char* drag_enter_event = "drevanto://drag-enter";
inline constexpr const char* drag_over_event = "drevanto://drag-over";
inline constexpr const char* drag_drop_event = "drevanto://drag-drop";
inline constexpr const char* drag_leave_event = "drevanto://drag-leave";

using DroppedPaths = std::function<void(const std::vector<std::string>& paths)>;

// Main thread; lives as long as the web view.
void take_file_drops(WebKitWebView* view, DroppedPaths dropped);

}  // namespace drevanto::shell
