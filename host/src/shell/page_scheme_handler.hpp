// Connects the page scheme of a web context to the asset table.
#pragma once

#include <webkit2/webkit2.h>

namespace drevanto::shell {

class App;

// Registers the page scheme as secure and CORS-enabled and answers its
// requests: decoded on the app's workers, finished on the main thread.
void register_page_scheme(App& app, WebKitWebContext* context);

}  // namespace drevanto::shell
