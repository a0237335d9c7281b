#include "tarn_platform/caption.hpp"

#include <gtk/gtk.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include <nlohmann/json.hpp>

#include "shell/small_file.hpp"
#include "tarn_platform/shadow.hpp"
#include "tarn_text/text.hpp"

namespace tarn_platform::caption {
namespace {

// Set on a window whose caption controls were removed for good.
constexpr const char* kRemoved = "tarn-caption-removed";

bool removed(GtkWindow* window) { return g_object_get_data(G_OBJECT(window), kRemoved) != nullptr; }

std::string desktop_list() {
  const char* value = std::getenv("XDG_CURRENT_DESKTOP");
  if (!value || !g_utf8_validate(value, -1, nullptr)) return {};
  return value;
}

std::vector<std::string_view> components(std::string_view list) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = list.find(':', start);
    parts.push_back(list.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return parts;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), tarn_text::ascii_lower);
  return out;
}

// GTK is not thread-safe: its settings and icon theme may be touched only by the thread that
// runs its main loop, which holds the default main context for as long as the loop runs.
bool on_gtk_main_thread() {
  return g_main_context_is_owner(g_main_context_default()) && gdk_display_get_default() != nullptr;
}

// A caption button's icon is a few KiB drawn for 16 to 48 pixels. A theme's file far beyond
// that (an image of 20000 x 20000 pixels, a drawing of 10^8) would cost seconds and gigabytes
// to decode on the GTK main thread for a 32-pixel button: the page draws its own instead.
constexpr std::uint64_t kIconFileLimit = 1024 * 1024;
constexpr int kIconSideLimit = 1024;

bool icon_file_usable(const char* file) {
  struct stat info {};
  if (::stat(file, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > kIconFileLimit)
    return false;
  int width = 0;
  int height = 0;
  // Reads no more of the file than it takes to learn the image's size.
  if (!gdk_pixbuf_get_file_info(file, &width, &height)) return false;
  return width > 0 && height > 0 && width <= kIconSideLimit && height <= kIconSideLimit;
}

std::optional<std::string> icon_data_address(GtkIconTheme* theme, const char* name) {
  GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, name, 32, GTK_ICON_LOOKUP_FORCE_SIZE);
  if (!info) return std::nullopt;
  // No file: an icon built into the toolkit itself.
  const char* file = gtk_icon_info_get_filename(info);
  GError* error = nullptr;
  GdkPixbuf* pixbuf = !file || icon_file_usable(file) ? gtk_icon_info_load_icon(info, &error) : nullptr;
  g_object_unref(info);
  if (error) g_error_free(error);
  if (!pixbuf) return std::nullopt;
  gchar* buffer = nullptr;
  gsize size = 0;
  error = nullptr;
  const gboolean saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (error) g_error_free(error);
  if (!saved || !buffer) {
    g_free(buffer);
    return std::nullopt;
  }
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(buffer), size);
  g_free(buffer);
  std::string address = std::string("data:image/png;base64,") + encoded;
  g_free(encoded);
  return address;
}

// Real layouts name a handful of buttons. One that is not UTF-8 could not be sent to the page,
// and one of megabytes (a hostile kwinrc or setting) would be sent whole: either is absent.
constexpr std::size_t kLayoutLimit = 1024;

bool usable_layout(std::string_view layout) { return layout.size() <= kLayoutLimit && tarn_text::valid_utf8(layout); }

void read_gtk_sources(Appearance& look) {
  if (GtkSettings* settings = gtk_settings_get_default()) {
    gchar* layout = nullptr;
    g_object_get(settings, "gtk-decoration-layout", &layout, nullptr);
    if (layout && usable_layout(layout)) look.layout = layout;
    g_free(layout);
  }
  if (GtkIconTheme* theme = gtk_icon_theme_get_default()) {
    look.icons = theme_icons([theme](const char* name) { return icon_data_address(theme, name); });
  }
}

// Far above any real kwinrc (a few KiB): a larger file is not read, as if it were absent.
constexpr std::uint64_t kKwinrcLimit = 256 * 1024;

// KWin's configuration, found as KDE itself finds it; raw values, so any bytes are kept. Read
// on the GTK main thread, so a pipe, a device or a folder in its place must read as absent at
// once.
std::optional<std::string> read_kwinrc() {
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const std::filesystem::path folder = config ? std::filesystem::path(config) : std::filesystem::path(home) / ".config";
  auto text = shell::small_file::read(folder / "kwinrc", kKwinrcLimit);
  if (!text || !g_utf8_validate(text->data(), static_cast<gssize>(text->size()), nullptr)) return std::nullopt;
  return text;
}

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> theme_icons(const IconLoader& load) {
  static constexpr std::array<std::array<const char*, 3>, 4> kIcons = {{
      {"minimise", "window-minimize-symbolic", "window-minimize"},
      {"maximise", "window-maximize-symbolic", "window-maximize"},
      {"restore", "window-restore-symbolic", "window-restore"},
      {"close", "window-close-symbolic", "window-close"},
  }};
  std::map<std::string, std::string> icons;
  for (const auto& [key, first, second] : kIcons) {
    auto address = load(first);
    if (!address) address = load(second);
    if (address) icons[key] = std::move(*address);
  }
  return icons;
}

