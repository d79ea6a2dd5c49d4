// Connects a web view's drag-and-drop signals to the app's drop listeners.
#pragma once

#include <webkit2/webkit2.h>

namespace drevanto::shell {

class App;

// Takes drags that carry files: their motion still reaches the web view, their
// drop does not; every step is reported through App::report_drag_drop.
void take_file_drops(App& app, WebKitWebView* view);

}  // namespace drevanto::shell
