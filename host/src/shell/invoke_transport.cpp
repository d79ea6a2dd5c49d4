#include "shell/invoke_transport.hpp"

#include "shell/app.hpp"

namespace drevanto::shell {

// The page cannot invoke commands until the transport is in place.
void attach_invoke_transport(App&, WebKitWebContext*) {}

void attach_invoke_transport(App&, WebKitWebView*, WebKitUserContentManager*) {}

}  // namespace drevanto::shell