std::string Appearance::to_json_text() const {
  nlohmann::ordered_json out;
  out["platform"] = platform;
  out["style"] = style;
  out["layout"] = layout;
  out["icons"] = nlohmann::json(icons);
  out["cornerRadius"] = corner_radius;
  // The readers keep every text valid UTF-8; should one slip through, it is sent mended
  // rather than thrown out of the command.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool is_kde(std::string_view desktops) {
  for (auto part : components(desktops)) {
    if (tarn_text::ascii_iequal(part, "kde")) return true;
  }
  return false;
}

std::uint8_t corner_radius_for(std::string_view desktops) {
  for (auto part : components(desktops)) {
    for (std::string_view desktop : {"GNOME", "PANTHEON", "UNITY"}) {
      if (tarn_text::ascii_iequal(part, desktop)) return 12;
    }
  }
  return 8;
}

std::uint8_t corner_radius() { return corner_radius_for(desktop_list()); }

namespace kwin_layout {

std::vector<std::string> buttons(std::string_view value) {
  std::vector<std::string> names;
  for (char c : value) {
    if (c == 'I') names.emplace_back("minimize");
    if (c == 'A') names.emplace_back("maximize");
    if (c == 'X') names.emplace_back("close");
  }
  return names;
}

std::optional<std::string> layout_from(std::string_view kwinrc) {
  static constexpr std::string_view kSection = "[org.kde.kdecoration2]";
  static constexpr std::string_view kLeft = "ButtonsOnLeft=";
  static constexpr std::string_view kRight = "ButtonsOnRight=";
  std::optional<std::string> left;
  std::optional<std::string> right;
  bool inside = false;
  std::size_t start = 0;
  while (start <= kwinrc.size()) {
    std::size_t end = kwinrc.find('\n', start);
    if (end == std::string_view::npos) end = kwinrc.size();
    std::string_view line = kwinrc.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = tarn_text::trim(line);
    start = end + 1;
    if (line.starts_with('[')) {
      inside = line == kSection;
    } else if (inside && line.starts_with(kLeft)) {
      left = std::string(line.substr(kLeft.size()));
    } else if (inside && line.starts_with(kRight)) {
      right = std::string(line.substr(kRight.size()));
    }
    if (end == kwinrc.size()) break;
  }
  if (!left && !right) return std::nullopt;
  return join(buttons(left.value_or("M"))) + ":" + join(buttons(right.value_or("IAX")));
}

}  // namespace kwin_layout

Appearance appearance() {
  const std::string desktops = desktop_list();
  const bool kde = is_kde(desktops);
  Appearance look;
  look.platform = "linux";
  look.style = kde ? "breeze" : "adwaita";
  look.layout = ":minimize,maximize,close";
  look.corner_radius = corner_radius_for(desktops);
  if (on_gtk_main_thread()) read_gtk_sources(look);
  if (kde) {
    if (auto text = read_kwinrc()) {
      auto layout = kwin_layout::layout_from(*text);
      if (layout && usable_layout(*layout)) look.layout = std::move(*layout);
    }
  }
  // The caption of a Tarn desktop session is drawn by the session itself.
  for (auto part : components(desktops)) {
    if (ascii_lower(part).find("tarn") != std::string::npos) {
      look.layout.clear();
      break;
    }
  }
  return look;
}

// ---- Resize handles ------------------------------------------------------------------------

