/*
 * Gives an undecorated X11 window rounded corners by setting its input/output shape to a union of
 * rectangles. `radius_for` caps the radius at half the window's width and height. `row_insets`
 * works out, for each pixel row of a corner, how far the rounded edge sits in from the side, and
 * `shape` turns those insets into one tall middle rectangle plus a one-pixel strip for each top
 * and bottom corner row. `apply` does nothing off X11 and removes the shape when the window is
 * maximised or fullscreen.
 */
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "tarn_platform/caption.hpp"

namespace tarn_platform::caption::round_window {
namespace {

bool x11(GdkWindow* gdk) {
  // The backend is recognised by the GObject type name of the display, so any display type whose
  // name contains "X11" counts.
  return std::string_view(G_OBJECT_TYPE_NAME(gdk_window_get_display(gdk))).find("X11") != std::string_view::npos;
}

int saturate(double value) {
  // Values at or above `INT_MAX` are pinned there instead of overflowing the conversion.
  if (value >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  return static_cast<int>(value);
}

}  // namespace

// For a 300 × 6 window with radius 8 this gives 3, so the top and bottom corner rows can never
// overlap.
int radius_for(int width, int height, int radius) { return std::min({radius, width / 2, height / 2}); }

std::vector<int> row_insets(int r) {
  std::vector<int> insets;
  for (int i = 0; i < r; ++i) {
    // `off` is the distance from the corner circle's centre to the middle of row `i`. The inset is
    // where the circle crosses that row, rounded so a pixel is kept when at least half of it is
    // inside. For `r = 4` the insets are 2, 1, 0, 0.
    const double off = r - i - 0.5;
    const double inset = std::ceil(r - std::sqrt(static_cast<double>(r) * r - off * off) - 0.5);
    insets.push_back(saturate(std::max(inset, 0.0)));
  }
  return insets;
}

std::vector<Rect> shape(int width, int height, int r) {
  // The middle rectangle covers every row below the top `r` rows and above the bottom `r` rows at
  // full width. The loop adds row `i` from the top and its mirror `height - 1 - i` from the
  // bottom.
  std::vector<Rect> rects = {{0, r, width, height - 2 * r}};
  const auto insets = row_insets(r);
  for (int i = 0; i < r; ++i) {
    const int inset = insets[static_cast<std::size_t>(i)];
    rects.push_back({inset, i, width - 2 * inset, 1});
    rects.push_back({inset, height - 1 - i, width - 2 * inset, 1});
  }
  return rects;
}

void apply(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk || !x11(gdk)) return;
  if (gtk_window_is_maximized(window) || (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0) {
    // A null region removes the shape, so a maximised or fullscreen window has square corners.
    gdk_window_shape_combine_region(gdk, nullptr, 0, 0);
    return;
  }
  const int width = gdk_window_get_width(gdk);
  const int height = gdk_window_get_height(gdk);
  const int r = radius_for(width, height, corner_radius());
  // A zero radius, or a zero-sized window, leaves whatever shape the window already has.
  if (r <= 0) return;
  cairo_region_t* region = cairo_region_create();
  for (const Rect& rect : shape(width, height, r)) {
    const cairo_rectangle_int_t area{rect.x, rect.y, rect.width, rect.height};
    cairo_region_union_rectangle(region, &area);
  }
  gdk_window_shape_combine_region(gdk, region, 0, 0);
  cairo_region_destroy(region);
}

}  // namespace tarn_platform::caption::round_window
