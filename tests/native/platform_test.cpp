/*
 * Table tests for the start-up platform decisions: which desktops keep the Wayland backend,
 * whether GDK would run on native Wayland, when to force the x11 backend, which start size to
 * plan, and a subtraction that stops at zero. env_of and raw_of turn a map into the two kinds of
 * environment lookup the functions take, so no test reads or changes the real environment.
 */
#include "tarn_platform/platform.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

using namespace tarn_platform;

namespace {

// The map is copied into the lambda. An absent name gives nullopt, and a present one gives its
// value, even when that value is empty.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The map is held by shared_ptr, so the returned c_str pointers stay valid while any copy of the
// lookup lives; absent names give nullptr.
RawEnv raw_of(std::map<std::string, std::string> vars) {
  auto held = std::make_shared<std::map<std::string, std::string>>(std::move(vars));
  return [held](std::string_view name) -> const char* {
    auto it = held->find(std::string(name));
    return it == held->end() ? nullptr : it->second.c_str();
  };
}

}  // namespace

// The list is split on ':' and each item is trimmed of Unicode White_Space and matched as a whole,
// regardless of case, so GNOME-Flashback does not match. An empty list, or one of only separators,
// keeps nothing.
TEST(KeepsWayland, Desktops) {
  struct Case {
    const char* desktops;
    bool keeps;
  } cases[] = {
      {"ubuntu:GNOME", true},
      {" gnome ", true},
      {"Unity", true},
      {"::gnome::", true},
      {"pantheon", true},
      {"TARN", true},
      {"KDE", false},
      {"sway", false},
      {"GNOME-Flashback", false},
      {"", false},
      {":", false},
      {"\u00a0gnome\u2003", true},
      {"\vunity\u0085", true},
      {"\u200bgnome", false},  // White_Space only: a zero-width space is none
  };
  for (const auto& c : cases) EXPECT_EQ(keeps_wayland(c.desktops), c.keeps) << c.desktops;
}

// Native needs a non-empty WAYLAND_DISPLAY and a GDK_BACKEND that is unset, empty, or whose first
// comma item is not x11 after trimming; capital X11 is not taken as x11.
TEST(NativeWayland, BackendAndDisplay) {
  struct Case {
    std::map<std::string, std::string> env;
    bool native;
  } cases[] = {
      {{{"WAYLAND_DISPLAY", "wayland-0"}}, true},
      {{{"WAYLAND_DISPLAY", ""}}, false},
      {{}, false},
      {{{"GDK_BACKEND", ""}, {"WAYLAND_DISPLAY", "wayland-0"}}, true},
      {{{"GDK_BACKEND", "x11"}, {"WAYLAND_DISPLAY", "wayland-0"}}, false},
      {{{"GDK_BACKEND", "x11,wayland"}, {"WAYLAND_DISPLAY", "wayland-0"}}, false},
      {{{"GDK_BACKEND", "  x11  "}, {"WAYLAND_DISPLAY", "wayland-0"}}, false},
      {{{"GDK_BACKEND", "wayland,x11"}, {"WAYLAND_DISPLAY", "wayland-0"}}, true},
      {{{"GDK_BACKEND", "X11"}, {"WAYLAND_DISPLAY", "wayland-0"}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(native_wayland(env_of(c.env)), c.native);
}

// Only presence counts here: WAYLAND_DISPLAY and DISPLAY both set, even to empty strings, with
// GDK_BACKEND unset, give x11, unless the desktop list keeps Wayland. A list that is not valid
// UTF-8 does not keep it.
TEST(BackendOverride, OnlyUnknownWaylandDesktopsWithAnXServerGoToX11) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> set;
  } cases[] = {
      {{{"WAYLAND_DISPLAY", "w"}, {"DISPLAY", ":0"}}, "x11"},
      {{{"WAYLAND_DISPLAY", "w"}, {"DISPLAY", ":0"}, {"XDG_CURRENT_DESKTOP", "KDE"}}, "x11"},
      {{{"WAYLAND_DISPLAY", "w"}, {"DISPLAY", ":0"}, {"XDG_CURRENT_DESKTOP", "::gnome::"}}, std::nullopt},
      {{{"WAYLAND_DISPLAY", "w"}, {"DISPLAY", ":0"}, {"GDK_BACKEND", ""}}, std::nullopt},
      {{{"WAYLAND_DISPLAY", ""}, {"DISPLAY", ""}}, "x11"},
      {{{"DISPLAY", ":0"}}, std::nullopt},
      {{{"WAYLAND_DISPLAY", "w"}}, std::nullopt},
      {{{"WAYLAND_DISPLAY", "w"},
        {"DISPLAY", ":0"},
        {"XDG_CURRENT_DESKTOP",
         "\xff"
         "GNOME"}},
       "x11"},
  };
  for (const auto& c : cases) EXPECT_EQ(backend_override(raw_of(c.env)), c.set);
}

// Fields are the Wayland flag, inner, outer, work area, minimum and margin. A frame of 2 x 37 in
// 1024 x 700 gives 1022 x 663. On Wayland the plan resizes to the work area less the margin, 1000
// − 96 = 904, with the height floored at the minimum 640, then maximises.
TEST(PlanStart, Cases) {
  struct Case {
    bool wayland;
    std::uint32_t iw, ih, ow, oh, ww, wh, mw, mh, margin;
    StartPlan plan;
  } cases[] = {
      {false, 1200, 900, 1200, 937, 1920, 1040, 430, 640, 96, Keep{}},
      {false, 1200, 900, 1200, 900, 1000, 700, 430, 640, 96, Resize{1000, 700}},
      {true, 1200, 900, 1200, 900, 1000, 700, 430, 640, 96, ResizeAndMaximize{904, 640}},
      {false, 400, 500, 400, 500, 3000, 2000, 430, 640, 96, Keep{}},
      // A work area smaller than the frame: nothing fits, the minimum (or the inner size) wins.
      {false, 1440, 900, 1460, 950, 10, 30, 430, 640, 96, Resize{430, 640}},
      {false, 300, 900, 320, 950, 10, 30, 430, 640, 96, Resize{300, 640}},
      {false, 1440, 900, 1440, 900, 1920, 1053, 430, 640, 96, Keep{}},
      {false, 1440, 900, 1442, 937, 1024, 700, 430, 640, 96, Resize{1022, 663}},
      {true, 1440, 900, 1440, 900, 1920, 1080, 430, 640, 96, Keep{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan_start(c.wayland, c.iw, c.ih, c.ow, c.oh, c.ww, c.wh, c.mw, c.mh, c.margin), c.plan)
        << c.iw << "x" << c.ih << " in " << c.ww << "x" << c.wh;
  }
}

// {0, 0xFFFFFFFF} gives 0, where plain unsigned subtraction would wrap round to 1.
TEST(SaturatingSub, StopsAtZeroInsteadOfWrappingRound) {
  struct Case {
    std::uint32_t a;
    std::uint32_t b;
    std::uint32_t difference;
  };
  const std::vector<Case> cases = {
      {900, 860, 40}, {860, 900, 0}, {5, 5, 0}, {0, 1, 0}, {0xFFFFFFFFu, 0, 0xFFFFFFFFu}, {0, 0xFFFFFFFFu, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(saturating_sub(c.a, c.b), c.difference) << c.a << " - " << c.b;
}
