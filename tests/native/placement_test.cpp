// The start-up placement step against a recorded window: what it asks of the window, in which
// order, for the monitors and frames a desktop can give it.
#include "placement.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/scratch.hpp"

using namespace corvane;

namespace {

// Test double of shell::Window. Monitors and sizes come from public fields, and each change
// request is appended to calls as text such as "size 1000x700" or "position 0,0", so a test can
// compare the exact order of requests.
class RecordedWindow final : public shell::Window {
 public:
  // Both monitors fail by default; a case sets the one it needs.
  std::expected<shell::Monitor, std::string> current = std::unexpected(std::string("no monitor"));
  std::expected<shell::Monitor, std::string> primary = std::unexpected(std::string("no monitor"));
  shell::Size inner{1440, 900};
  shell::Size outer{1440, 900};
  // When set, inner_size fails, playing a window that cannot be measured.
  bool sizes_fail = false;
  std::vector<std::string> calls;

  const std::string& label() const override { return label_; }
  std::expected<shell::Monitor, std::string> current_monitor() const override { return current; }
  std::expected<shell::Monitor, std::string> primary_monitor() const override { return primary; }
  std::expected<shell::Size, std::string> inner_size() const override {
    if (sizes_fail) return std::unexpected(std::string("gone"));
    return inner;
  }
  std::expected<shell::Size, std::string> outer_size() const override { return outer; }
  std::expected<void, std::string> set_inner_size(shell::Size size) override {
    calls.push_back("size " + std::to_string(size.width) + "x" + std::to_string(size.height));
    return std::unexpected(std::string("refused"));  // a refusal must not matter
  }
  std::expected<void, std::string> set_position(int x, int y) override {
    calls.push_back("position " + std::to_string(x) + "," + std::to_string(y));
    return {};
  }
  std::expected<void, std::string> maximise() override {
    calls.push_back("maximise");
    return {};
  }
  std::expected<shell::GObjectPtr<GtkWindow>, std::string> gtk_window() const override {
    return std::unexpected(std::string("none"));
  }

 private:
  std::string label_ = "main";
};

// App whose only window is labelled main; any other label, or a null window pointer, yields
// nullptr, as for a missing window.
class OneWindowApp final : public shell::App {
 public:
  explicit OneWindowApp(RecordedWindow* window) : shell::App(shell::Context{}), window_(window) {}
  shell::Window* window(const std::string& label) override { return label == "main" ? window_ : nullptr; }

 private:
  RecordedWindow* window_;
};

shell::Monitor monitor(int x, int y, unsigned w, unsigned h, double scale = 1.0) {
  return shell::Monitor{x, y, w, h, scale};
}

// Runs place_main_window, expects it to report success, and returns the recorded requests.
std::vector<std::string> place(RecordedWindow& window) {
  OneWindowApp app(&window);
  EXPECT_TRUE(place_main_window(app).has_value());
  return window.calls;
}

// Not on Wayland unless a case says so.
struct X11Session {
  support::ScopedEnv backend{"GDK_BACKEND", std::nullopt};
  support::ScopedEnv wayland{"WAYLAND_DISPLAY", std::nullopt};
};

}  // namespace

// to_pixels truncates toward zero and clamps to the uint32 range. 430 × 1.25 = 537.5 gives 537,
// and 0.999 gives 0; negatives and NaN give 0; 5e9 and infinity give 4294967295.
TEST(ToPixels, SaturatingTruncation) {
  struct Case {
    double value;
    std::uint32_t pixels;
  } cases[] = {
      {430 * 1.5, 645},  {640 * 1.5, 960},  {96 * 1.5, 144},    {430 * 1.25, 537},
      {640 * 1.25, 800}, {96 * 1.25, 120},  {430.0, 430},       {0.999, 0},
      {-3.0, 0},         {std::nan(""), 0}, {5e9, 4294967295u}, {std::numeric_limits<double>::infinity(), 4294967295u},
  };
  for (const auto& c : cases) EXPECT_EQ(to_pixels(c.value), c.pixels) << c.value;
}

