/*
 * Publishes a drop shadow for an X11 window through the `_KDE_NET_WM_SHADOW` property, which the
 * window manager then draws. `Shadow::open` makes a separate xcb connection and checks that the
 * window manager lists that atom in `_NET_SUPPORTED` and that the screen offers depth 32.
 * `Shadow::refresh` renders the theme's client-side-decoration shadow with cairo, or a computed
 * fallback, cuts it into eight tiles, and uploads each as a 32-bit pixmap. It then sets the
 * property to the pixmap ids followed by four paddings. `install` attaches a `State` to the window
 * and refreshes it on focus, scale, window-state and theme changes. `remove` withdraws the shadow.
 */
#include "tarn_platform/shadow.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "tarn_platform/caption.hpp"

namespace tarn_platform::shadow {

// The shadow's own X connection. Pixmaps belong to the connection that made them, so closing
// it when the window goes also frees whatever was still published.
struct XConnection {
  xcb_connection_t* connection = nullptr;
  xcb_screen_t* screen = nullptr;
  // True when the server wants image bytes most significant first. `refresh` serialises each pixel
  // in that order.
  bool msb_first = false;

  ~XConnection() {
    if (connection) xcb_disconnect(connection);
  }
};

namespace {

// The peak alpha of the fallback shadow for a focused window, 81.6 before rounding. The inactive
// peak below is lighter.
constexpr double kActivePeak = 0.32 * 255;
constexpr double kInactivePeak = 0.19 * 255;

std::string x_error(std::string_view what, xcb_generic_error_t* error) {
  std::string text = std::string(what) + " failed";
  if (error) {
    text += " (X error " + std::to_string(error->error_code) + ")";
    // The error reply is owned by the caller of `xcb_request_check`, so it is freed here once its
    // code has been copied into the text.
    std::free(error);
  }
  return text;
}

std::expected<void, std::string> check(xcb_connection_t* c, xcb_void_cookie_t cookie, std::string_view what) {
  // `xcb_request_check` waits for the server's answer, so each checked request costs a round trip,
  // but any failure is reported at the call that caused it.
  if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) return std::unexpected(x_error(what, error));
  if (xcb_connection_has_error(c)) return std::unexpected(std::string(what) + " failed: the X connection broke");
  return {};
}

std::expected<void, std::string> flush(xcb_connection_t* c) {
  if (xcb_flush(c) <= 0) return std::unexpected(std::string("flushing the X connection failed"));
  return {};
}

// The scale is clamped to 1 through 4, which bounds the canvas, and so the pixmaps, to at most
// four times the logical size.
int clamped_scale(GtkWindow* window) { return std::clamp(gtk_widget_get_scale_factor(GTK_WIDGET(window)), 1, 4); }

bool maximised_or_fullscreen(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gtk_window_is_maximized(window) || (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0);
}

// The theme's shadow of a client-side-decorated window, drawn around the 129 × 129 box.
std::expected<std::vector<std::uint32_t>, std::string> theme_canvas(GtkWindow* window, int scale) {
  GdkScreen* screen = gtk_window_get_screen(window);
  if (!screen) return std::unexpected(std::string("Window has no screen"));
  GtkWidgetPath* path = gtk_widget_path_new();
  // The style path is a window with class `csd` holding a `decoration` node, which is where GTK
  // themes put a window's shadow.
  gtk_widget_path_append_type(path, GTK_TYPE_WINDOW);
  gtk_widget_path_iter_add_class(path, -1, "csd");
  gtk_widget_path_append_type(path, GTK_TYPE_WIDGET);
  gtk_widget_path_iter_set_object_name(path, -1, "decoration");
  GtkStyleContext* style = gtk_style_context_new();
  gtk_style_context_set_screen(style, screen);
  gtk_style_context_set_path(style, path);
  gtk_widget_path_unref(path);

  GtkCssProvider* provider = gtk_css_provider_new();
  // The border radius is forced to the caption's corner radius, so the theme's shadow follows the
  // same rounded corners the window is cut to.
  const std::string css = "decoration { border-radius: " + std::to_string(caption::corner_radius()) + "px; }";
  GError* error = nullptr;
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, &error);
  if (error) {
    std::string text = std::string("the shadow style did not load: ") + error->message;
    g_error_free(error);
    g_object_unref(provider);
    g_object_unref(style);
    return std::unexpected(text);
  }
  gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(provider), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
  // An inactive window gets the backdrop state, so the theme supplies its unfocused shadow.
  gtk_style_context_set_state(style, gtk_window_is_active(window) ? GTK_STATE_FLAG_NORMAL : GTK_STATE_FLAG_BACKDROP);

