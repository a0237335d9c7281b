// Desktop integration decisions taken before the user sees the window: which display backend
// GDK uses, and how big the first window is.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tarn_platform {

struct Keep {
  bool operator==(const Keep&) const = default;
};
struct Resize {
  std::uint32_t width;
  std::uint32_t height;
  bool operator==(const Resize&) const = default;
};
struct ResizeAndMaximize {
  std::uint32_t width;
  std::uint32_t height;
  bool operator==(const ResizeAndMaximize&) const = default;
};
using StartPlan = std::variant<Keep, Resize, ResizeAndMaximize>;

// a − b, or 0 where b is larger: window and frame sizes never wrap round to huge values.
constexpr std::uint32_t saturating_sub(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }

// An environment lookup: the variable's text, or nothing when it is unset or not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment, as start-up reads it.
std::optional<std::string> process_env(std::string_view name);

// Sets GDK_BACKEND=x11 on Wayland desktops that are not known to draw client-side
// decorations well. Must run before GTK opens a display and before any other thread exists.
void prefer_server_side_decorations();
// The same decision against any environment (a variable's raw value, or null when unset);
// returns the value GDK_BACKEND must be given, if any.
using RawEnv = std::function<const char*(std::string_view name)>;
std::optional<std::string> backend_override(const RawEnv& env);

bool keeps_wayland(std::string_view xdg_current_desktop);
bool native_wayland(const EnvLookup& env);

StartPlan plan_start(bool wayland, std::uint32_t inner_width, std::uint32_t inner_height, std::uint32_t outer_width,
                     std::uint32_t outer_height, std::uint32_t work_width, std::uint32_t work_height,
                     std::uint32_t min_width, std::uint32_t min_height, std::uint32_t margin);

}  // namespace tarn_platform
