// The web view's downloads (a library's save, a link with a download name)
// go where the app's download dialogs say, never silently into a folder of
// the engine's choosing.
#pragma once

#include <webkit2/webkit2.h>

namespace drevanto::shell {

class App;

// Once per web context: every download waits for App::download_dialogs().
void route_downloads(App& app, WebKitWebContext* context);

}  // namespace drevanto::shell
