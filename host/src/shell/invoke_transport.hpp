// The invoke transport: carries the page's invoke calls to App::dispatch and
// the replies back to the page.
#pragma once

#include <webkit2/webkit2.h>

#include <string_view>

namespace drevanto::shell {

class App;

// Once per web context, before any web view exists (schemes, security).
void attach_invoke_transport(App& app, WebKitWebContext* context);

// The secret that the bridge's invoke relay sends with every request, made
// once per run; the host reads the body of no request without it. Exposed for
// test hosts that send requests of their own.
std::string_view bridge_token();

// Once per web view, before any other page script is added, so the internal
// bridge object exists when the global bridge scripts run.
void attach_invoke_transport(App& app, WebKitWebView* view, WebKitUserContentManager* content);

}  // namespace drevanto::shell
