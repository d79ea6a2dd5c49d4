// Benchmark host: the real application, which prints the monotonic clock in
// nanoseconds when its page has finished loading, then closes its window.
#include <time.h>

#include <cstdio>

#include "lib/drevanto.hpp"

int main() {
  drevanto::RunOverrides overrides;
  overrides.hooks.web_view_created = [](drevanto::shell::App&, WebKitWebView* view) {
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer) {
                       if (event != WEBKIT_LOAD_FINISHED) return;
                       timespec now{};
                       clock_gettime(CLOCK_MONOTONIC, &now);
                       std::printf("%lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
                       std::fflush(stdout);
                       gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(view)));
                     }),
                     nullptr);
  };
  drevanto::run_with(std::move(overrides));
}
