// Files dragged from another program onto the window: the shell takes the
// drop and reports the paths; the page sees the drag pass but gets no drop.
// The pointer is moved with xdotool, so nothing else may draw meanwhile
// (the test runs alone).
#include "integration_support.hpp"

namespace {

using namespace drevanto::test;

bool drag(int from_x, int from_y, int to_x, int to_y) {
  const std::string command =
      "xdotool mousemove " + std::to_string(from_x) + " " + std::to_string(from_y) + " mousedown 1 sleep 0.2" +
      " mousemove " + std::to_string(from_x - 20) + " " + std::to_string(from_y + 10) + " sleep 0.2 mousemove " +
      std::to_string((from_x + to_x) / 2) + " " + std::to_string((from_y + to_y) / 2) + " sleep 0.3 mousemove " +
      std::to_string(to_x + 10) + " " + std::to_string(to_y) + " sleep 0.3 mousemove " + std::to_string(to_x) + " " +
      std::to_string(to_y) + " sleep 0.5 mouseup 1";
  return std::system(command.c_str()) == 0;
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
  ASSERT_TRUE(drag(1100, 200, 400, 300));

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
