// The one-time setup step that sizes and places the window `main` on its monitor.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "shell/app.hpp"

namespace corvane {

// Saturating conversion of a pixel count: truncated, negative or NaN → 0, capped at 2^32 − 1.
std::uint32_t to_pixels(double value);

// Never fails: a missing window or monitor, or a refused size or position, leaves the window
// as the configuration and the window manager made it.
std::expected<void, std::string> place_main_window(shell::App& app);

}  // namespace corvane