  const int size = kCanvas * scale;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    g_object_unref(style);
    return std::unexpected(std::string("the shadow image could not be made"));
  }
  cairo_t* cr = cairo_create(surface);
  if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    g_object_unref(style);
    return std::unexpected(std::string("the shadow image could not be drawn on"));
  }
  cairo_scale(cr, scale, scale);
  // Drawing is done in logical pixels after `cairo_scale`. The background is painted in the box
  // left after taking `kPadding` off each side, so the shadow spreads into the padding.
  gtk_render_background(style, cr, kPadding, kPadding, kCanvas - 2 * kPadding, kCanvas - 2 * kPadding);
  cairo_destroy(cr);
  g_object_unref(style);
  // The surface must be flushed before its pixel data is read directly.
  cairo_surface_flush(surface);

  std::vector<std::uint32_t> canvas(static_cast<std::size_t>(size) * size);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  // Rows are copied one at a time because the cairo stride can be wider than `size * 4` bytes.
  // Each pixel keeps cairo's premultiplied ARGB32 value, with alpha in the top byte.
  for (int row = 0; row < size; ++row) {
    std::memcpy(canvas.data() + static_cast<std::size_t>(row) * size, data + static_cast<std::size_t>(row) * stride,
                static_cast<std::size_t>(size) * 4);
  }
  cairo_surface_destroy(surface);
  return canvas;
}

}  // namespace

std::vector<Tile> tiles(int s) {
  // The tiles, in order, are the top edge, top-right corner, right edge, bottom-right corner,
  // bottom edge, bottom-left corner, left edge and top-left corner. Edges are one pixel wide or
  // tall, taken from the middle row or column, and corners are 80 × 80 logical pixels.
  const std::vector<Tile> logical = {
      {128, 0, 1, 80},   {177, 0, 80, 80}, {177, 128, 80, 1}, {177, 177, 80, 80},
      {128, 177, 1, 80}, {0, 177, 80, 80}, {0, 128, 80, 1},   {0, 0, 80, 80},
  };
  std::vector<Tile> out;
  for (const Tile& t : logical) out.push_back({t.x * s, t.y * s, t.width * s, t.height * s});
  return out;
}

int rows_per_chunk(int bytes_per_row) {
  // This gives as many whole rows as fit in `kChunkBytes`, but always at least one, so a row wider
  // than a chunk, or a zero width, still uploads a row at a time.
  const int rows = bytes_per_row > 0 && bytes_per_row <= kChunkBytes ? kChunkBytes / bytes_per_row : 0;
  return std::max(rows, 1);
}

std::vector<std::uint32_t> fallback(double t, int scale, bool active) {
  const int size = kCanvas * scale;
  const double peak = active ? kActivePeak : kInactivePeak;
  std::vector<std::uint32_t> canvas(static_cast<std::size_t>(size) * size);
  for (int r = 0; r < size; ++r) {
    for (int c = 0; c < size; ++c) {
      const double x = static_cast<double>(c) / scale + 0.5;
      const double y = static_cast<double>(r) / scale + 0.5;
      // The distance from the rounded box, moved 3 logical pixels down as a light from above.
      const double dx = std::max({(64 + t) - x, x - (193 - t), 0.0});
      const double dy = std::max({(67 + t) - y, y - (196 - t), 0.0});
      const double d = std::max(std::hypot(dx, dy) - t, 0.0);
      // The alpha falls off as a Gaussian of distance. Active at `d = 0` gives 82, and at `d = 10`
      // gives 81.6 × e^(−100/150) ≈ 42. Only alpha is set, so the colour is black in premultiplied
      // terms.
      const double alpha = std::clamp(std::round(peak * std::exp(-d * d / 150)), 0.0, 4294967295.0);
      canvas[static_cast<std::size_t>(r) * size + c] =
          static_cast<std::uint32_t>(static_cast<std::uint64_t>(alpha) << 24);
    }
  }
  return canvas;
}

