// The real executable under X: its window, its exit statuses and the
// persistence of the page's storage. Each test runs the program as a child
// process with its own data and cache folders.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

// After gtest: Xlib defines macros (None, Bool) that gtest's headers use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
std::vector<std::string> child_environment(const TempHome& home, bool with_display = true) {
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

std::vector<char*> c_strings(std::vector<std::string>& texts) {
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

Finished run_to_end(std::vector<std::string> argv, std::vector<std::string> env) {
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
nlohmann::json probe(const TempHome& home, const std::string& script) {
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

std::optional<int> wait_for_exit(pid_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

TEST(Application, OpensItsWindowAndExitsZeroWhenItIsClosed) {
  XSession x;
  ASSERT_TRUE(x.connected()) << "no X display";
  TempHome home;
  std::vector<std::string> argv{DREVANTO_EXE};
  auto env = child_environment(home);
  auto args = c_strings(argv);
  auto envp = c_strings(env);
  GPid pid = 0;
  GError* error = nullptr;
  ASSERT_TRUE(g_spawn_async(
      nullptr, args.data(), envp.data(),
      static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
      nullptr, nullptr, &pid, &error))
      << error->message;

  std::optional<Window> window;
  for (int i = 0; i < 600 && !window; ++i) {
    window = x.find_window(pid);
    if (!window) std::this_thread::sleep_for(50ms);
  }
  if (!window) kill(pid, SIGKILL);
  ASSERT_TRUE(window) << "no window appeared";
  EXPECT_EQ(x.title(*window), "drevanto");
  EXPECT_EQ(x.size(*window), std::make_pair(800, 600));

  // The probe tests below look into the page; here the window is closed.
  x.request_close(*window);
  const auto status = wait_for_exit(pid, 30s);
  if (!status) kill(pid, SIGKILL);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(fs::is_directory(home.path() / "data" / "app.drevanto.desktop"));
}

TEST(Application, WithoutADisplayExits101WithTheRunFailureMessage) {
  TempHome home;
  const Finished finished = run_to_end({DREVANTO_EXE}, child_environment(home, false));
  EXPECT_EQ(finished.status, 101);
  EXPECT_EQ(finished.err,
            "error while running the drevanto application: cannot initialise GTK: no display available\n");
  EXPECT_EQ(finished.out, "");
}

TEST(Application, AFailingContextBuilderPrintsOneLineAndExits101) {
  TempHome home;
  const Finished finished = run_to_end({DREVANTO_PROBE_EXE, "--fail-context"}, child_environment(home));
  EXPECT_EQ(finished.status, 101);
  EXPECT_EQ(finished.err, "failed to create the generated application context\n");
  EXPECT_EQ(finished.out, "");
}

TEST(Application, ServesThePageOnASecureOriginAndKeepsItsTitle) {
  TempHome home;
  const auto report = probe(home, R"(
    document.title = 'Changed by the page';
    await new Promise((resolve) => setTimeout(resolve, 300));
    const missing = await fetch('/no/such/file?v=1');
    return {
      href: location.href, origin: location.origin, secure: isSecureContext,
      subtle: typeof crypto.subtle, jspdf: typeof window.jspdf,
      lang: document.documentElement.lang, missingStatus: missing.status,
      missingType: missing.headers.get('Content-Type'), missingIsPage: (await missing.text()).includes('<html'),
      width: innerWidth, height: innerHeight,
    };
  )");
  const auto& result = report["result"];
  EXPECT_EQ(result["href"], "drevanto://localhost/index.html");
  EXPECT_EQ(result["secure"], true);
  EXPECT_EQ(result["subtle"], "object");
  EXPECT_EQ(result["jspdf"], "object");
  EXPECT_EQ(result["lang"], "it");
  EXPECT_EQ(result["missingStatus"], 200);
  EXPECT_EQ(result["missingType"], "text/html");
  EXPECT_EQ(result["missingIsPage"], true);
  EXPECT_EQ(result["width"], 800);
  EXPECT_EQ(result["height"], 600);
  EXPECT_EQ(report["windowTitle"], "drevanto");
}

TEST(Application, KeepsThePagesDatabaseAndLocalStorageAcrossRuns) {
  TempHome home;
  const std::string open_db = R"(
    const db = await new Promise((resolve, reject) => {
      const request = indexedDB.open('probe', 1);
      request.onupgradeneeded = () => request.result.createObjectStore('items');
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error);
    });
  )";
  const auto written = probe(home, open_db + R"(
    await new Promise((resolve, reject) => {
      const tx = db.transaction('items', 'readwrite');
      tx.objectStore('items').put({secret: 'kept'}, 'first');
      tx.oncomplete = resolve;
      tx.onerror = () => reject(tx.error);
    });
    db.close();
    localStorage.setItem('vault-lang', 'en');
    return 'written';
  )");
  EXPECT_EQ(written["result"], "written");

  const auto read = probe(home, open_db + R"(
    const value = await new Promise((resolve, reject) => {
      const request = db.transaction('items').objectStore('items').get('first');
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error);
    });
    return {value, lang: localStorage.getItem('vault-lang')};
  )");
  EXPECT_EQ(read["result"]["value"], nlohmann::json({{"secret", "kept"}}));
  EXPECT_EQ(read["result"]["lang"], "en");

  // A fresh home starts empty.
  TempHome other;
  const auto fresh = probe(other, "return localStorage.getItem('vault-lang');");
  EXPECT_TRUE(fresh["result"].is_null());
}

}  // namespace