// The frame is outer minus inner. With a frame of 2 x 37 in a 1920 x 1053 area at y 27, the height
// becomes 1053 − 37 = 1016 and the 1442-wide outer box is centred at x (1920 − 1442) / 2 = 239.
// With a 1300 x 1053 area, the width is 1300 − 2 = 1298 and the 937-high box sits at y 27 + (1053
// − 937) / 2 = 85.
TEST(PlaceMainWindow, ResizesThenCentresTheOuterBox) {
  X11Session x11;
  struct Case {
    const char* what;
    shell::Monitor work;
    shell::Size inner;
    shell::Size outer;
    std::vector<std::string> calls;
  } cases[] = {
      {"fits: kept", monitor(0, 0, 1920, 1040), {1200, 900}, {1200, 937}, {}},
      {"shrunk to the work area",
       monitor(0, 0, 1000, 700),
       {1200, 900},
       {1200, 900},
       {"size 1000x700", "position 0,0"}},
      {"work area with a top panel, no frame",
       monitor(0, 27, 1920, 800),
       {1440, 900},
       {1440, 900},
       {"size 1440x800", "position 240,27"}},
      {"frame of 2 x 37",
       monitor(0, 27, 1920, 1053),
       {1440, 1100},
       {1442, 1137},
       {"size 1440x1016", "position 239,27"}},
      {"never below the minimum; larger than the work area goes to its corner",
       monitor(100, 50, 400, 500),
       {1440, 900},
       {1440, 900},
       {"size 430x640", "position 100,50"}},
      {"centred down, no frame",
       monitor(0, 27, 1300, 1053),
       {1440, 900},
       {1440, 900},
       {"size 1300x900", "position 0,103"}},
      {"centred down, frame of 2 x 37",
       monitor(0, 27, 1300, 1053),
       {1440, 900},
       {1442, 937},
       {"size 1298x900", "position 0,85"}},
      {"already below the minimum: kept", monitor(0, 0, 1920, 1080), {400, 500}, {400, 500}, {}},
  };
  // A fresh window for each case keeps requests from earlier cases out of the comparison.
  for (const auto& c : cases) {
    RecordedWindow window;
    window.current = c.work;
    window.inner = c.inner;
    window.outer = c.outer;
    EXPECT_EQ(place(window), c.calls) << c.what;
  }
}

TEST(PlaceMainWindow, ScaledMinimumAndWaylandMaximise) {
  // With GDK_BACKEND unset and WAYLAND_DISPLAY set, the window is maximised after resizing instead
  // of being positioned.
  support::ScopedEnv backend("GDK_BACKEND", std::nullopt);
  support::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-test");
  RecordedWindow window;
  window.current = monitor(0, 0, 1000, 700, 1.5);
  window.inner = {1800, 1350};
  window.outer = {1800, 1350};
  // Margin 144 and minimum 645 x 960 at scale 1.5: 1000 − 144 = 856 wide, and the height
  // cannot go below 960.
  EXPECT_EQ(place(window), (std::vector<std::string>{"size 856x960", "maximise"}));
}

// Without any monitor, or when the window's size cannot be read, nothing is requested. The primary
// monitor is used when the current one fails, and a missing main window still counts as success.
TEST(PlaceMainWindow, MonitorFallbackAndFailuresChangeNothing) {
  X11Session x11;
  {
    RecordedWindow window;  // neither monitor
    EXPECT_TRUE(place(window).empty());
  }
  {
    RecordedWindow window;  // only the primary one
    window.primary = monitor(0, 0, 1000, 700);
    EXPECT_EQ(place(window), (std::vector<std::string>{"size 1000x700", "position 0,0"}));
  }
  {
    RecordedWindow window;
    window.current = monitor(0, 0, 1000, 700);
    window.sizes_fail = true;
    EXPECT_TRUE(place(window).empty());
  }
  {
    OneWindowApp no_window(nullptr);
    EXPECT_TRUE(place_main_window(no_window).has_value());
  }
}