namespace native_resize_handles {

std::optional<Edge> edge_at(double x, double y, int width, int height) {
  constexpr double kEdge = 6;
  constexpr double kCorner = 14;
  const double w = width;
  const double h = height;
  if (!(x < kEdge || y < kEdge || x >= w - kEdge || y >= h - kEdge)) return std::nullopt;
  if (x < kCorner) {
    if (y < kCorner) return Edge::NorthWest;
    if (y >= h - kCorner) return Edge::SouthWest;
    return Edge::West;
  }
  if (x >= w - kCorner) {
    if (y < kCorner) return Edge::NorthEast;
    if (y >= h - kCorner) return Edge::SouthEast;
    return Edge::East;
  }
  if (y < kCorner) return Edge::North;
  if (y >= h - kCorner) return Edge::South;
  return std::nullopt;
}

namespace {

GdkWindowEdge gdk_edge(Edge edge) {
  switch (edge) {
    case Edge::NorthWest:
      return GDK_WINDOW_EDGE_NORTH_WEST;
    case Edge::North:
      return GDK_WINDOW_EDGE_NORTH;
    case Edge::NorthEast:
      return GDK_WINDOW_EDGE_NORTH_EAST;
    case Edge::West:
      return GDK_WINDOW_EDGE_WEST;
    case Edge::East:
      return GDK_WINDOW_EDGE_EAST;
    case Edge::SouthWest:
      return GDK_WINDOW_EDGE_SOUTH_WEST;
    case Edge::South:
      return GDK_WINDOW_EDGE_SOUTH;
    case Edge::SouthEast:
      return GDK_WINDOW_EDGE_SOUTH_EAST;
  }
  return GDK_WINDOW_EDGE_SOUTH_EAST;
}

int to_int(double value) {
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (value <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(value);
}

void on_pressed(GtkGestureMultiPress* gesture, gint, gdouble x, gdouble y, gpointer data) {
  GtkWindow* window = GTK_WINDOW(g_weak_ref_get(static_cast<GWeakRef*>(data)));
  if (!window) return;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  const bool usable = gtk_window_get_resizable(window) && !gtk_window_is_maximized(window) && gdk &&
                      (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) == 0 && !removed(window);
  std::optional<Edge> edge;
  if (usable) {
    edge = edge_at(x, y, gtk_widget_get_allocated_width(GTK_WIDGET(window)),
                   gtk_widget_get_allocated_height(GTK_WIDGET(window)));
  }
  if (edge) {
    GdkEventSequence* sequence = gtk_gesture_single_get_current_sequence(GTK_GESTURE_SINGLE(gesture));
    if (const GdkEvent* last = gtk_gesture_get_last_event(GTK_GESTURE(gesture), sequence)) {
      GdkEvent* event = gdk_event_copy(last);
      double root_x = 0;
      double root_y = 0;
      if (gdk_event_get_root_coords(event, &root_x, &root_y)) {
        // Claimed, so the web view under the edge never sees the press.
        gtk_gesture_set_state(GTK_GESTURE(gesture), GTK_EVENT_SEQUENCE_CLAIMED);
        gtk_window_begin_resize_drag(window, gdk_edge(*edge), 1, to_int(root_x), to_int(root_y),
                                     gdk_event_get_time(event));
      }
      gdk_event_free(event);
    }
  }
  g_object_unref(window);
}

void free_weak_ref(gpointer data, GClosure*) {
  auto* ref = static_cast<GWeakRef*>(data);
  g_weak_ref_clear(ref);
  delete ref;
}

void end_gesture(GtkWidget*, gpointer data) {
  auto* gesture = GTK_GESTURE(data);
  gtk_gesture_set_state(gesture, GTK_EVENT_SEQUENCE_DENIED);
  g_object_unref(gesture);
}

void install(GtkWindow* window) {
  GtkGesture* gesture = gtk_gesture_multi_press_new(GTK_WIDGET(window));
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(gesture), GDK_BUTTON_PRIMARY);
  // The capture phase sees the press before the web view that fills the window does.
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(gesture), GTK_PHASE_CAPTURE);
  auto* ref = new GWeakRef;
  g_weak_ref_init(ref, window);
  g_signal_connect_data(gesture, "pressed", G_CALLBACK(on_pressed), ref, free_weak_ref, GConnectFlags(0));
  g_signal_connect(window, "destroy", G_CALLBACK(end_gesture), gesture);
}

}  // namespace
}  // namespace native_resize_handles

// ---- Installing ----------------------------------------------------------------------------

namespace {

gboolean reshape(GtkWidget* widget, GdkEvent*, gpointer) {
  if (!removed(GTK_WINDOW(widget))) round_window::apply(GTK_WINDOW(widget));
  return FALSE;
}

bool is_x11(GdkWindow* gdk) {
  return std::string_view(G_OBJECT_TYPE_NAME(gdk_window_get_display(gdk))).find("X11") != std::string_view::npos;
}

}  // namespace

void install_controls(GtkWindow* window) {
  // Every page load asks for the frame (a reload, the "Try again" of a failed start); the
  // window keeps the one it got first, or each load would add a shadow connection and a
  // further handler for every focus change and edge press.
  static constexpr const char* kInstalled = "tarn-caption-installed";
  const bool again = g_object_get_data(G_OBJECT(window), kInstalled) != nullptr;
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window))) {
    if (is_x11(gdk)) {
      // A managed toplevel that asks the window manager for no frame keeps its place in the
      // window manager's maximise, move and stacking, unlike an override or undecorated one.
      gtk_window_set_decorated(window, TRUE);
      gdk_window_set_decorations(gdk, static_cast<GdkWMDecoration>(0));
    } else {
      gtk_window_set_decorated(window, FALSE);
    }
  }
  round_window::apply(window);
  if (again) return;
  g_object_set_data(G_OBJECT(window), kInstalled, GINT_TO_POINTER(1));
  g_signal_connect(window, "configure-event", G_CALLBACK(reshape), nullptr);
  g_signal_connect(window, "window-state-event", G_CALLBACK(reshape), nullptr);
  shadow::install(window);
  native_resize_handles::install(window);
}

void remove_controls(GtkWindow* window) {
  g_object_set_data(G_OBJECT(window), kRemoved, GINT_TO_POINTER(1));
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window)); gdk && is_x11(gdk)) {
    gdk_window_set_decorations(gdk, GDK_DECOR_ALL);
    gdk_window_shape_combine_region(gdk, nullptr, 0, 0);
  }
  gtk_window_set_decorated(window, TRUE);
  shadow::remove(window);
}

}  // namespace tarn_platform::caption
