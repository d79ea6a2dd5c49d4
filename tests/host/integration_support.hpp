// Helpers of the integration tests: private homes for child processes, and a
// look at the X display the children draw on.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// After gtest: Xlib defines macros (None, Bool) that gtest's headers use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace drevanto::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The longest a test waits for an event it expects (a window, a line, an exit):
// only a guard against a hang, far above what a machine busy with other work takes.
inline constexpr std::chrono::seconds kEventCeiling{180};

class TempHome {
 public:
  TempHome() {
    g_autofree gchar* dir = g_dir_make_tmp("drevanto-test-XXXXXX", nullptr);
    path_ = dir;
  }
  ~TempHome() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The environment of a child: ours, with private data and cache folders.
inline std::vector<std::string> child_environment(const TempHome& home, bool with_display = true) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    for (const auto* dropped : {"XDG_DATA_HOME=", "XDG_CACHE_HOME=", "DISPLAY=", "WAYLAND_DISPLAY="}) {
      if (text.starts_with(dropped)) goto skip;
    }
    env.push_back(text);
  skip:;
  }
  env.push_back("XDG_DATA_HOME=" + (home.path() / "data").string());
  env.push_back("XDG_CACHE_HOME=" + (home.path() / "cache").string());
  env.push_back("NO_AT_BRIDGE=1");
  if (with_display && g_getenv("DISPLAY")) env.push_back(std::string("DISPLAY=") + g_getenv("DISPLAY"));
  return env;
}

inline std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

struct Finished {
  int status = -1;  // exit status, or -1 when the child did not exit normally
  std::string out;
  std::string err;
};

inline Finished run_to_end(std::vector<std::string> argv, std::vector<std::string> env) {
  auto args = c_strings(argv);
  auto envp = c_strings(env);
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint wait_status = 0;
  GError* error = nullptr;
  Finished finished;
  if (!g_spawn_sync(nullptr, args.data(), envp.data(), G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &wait_status,
                    &error)) {
    ADD_FAILURE() << "spawn failed: " << error->message;
    g_clear_error(&error);
    return finished;
  }
  finished.out = out ? out : "";
  finished.err = err ? err : "";
  g_free(out);
  g_free(err);
  if (WIFEXITED(wait_status)) finished.status = WEXITSTATUS(wait_status);
  return finished;
}

// Runs SCRIPT in the page of the test-only host and gives its report.
inline nlohmann::json probe(const TempHome& home, const std::string& script) {
  const Finished finished = run_to_end({DREVANTO_PROBE_EXE, script}, child_environment(home));
  EXPECT_EQ(finished.status, 0) << finished.err;
  const auto report = nlohmann::json::parse(finished.out, nullptr, false);
  EXPECT_FALSE(report.is_discarded()) << finished.out;
  EXPECT_FALSE(report.contains("error")) << report.dump();
  return report;
}

// A viewable top-level window of process `pid`.
class XSession {
 public:
  XSession() : display_(XOpenDisplay(nullptr)) {
    // Windows of other tests come and go while we look; a vanished window is
    // no reason to end the test process, which Xlib's default handler does.
    XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
  }
  ~XSession() {
    if (display_) XCloseDisplay(display_);
  }
  bool connected() const { return display_ != nullptr; }

  std::optional<Window> find_window(pid_t pid) {
    const Atom pid_atom = XInternAtom(display_, "_NET_WM_PID", True);
    if (pid_atom == None) return std::nullopt;
    Window root_return, parent;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children, &count)) {
      return std::nullopt;
    }
    std::optional<Window> found;
    for (unsigned i = 0; i < count && !found; ++i) {
      XWindowAttributes attributes;
      if (!XGetWindowAttributes(display_, children[i], &attributes) || attributes.map_state != IsViewable) continue;
      if (window_pid(children[i], pid_atom) == pid) found = children[i];
    }
    if (children) XFree(children);
    return found;
  }

  std::string title(Window window) {
    char* name = nullptr;
    std::string text;
    if (XFetchName(display_, window, &name) && name) text = name;
    if (name) XFree(name);
    return text;
  }

  std::pair<int, int> size(Window window) {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, window, &attributes);
    return {attributes.width, attributes.height};
  }

  // What a window manager sends when the user clicks the close button.
  void request_close(Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
  }

 private:
  long window_pid(Window window, Atom pid_atom) {
    Atom type;
    int format;
    unsigned long items, remaining;
    unsigned char* data = nullptr;
    long pid = -1;
    if (XGetWindowProperty(display_, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &remaining,
                           &data) == Success &&
        data && items == 1) {
      pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data) XFree(data);
    return pid;
  }

  Display* display_;
};

inline std::optional<int> wait_for_exit(pid_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

// A child process left running, its standard output on a pipe.
class RunningChild {
 public:
  RunningChild(std::vector<std::string> argv, std::vector<std::string> env) {
    auto args = c_strings(argv);
    auto envp = c_strings(env);
    GError* error = nullptr;
    const auto flags = static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDERR_TO_DEV_NULL);
    if (!g_spawn_async_with_pipes(nullptr, args.data(), envp.data(), flags, nullptr, nullptr, &pid_, nullptr, &out_,
                                  nullptr, &error)) {
      ADD_FAILURE() << "spawn failed: " << error->message;
      g_clear_error(&error);
    }
  }
  ~RunningChild() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;

  GPid pid() const { return pid_; }

  // The next line of output, or nothing when none comes in time.
  std::optional<std::string> read_line(std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      if (std::chrono::steady_clock::now() >= until || out_ < 0) return std::nullopt;
      char chunk[4096];
      const ssize_t got = read_ready(chunk, sizeof chunk);
      if (got < 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  // False once it has ended (and it is then reaped).
  bool running() {
    if (!exited_ && waitpid(pid_, nullptr, WNOHANG) == pid_) exited_ = true;
    return !exited_;
  }

  std::optional<int> wait(std::chrono::seconds limit) {
    auto status = wait_for_exit(pid_, limit);
    if (status) exited_ = true;
    return status;
  }

 private:
  ssize_t read_ready(char* chunk, std::size_t size) {
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(out_, &ready);
    timeval tick{0, 100000};
    if (select(out_ + 1, &ready, nullptr, nullptr, &tick) <= 0) return 0;
    const ssize_t got = ::read(out_, chunk, size);
    return got <= 0 ? -1 : got;
  }

  GPid pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
  std::string buffer_;
};

// Waits for a viewable window of `pid`.
inline std::optional<Window> wait_for_window(XSession& x, pid_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (auto window = x.find_window(pid)) return window;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

}  // namespace drevanto::test
