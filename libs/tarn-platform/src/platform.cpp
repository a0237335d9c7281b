/*
 * Reads process environment variables and decides startup settings from them. `backend_override`
 * and `prefer_server_side_decorations` force GDK onto X11 when Wayland and X11 are both reachable
 * and the desktop is not one listed in `keeps_wayland`. `native_wayland` reports whether GDK will
 * actually run on Wayland. `plan_start` shrinks the first window size to fit the work area and
 * says whether to keep, resize, or resize and maximise it.
 */
#include "tarn_platform/platform.hpp"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "tarn_text/text.hpp"

namespace tarn_platform {

std::optional<std::string> process_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  // Values that are not valid UTF-8 read as unset, so callers only ever get text.
  if (!value || !g_utf8_validate(value, -1, nullptr)) return std::nullopt;
  return std::string(value);
}

bool keeps_wayland(std::string_view desktops) {
  static constexpr std::array<std::string_view, 4> kKeep = {"TARN", "PANTHEON", "GNOME", "UNITY"};
  std::size_t start = 0;
  // Using `<=` lets a trailing empty component, and the empty string, be visited once; empty
  // components are skipped. For `"ubuntu:GNOME"`, the parts are trimmed and uppercased to `UBUNTU`
  // and `GNOME`, and the second matches.
  while (start <= desktops.size()) {
    std::size_t colon = desktops.find(':', start);
    if (colon == std::string_view::npos) colon = desktops.size();
    std::string component(tarn_text::trim(desktops.substr(start, colon - start)));
    if (!component.empty()) {
      for (char& c : component) {
        // Only ASCII letters are uppercased, so the comparison ignores case without depending on
        // locale.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      if (std::find(kKeep.begin(), kKeep.end(), component) != kKeep.end()) return true;
    }
    start = colon + 1;
  }
  return false;
}

std::optional<std::string> backend_override(const RawEnv& env) {
  // A variable counts as set whatever it holds, the empty text and invalid UTF-8 included.
  if (env("GDK_BACKEND") != nullptr) return std::nullopt;
  if (env("WAYLAND_DISPLAY") == nullptr) return std::nullopt;
  if (env("DISPLAY") == nullptr) return std::nullopt;
  const char* desktops = env("XDG_CURRENT_DESKTOP");
  std::string_view text;
  // A desktop list that is not valid UTF-8 is treated as empty, which matches no desktop and so
  // leads to the `x11` override.
  if (desktops != nullptr && g_utf8_validate(desktops, -1, nullptr)) text = desktops;
  if (keeps_wayland(text)) return std::nullopt;
  return std::string("x11");
}

void prefer_server_side_decorations() {
  auto value = backend_override([](std::string_view name) { return std::getenv(std::string(name).c_str()); });
  // This sets the process environment with overwrite on. GDK reads `GDK_BACKEND` when it opens its
  // display, so this must run before that to matter.
  if (value) setenv("GDK_BACKEND", value->c_str(), 1);
}

bool native_wayland(const EnvLookup& env) {
  std::string backend = env("GDK_BACKEND").value_or("");
  std::string_view first = backend;
  // Only the first entry of a comma-separated backend list counts, trimmed. `"x11,wayland"` means
  // not Wayland, while `" wayland , x11"` depends on `WAYLAND_DISPLAY`.
  if (auto comma = first.find(','); comma != std::string_view::npos) first = first.substr(0, comma);
  if (tarn_text::trim(first) == "x11") return false;
  auto wayland = env("WAYLAND_DISPLAY");
  return wayland.has_value() && !wayland->empty();
}

StartPlan plan_start(bool wayland, std::uint32_t inner_width, std::uint32_t inner_height, std::uint32_t outer_width,
                     std::uint32_t outer_height, std::uint32_t work_width, std::uint32_t work_height,
                     std::uint32_t min_width, std::uint32_t min_height, std::uint32_t margin) {
  // The frame size is the outer size less the inner size, which is zero on a backend that reports
  // both sizes the same.
  const std::uint32_t frame_width = saturating_sub(outer_width, inner_width);
  const std::uint32_t frame_height = saturating_sub(outer_height, inner_height);
  // On Wayland the margin is taken off the work area as well.
  const std::uint32_t available_width = wayland ? saturating_sub(work_width, margin) : work_width;
  const std::uint32_t available_height = wayland ? saturating_sub(work_height, margin) : work_height;
  // The fit is the work area less the frame, never more than the requested size. Example on X11
  // with no margin: inner 1200 × 900, outer 1200 × 937, work 1366 × 768 gives a height fit of
  // min(900, 768 − 37) = 731 and a width fit of 1200.
  const std::uint32_t fit_width = std::min(inner_width, saturating_sub(available_width, frame_width));
  const std::uint32_t fit_height = std::min(inner_height, saturating_sub(available_height, frame_height));
  // The fit is raised to the minimum size, but never above the requested size. Minimum height 400
  // leaves 731, so the example returns `Resize{1200, 731}`.
  const std::uint32_t width = std::max(fit_width, std::min(min_width, inner_width));
  const std::uint32_t height = std::max(fit_height, std::min(min_height, inner_height));
  if (width == inner_width && height == inner_height) return Keep{};
  if (wayland) return ResizeAndMaximize{width, height};
  return Resize{width, height};
}

}  // namespace tarn_platform
