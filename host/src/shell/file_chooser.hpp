// The web view's file choosers (an <input type=file> clicked) are answered by
// the app's own chooser, so that the host knows each file the page is given.
#pragma once

#include <webkit2/webkit2.h>

namespace drevanto::shell {

class App;

// Every chooser of the view asks App::pick_files, with its multiple selection
// and its accept filter's MIME types; the chosen files go into the request as
// the engine's own chooser puts them, and a cancel cancels it.
void answer_file_choosers(App& app, WebKitWebView* view);

}  // namespace drevanto::shell
