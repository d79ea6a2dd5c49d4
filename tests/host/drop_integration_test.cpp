// Files dragged from another program onto the window: the shell takes the
// drop and reports the paths; the page sees the drag pass but gets no drop.
// The pointer is moved with xdotool, so nothing else may draw meanwhile
// (the test runs alone).
#include "integration_support.hpp"

namespace {

using namespace drevanto::test;

bool xdotool(const std::string& arguments) { return std::system(("xdotool " + arguments).c_str()) == 0; }

std::string at(int x, int y) { return " mousemove " + std::to_string(x) + " " + std::to_string(y); }

// Drags from the source's window onto the point given in `app`'s window, one step
// at a time: the button goes down, the pointer leaves the source once the drag has
// begun, moves on once the window under it has taken the drag until the page has
// seen the drag pass, and the button goes up.
void drag(RunningChild& source, RunningChild& app, int from_x, int from_y, int to_x, int to_y) {
  ASSERT_TRUE(xdotool(at(from_x, from_y) + " mousedown 1" + at(from_x - 20, from_y + 10)));
  ASSERT_EQ(source.read_line(kEventCeiling), "drag-begin");
  ASSERT_TRUE(xdotool(at((from_x + to_x) / 2, (from_y + to_y) / 2) + at(to_x + 10, to_y) + at(to_x, to_y)));
  ASSERT_EQ(source.read_line(kEventCeiling), "accepted");
  // A pixel back and forth, a motion for the page to hear of, until it says it has.
  std::optional<std::string> line;
  const auto until = std::chrono::steady_clock::now() + kEventCeiling;
  for (int step = 0; !line && std::chrono::steady_clock::now() < until; ++step) {
    ASSERT_TRUE(xdotool(at(to_x + step % 2, to_y)));
    line = app.read_line(1s);
  }
  ASSERT_EQ(line, R"({"dragover":true})");
  ASSERT_TRUE(xdotool("mouseup 1"));
}

TEST(NativeDrop, TheShellTakesDroppedFilesAndThePageGetsNone) {
  XSession x;
  ASSERT_TRUE(x.connected()) << "no X display";
  TempHome home;
  const std::string dropped = (home.path() / "dropped.txt").string();

  RunningChild app({DREVANTO_PROBE_EXE, "--drops"}, child_environment(home));
  XSession display;
  ASSERT_TRUE(wait_for_window(display, app.pid(), kEventCeiling)) << "no window appeared";
  ASSERT_EQ(app.read_line(kEventCeiling), R"({"ready":true})");

  RunningChild source({DRAG_SOURCE_EXE, dropped}, child_environment(home));
  ASSERT_TRUE(wait_for_window(display, source.pid(), kEventCeiling)) << "no drag source appeared";
  drag(source, app, 1100, 200, 400, 300);
  if (HasFatalFailure()) xdotool("mouseup 1");
  ASSERT_FALSE(HasFatalFailure());

  const auto line = app.read_line(kEventCeiling);
  ASSERT_TRUE(line) << "the shell reported no drop";
  const auto report = nlohmann::json::parse(*line);
  const auto& shell = report["shell"];
  ASSERT_GE(shell.size(), 2u) << report.dump();
  EXPECT_EQ(shell.front(), nlohmann::json({{"kind", "enter"}, {"paths", {dropped}}}));
  EXPECT_EQ(shell.back(), nlohmann::json({{"kind", "drop"}, {"paths", {dropped}}}));
  // The drag passed over the page, but its drop never reached it.
  const auto& page = report["page"];
  EXPECT_NE(std::find(page.begin(), page.end(), "dragover"), page.end()) << report.dump();
  EXPECT_EQ(std::find(page.begin(), page.end(), "drop"), page.end()) << report.dump();
  EXPECT_EQ(app.wait(kEventCeiling), 0);
}

}  // namespace