bool theme_drew_shadow(const std::vector<std::uint32_t>& canvas, int scale) {
  const int size = kCanvas * scale;
  const int middle = size / 2;
  auto alpha = [&](int row, int column) { return canvas[static_cast<std::size_t>(row) * size + column] >> 24; };
  // This looks down the middle column from the top, along the middle row from the left, and up the
  // middle column from the bottom, through the first 63 logical pixels of each. Any alpha of 2 or
  // more means the theme drew a shadow. Fainter pixels are taken as none.
  for (int k = 0; k < 63 * scale; ++k) {
    if (alpha(k, middle) >= 2 || alpha(middle, k) >= 2 || alpha(size - 1 - k, middle) >= 2) return true;
  }
  return false;
}

Shadow::Shadow(std::shared_ptr<XConnection> connection, std::uint32_t window, std::uint32_t atom, int scale)
    : connection_(std::move(connection)), scale_(scale), window_(window), atom_(atom) {}
Shadow::~Shadow() = default;
Shadow::Shadow(Shadow&&) noexcept = default;
Shadow& Shadow::operator=(Shadow&&) noexcept = default;

std::expected<void, std::string> Shadow::withdraw() {
  xcb_connection_t* c = connection_->connection;
  // The pixmaps stay until the next publication replaces them, or the connection closes.
  if (auto done = check(c, xcb_delete_property_checked(c, window_, atom_), "deleting the shadow"); !done) return done;
  return flush(c);
}

std::expected<void, std::string> Shadow::refresh(GtkWindow* window) {
  xcb_connection_t* c = connection_->connection;
  // A maximised or fullscreen window shows no shadow, so the property is removed instead of
  // redrawn.
  if (maximised_or_fullscreen(window)) return withdraw();
  scale_ = clamped_scale(window);
  auto canvas = theme_canvas(window, scale_);
  if (!canvas) return std::unexpected(canvas.error());
  if (!theme_drew_shadow(*canvas, scale_)) {
    *canvas = fallback(caption::corner_radius(), scale_, gtk_window_is_active(window));
  }

  const int size = kCanvas * scale_;
  std::vector<std::uint32_t> created;
  // Every pixmap made inside the lambda is recorded in `created` first, so that on failure the
  // code below can free exactly the ones from this attempt.
  auto upload = [&]() -> std::expected<void, std::string> {
    for (const Tile& tile : tiles(scale_)) {
      const xcb_pixmap_t pixmap = xcb_generate_id(c);
      auto made = check(c,
                        xcb_create_pixmap_checked(c, 32, pixmap, window_, static_cast<std::uint16_t>(tile.width),
                                                  static_cast<std::uint16_t>(tile.height)),
                        "creating a shadow pixmap");
      if (!made) return made;
      created.push_back(pixmap);
      const xcb_gcontext_t gc = xcb_generate_id(c);
      if (auto done = check(c, xcb_create_gc_checked(c, gc, pixmap, 0, nullptr), "creating a graphics context");
          !done) {
        return done;
      }
      std::vector<std::uint8_t> bytes;
      bytes.reserve(static_cast<std::size_t>(tile.width) * tile.height * 4);
      for (int row = tile.y; row < tile.y + tile.height; ++row) {
        for (int column = tile.x; column < tile.x + tile.width; ++column) {
          const std::uint32_t v = (*canvas)[static_cast<std::size_t>(row) * size + column];
          // Each pixel is turned into four bytes in the server's image byte order, whatever the
          // host order.
          if (connection_->msb_first) {
            bytes.insert(bytes.end(),
                         {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)});
          } else {
            bytes.insert(bytes.end(),
                         {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)});
          }
        }
      }
      const int row_bytes = tile.width * 4;
      const int chunk = rows_per_chunk(row_bytes);
      // The image goes up in bands of `chunk` rows, each put at its destination row `first`, so no
      // single request carries more than a chunk of pixels unless one row does.
      for (int first = 0; first < tile.height; first += chunk) {
        const int rows = std::min(chunk, tile.height - first);
        auto put = check(
            c,
            xcb_put_image_checked(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, static_cast<std::uint16_t>(tile.width),
                                  static_cast<std::uint16_t>(rows), 0, static_cast<std::int16_t>(first), 0, 32,
                                  static_cast<std::uint32_t>(rows * row_bytes),
                                  bytes.data() + static_cast<std::size_t>(first) * row_bytes),
            "uploading a shadow tile");
        if (!put) return put;
      }
      if (auto done = check(c, xcb_free_gc_checked(c, gc), "freeing a graphics context"); !done) return done;
    }
    std::vector<std::uint32_t> values(created.begin(), created.end());
    // The four paddings are all the same, `kPadding` scaled to device pixels. They follow the
    // eight pixmap ids, making twelve values.
    for (int i = 0; i < 4; ++i) values.push_back(static_cast<std::uint32_t>(kPadding * scale_));
    auto published = check(c,
                           xcb_change_property_checked(c, XCB_PROP_MODE_REPLACE, window_, atom_, XCB_ATOM_CARDINAL, 32,
                                                       static_cast<std::uint32_t>(values.size()), values.data()),
                           "publishing the shadow");
    if (!published) return published;
    return flush(c);
  };
  if (auto done = upload(); !done) {
    // On failure, only the pixmaps from this attempt are freed. Any earlier publication, and its
    // pixmaps, stay as they were.
    for (std::uint32_t pixmap : created) xcb_free_pixmap(c, pixmap);
    xcb_flush(c);
    return done;
  }
  // The new property already names the new pixmaps, so the previous ones can be freed now. Their
  // ids are replaced by this attempt's.
  for (std::uint32_t pixmap : pixmaps_) xcb_free_pixmap(c, pixmap);
  pixmaps_ = std::move(created);
  xcb_flush(c);
  return {};
}

