// The shell's core plug-ins, registered in the order path, event, window,
// webview, app, resources, image, menu. They answer the cheap commands that
// mean something here; any other granted command is "not found".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "plugins/plugin.hpp"

namespace drevanto::plugins {

struct AppIdentity {
  std::string name;
  std::string version;
  std::string identifier;
  std::string shell_version;
};

// What the window commands read. The shell's implementation reads the GTK
// window on the main thread; calls come from worker threads.
class WindowState {
 public:
  struct Size {
    int width = 0;
    int height = 0;
  };
  virtual ~WindowState() = default;
  virtual std::string title() = 0;
  virtual Size inner_size() = 0;  // physical pixels
  virtual bool is_maximized() = 0;
  virtual bool is_fullscreen() = 0;
};

// The window state must outlive the plug-ins.
std::vector<std::unique_ptr<Plugin>> make_core_plugins(AppIdentity identity, WindowState& window);

}  // namespace drevanto::plugins
