/*
 * Sizes and centres the window `main` once at start. It uses the window's current monitor, or else
 * the primary one, plus the window's inner and outer sizes and the monitor's work area. It passes
 * these to tarn_platform::plan_start, with minimum sizes scaled by the monitor factor. A Resize
 * plan sets the inner size and centres the whole frame in the work area, and a ResizeAndMaximize
 * plan sets the size and then maximises. Every missing piece ends in success with nothing changed.
 */
#include "placement.hpp"

#include <cmath>
#include <limits>
#include <variant>

#include "app_context.hpp"
#include "tarn_platform/platform.hpp"

namespace corvane {

std::uint32_t to_pixels(double value) {
  // NaN must be caught here: both later comparisons are false for NaN, so it would otherwise reach
  // the cast, whose result is undefined.
  if (std::isnan(value) || value <= 0) return 0;
  if (value >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(value);
}

std::expected<void, std::string> place_main_window(shell::App& app) {
  shell::Window* window = app.window("main");
  if (!window) return {};
  auto monitor = window->current_monitor();
  if (!monitor) monitor = window->primary_monitor();
  if (!monitor) return {};
  const auto inner = window->inner_size();
  if (!inner) return {};
  const auto outer = window->outer_size();
  if (!outer) return {};

  const bool wayland = tarn_platform::native_wayland(tarn_platform::process_env);
  const double s = monitor->scale;
  const auto plan = tarn_platform::plan_start(wayland, inner->width, inner->height, outer->width, outer->height,
                                              monitor->work_width, monitor->work_height, to_pixels(kMinWindowWidth * s),
                                              to_pixels(kMinWindowHeight * s), to_pixels(96 * s));

  if (const auto* resize = std::get_if<tarn_platform::Resize>(&plan)) {
    (void)window->set_inner_size({resize->width, resize->height});
    const std::uint32_t frame_w = tarn_platform::saturating_sub(outer->width, inner->width);
    const std::uint32_t frame_h = tarn_platform::saturating_sub(outer->height, inner->height);
    // Example: a work width of 1920, a new inner width of 1200 and a frame 20 wider give x = (1920
    // − 1220) >> 1 = 350; a frame wider than the work area gives 0, the left edge.
    const std::uint32_t x = tarn_platform::saturating_sub(monitor->work_width, resize->width + frame_w) >> 1;
    const std::uint32_t y = tarn_platform::saturating_sub(monitor->work_height, resize->height + frame_h) >> 1;
    (void)window->set_position(monitor->work_x + static_cast<int>(x), monitor->work_y + static_cast<int>(y));
  } else if (const auto* max = std::get_if<tarn_platform::ResizeAndMaximize>(&plan)) {
    (void)window->set_inner_size({max->width, max->height});
    (void)window->maximise();
  }
  return {};
}

}  // namespace corvane