// ---- Installing ----------------------------------------------------------------------------

namespace {

// What the handlers of one installation share. `busy` keeps a refresh from starting inside
// another (a refresh never runs the main loop, so this is only a guard).
struct State {
  // Empty until `install` fills it, and again after `on_destroy` or `remove`, which stops every
  // later refresh.
  std::optional<Shadow> shadow;
  bool busy = false;
  GtkSettings* settings = nullptr;
  // Nonzero while a theme-name handler is connected on `settings`. It is zeroed once disconnected
  // so the finalize callback does not disconnect it twice.
  gulong theme_handler = 0;
  // A weak reference, because the settings signal does not pass the window and the window may
  // already be gone.
  GWeakRef window;
};

void refresh(State& state, GtkWindow* window) {
  if (!state.shadow || state.busy) return;
  state.busy = true;
  (void)state.shadow->refresh(window);
  state.busy = false;
}

void on_active_or_scale(GObject* object, GParamSpec*, gpointer data) {
  refresh(*static_cast<State*>(data), GTK_WINDOW(object));
}

struct IdleRefresh {
  State* state;
  GWeakRef window;
};

gboolean on_state(GtkWidget* widget, GdkEvent*, gpointer data) {
  // The window manager may still be moving the window between states; GTK's own idea of it
  // is settled by the time the main loop is idle.
  auto* job = new IdleRefresh{static_cast<State*>(data), {}};
  g_weak_ref_init(&job->window, widget);
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      +[](gpointer data) -> gboolean {
        auto* job = static_cast<IdleRefresh*>(data);
        if (GObject* window = G_OBJECT(g_weak_ref_get(&job->window))) {
          refresh(*job->state, GTK_WINDOW(window));
          g_object_unref(window);
        }
        return G_SOURCE_REMOVE;
      },
      job,
      +[](gpointer data) {
        auto* job = static_cast<IdleRefresh*>(data);
        g_weak_ref_clear(&job->window);
        delete job;
      });
  // Returning FALSE lets other window-state handlers run as well.
  return FALSE;
}

void on_theme(GObject*, GParamSpec*, gpointer data) {
  auto* state = static_cast<State*>(data);
  if (GObject* window = G_OBJECT(g_weak_ref_get(&state->window))) {
    refresh(*state, GTK_WINDOW(window));
    g_object_unref(window);
  }
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* state = static_cast<State*>(data);
  // The default settings object outlives the window, so its handler is cut off here so it cannot
  // call into a window that is being destroyed.
  if (state->settings && state->theme_handler) {
    g_signal_handler_disconnect(state->settings, state->theme_handler);
    state->theme_handler = 0;
  }
  // Dropping the `Shadow` releases its connection. When that is the last holder, the connection
  // closes and the server frees its pixmaps.
  state->shadow.reset();
}

bool supports_shadow(xcb_connection_t* c, xcb_window_t root, xcb_atom_t shadow, xcb_atom_t supported) {
  xcb_get_property_reply_t* reply =
      xcb_get_property_reply(c, xcb_get_property(c, 0, root, supported, XCB_ATOM_ATOM, 0, 4096), nullptr);
  if (!reply) return false;
  bool found = false;
  if (reply->format == 32) {
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
    // The value length is in bytes, and a format of 32 means four bytes for each atom.
    const int count = xcb_get_property_value_length(reply) / 4;
    found = std::find(atoms, atoms + count, shadow) != atoms + count;
  }
  std::free(reply);
  return found;
}

