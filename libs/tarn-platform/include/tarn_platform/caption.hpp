// The window caption drawn by the page: how the desktop's own captions look (button order,
// icons, corner radius), and the frame work that replaces the system title bar (decorations
// off, rounded shape on X11, resize from the edges).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GtkWindow GtkWindow;

namespace tarn_platform::caption {

struct Appearance {
  std::string platform;
  std::string style;
  std::string layout;
  // "minimise", "maximise", "restore", "close" → a PNG data address; keys without an icon are absent.
  std::map<std::string, std::string> icons;
  std::uint8_t corner_radius = 8;

  // Compact JSON with the keys in field order: platform, style, layout, icons, cornerRadius.
  std::string to_json_text() const;
};

// Loads one icon of the theme by name as a PNG data address, or nothing.
using IconLoader = std::function<std::optional<std::string>(const char* icon_name)>;

// The caption's icons: for each button its symbolic icon, else its plain one; a button whose
// icons both fail is left out.
std::map<std::string, std::string> theme_icons(const IconLoader& load);

// Never fails. GTK (the decoration-layout setting and the icon theme) is consulted only on
// the thread that runs GTK's main loop; elsewhere those two sources are skipped.
Appearance appearance();

// 12 on desktops whose windows have large rounded corners (GNOME, Pantheon, Unity), else 8.
std::uint8_t corner_radius();
std::uint8_t corner_radius_for(std::string_view desktops);

// True when a ':'-component of the desktop list is "kde" in any letter case.
bool is_kde(std::string_view desktops);

namespace kwin_layout {

// KWin's button letters → GTK decoration-layout names ("I" minimize, "A" maximize, "X" close).
std::vector<std::string> buttons(std::string_view value);

// The layout that KWin's "[org.kde.kdecoration2]" ButtonsOnLeft / ButtonsOnRight give, or
// nothing when the text names neither key.
std::optional<std::string> layout_from(std::string_view kwinrc);

}  // namespace kwin_layout

// Switches the window to the page's caption: no system title bar, the rounded shape kept up to
// date, the X11 shadow and the native resize handles. GTK main thread only; a later call for the
// same window (a new page load) switches the decorations and shapes it again, and adds nothing.
void install_controls(GtkWindow* window);

// Gives the window back to the desktop's own frame, for good: the window manager's title bar and
// borders, no rounded shape, no shadow or resize edges of ours. For a window whose page, and so
// its caption, is gone. GTK main thread only.
void remove_controls(GtkWindow* window);

namespace round_window {

// Shapes an X11 window with rounded corners (or removes the shape while it is maximised or
// full screen). Does nothing elsewhere.
void apply(GtkWindow* window);

// The radius used for a window of this size: the smallest of `radius`, width / 2, height / 2.
int radius_for(int width, int height, int radius);

// How far row i (0 at the top edge) of a corner of radius r is cut in from the side.
std::vector<int> row_insets(int r);

struct Rect {
  int x;
  int y;
  int width;
  int height;
  bool operator==(const Rect&) const = default;
};

// The shape of a width × height window with corner radius r (r > 0): the middle band, then
// for each corner row the row at the top and the row at the bottom.
std::vector<Rect> shape(int width, int height, int r);

}  // namespace round_window

namespace native_resize_handles {

// GDK's window edges, in its own numbering (GDK_WINDOW_EDGE_*).
enum class Edge { NorthWest = 0, North, NorthEast, West, East, SouthWest, South, SouthEast };

// The edge that a primary press at (x, y) in a width × height window resizes from, or nothing
// when the press is not within 6 pixels of an edge.
std::optional<Edge> edge_at(double x, double y, int width, int height);

}  // namespace native_resize_handles

}  // namespace tarn_platform::caption
