// The window's shadow on X11 window managers that draw KDE's shadow protocol: once the window
// manager draws no frame, the shadow that the frame carried is given back as eight pixmap
// tiles published in _KDE_NET_WM_SHADOW.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

typedef struct _GtkWindow GtkWindow;
typedef struct xcb_connection_t xcb_connection_t;

namespace tarn_platform::shadow {

// Logical size of the shadow canvas: the window stands for the 129 × 129 box at (64, 64).
inline constexpr int kCanvas = 257;
inline constexpr int kPadding = 64;
// No put-image request carries more pixel bytes than this (unless one row is longer).
inline constexpr int kChunkBytes = 60000;

struct Tile {
  int x;
  int y;
  int width;
  int height;
  bool operator==(const Tile&) const = default;
};

// The eight tiles in publication order (top, top-right, right, bottom-right, bottom,
// bottom-left, left, top-left), in physical pixels of a canvas at scale s.
std::vector<Tile> tiles(int scale);

// Rows per put-image request for a tile whose rows are `bytes_per_row` long.
int rows_per_chunk(int bytes_per_row);

// The computed Gaussian shadow of a rounded box with corner radius t, as (257·s)² premultiplied
// ARGB values (black, alpha in the top byte).
std::vector<std::uint32_t> fallback(double t, int scale, bool active);

// True when the theme's rendering holds a shadow: a pixel with alpha ≥ 2 within 63·s pixels of
// the middle of the top, left or bottom edge.
bool theme_drew_shadow(const std::vector<std::uint32_t>& canvas, int scale);

struct XConnection;

class Shadow {
 public:
  // A shadow for the window on an X connection of its own, with nothing published yet; fails
  // (saying why) when the window is not an X11 window, the window manager does not announce
  // _KDE_NET_WM_SHADOW in _NET_SUPPORTED or the screen has no depth of 32.
  static std::expected<Shadow, std::string> open(GtkWindow* window);

  Shadow(std::shared_ptr<XConnection> connection, std::uint32_t window, std::uint32_t atom, int scale);
  ~Shadow();
  Shadow(const Shadow&) = delete;
  Shadow& operator=(const Shadow&) = delete;
  Shadow(Shadow&&) noexcept;
  Shadow& operator=(Shadow&&) noexcept;

  // Renders the shadow for the window's current state and publishes it, or deletes the
  // property while the window is maximised or full screen.
  std::expected<void, std::string> refresh(GtkWindow* window);
  // Takes the published shadow off the window.
  std::expected<void, std::string> withdraw();

  const std::vector<std::uint32_t>& published() const { return pixmaps_; }
  int scale() const { return scale_; }

 private:
  std::shared_ptr<XConnection> connection_;
  std::vector<std::uint32_t> pixmaps_;
  int scale_;
  std::uint32_t window_;
  std::uint32_t atom_;
};

// Installs the shadow when the window is an X11 window, the window manager supports
// _KDE_NET_WM_SHADOW and the screen has a depth of 32; otherwise does nothing.
void install(GtkWindow* window);

// Takes the installed shadow off the window for good (its later state changes publish none).
void remove(GtkWindow* window);

}  // namespace tarn_platform::shadow