bool has_depth_32(xcb_screen_t* screen) {
  for (auto it = xcb_screen_allowed_depths_iterator(screen); it.rem; xcb_depth_next(&it)) {
    if (it.data->depth == 32) return true;
  }
  return false;
}

xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
  if (!reply) return XCB_ATOM_NONE;
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

}  // namespace

std::expected<Shadow, std::string> Shadow::open(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return std::unexpected(std::string("not an X11 window"));

  auto connection = std::make_shared<XConnection>();
  int screen_number = 0;
  // This connects to the same display that GDK uses. The screen number it returns picks the root
  // window, below.
  connection->connection = xcb_connect(gdk_display_get_name(gdk_window_get_display(gdk)), &screen_number);
  xcb_connection_t* c = connection->connection;
  if (xcb_connection_has_error(c)) return std::unexpected(std::string("the X display could not be opened"));
  const xcb_setup_t* setup = xcb_get_setup(c);
  connection->msb_first = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
  auto screens = xcb_setup_roots_iterator(setup);
  // The screen list is walked to the screen number. A display with fewer screens fails rather than
  // reading past the end.
  for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem) return std::unexpected(std::string("the X display has no such screen"));
  connection->screen = screens.data;

  const xcb_atom_t shadow_atom = intern(c, "_KDE_NET_WM_SHADOW");
  const xcb_atom_t supported = intern(c, "_NET_SUPPORTED");
  if (shadow_atom == XCB_ATOM_NONE || supported == XCB_ATOM_NONE) {
    return std::unexpected(std::string("the shadow atoms could not be made"));
  }
  if (!supports_shadow(c, connection->screen->root, shadow_atom, supported)) {
    return std::unexpected(std::string("the window manager draws no shadows"));
  }
  if (!has_depth_32(connection->screen)) return std::unexpected(std::string("the screen has no depth of 32"));
  // GDK may still hold the window's creation in its own connection's buffer, and the server
  // orders requests only within one connection: a pixmap made on the window from this one
  // could name a window the server has not seen yet.
  gdk_display_sync(gdk_window_get_display(gdk));
  return Shadow(connection, static_cast<std::uint32_t>(gdk_x11_window_get_xid(gdk)), shadow_atom,
                clamped_scale(window));
}

// The window's installed shadow, found again by `remove`.
constexpr const char* kStateKey = "tarn-shadow-state";

void install(GtkWindow* window) {
  auto shadow = Shadow::open(window);
  // Nothing is attached unless the connection opens and the first refresh succeeds, so a window
  // manager without this shadow support leaves the window untouched.
  if (!shadow || !shadow->refresh(window)) return;

  auto* state = new State;
  // Stored under `kStateKey` so that `remove` can find the state again from the window alone.
  g_object_set_data(G_OBJECT(window), kStateKey, state);
  state->shadow.emplace(std::move(*shadow));
  g_weak_ref_init(&state->window, window);
  // The state lives as long as the window object itself.
  g_object_weak_ref(
      G_OBJECT(window),
      +[](gpointer data, GObject*) {
        auto* state = static_cast<State*>(data);
        // This runs at finalize, after `on_destroy`. That handler has already zeroed
        // `theme_handler`, so the disconnect here happens only if `destroy` never ran.
        if (state->settings && state->theme_handler) g_signal_handler_disconnect(state->settings, state->theme_handler);
        g_weak_ref_clear(&state->window);
        delete state;
      },
      state);
  g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active_or_scale), state);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_state), state);
  g_signal_connect(window, "notify::scale-factor", G_CALLBACK(on_active_or_scale), state);
  if (GtkSettings* settings = gtk_settings_get_default()) {
    state->settings = settings;
    state->theme_handler = g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(on_theme), state);
  }
  // On destroy, the shadow is dropped and the theme handler is disconnected, but `State` itself
  // lives until the weak-ref callback above.
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), state);
}

void remove(GtkWindow* window) {
  auto* state = static_cast<State*>(g_object_get_data(G_OBJECT(window), kStateKey));
  if (!state || !state->shadow) return;
  (void)state->shadow->withdraw();
  state->shadow.reset();
}

}  // namespace tarn_platform::shadow
