#include "tarn_platform/caption.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include <nlohmann/json.hpp>

#include "tarn_platform/shadow.hpp"
#include "tarn_text/text.hpp"

namespace tarn_platform::caption {
namespace {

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

std::optional<std::string> icon_data_address(GtkIconTheme* theme, const char* name) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gtk_icon_theme_load_icon(theme, name, 32, GTK_ICON_LOOKUP_FORCE_SIZE, &error);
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

void read_gtk_sources(Appearance& look) {
  if (GtkSettings* settings = gtk_settings_get_default()) {
    gchar* layout = nullptr;
    g_object_get(settings, "gtk-decoration-layout", &layout, nullptr);
    if (layout) {
      look.layout = layout;
      g_free(layout);
    }
  }
  if (GtkIconTheme* theme = gtk_icon_theme_get_default()) {
    look.icons = theme_icons([theme](const char* name) { return icon_data_address(theme, name); });
  }
}

// KWin's configuration, found as KDE itself finds it; raw values, so any bytes are kept.
std::optional<std::string> read_kwinrc() {
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const std::filesystem::path folder = config ? std::filesystem::path(config) : std::filesystem::path(home) / ".config";
  std::ifstream in(folder / "kwinrc", std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::nullopt;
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
  return out.dump();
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
      if (auto layout = kwin_layout::layout_from(*text)) look.layout = std::move(*layout);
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
                      (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) == 0;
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
  round_window::apply(GTK_WINDOW(widget));
  return FALSE;
}

}  // namespace

void install_controls(GtkWindow* window) {
  // Every page load asks for the frame (a reload, the "Try again" of a failed start); the
  // window keeps the one it got first, or each load would add a shadow connection and a
  // further handler for every focus change and edge press.
  static constexpr const char* kInstalled = "tarn-caption-installed";
  const bool again = g_object_get_data(G_OBJECT(window), kInstalled) != nullptr;
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window))) {
    if (std::string_view(G_OBJECT_TYPE_NAME(gdk_window_get_display(gdk))).find("X11") != std::string_view::npos) {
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

}  // namespace tarn_platform::caption
