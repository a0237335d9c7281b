// The caption's GTK sources and the X11 shadow against a private Xvfb: what GTK's main thread
// sees that other threads must not touch, and the pixmaps and property the shadow publishes,
// read back over a connection of the test's own.
// GoogleTest first: Xlib (through gdkx.h) defines None as a macro.
#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "support/scratch.hpp"
#include "support/x_server.hpp"
#include "tarn_platform/caption.hpp"
#include "tarn_platform/shadow.hpp"

using namespace tarn_platform;

namespace {

// One X server and one GTK for the whole process, whichever suite comes first: the cases must
// also pass run one after another in a single process, not only each in a process of its own.
void start_desktop() {
  static support::XServer server;
  static bool started = false;
  if (started) return;
  ASSERT_TRUE(server.start()) << "Xvfb did not start";
  started = true;
  ::unsetenv("XDG_CURRENT_DESKTOP");
  ::unsetenv("GDK_SCALE");
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  // The test's thread plays GTK's main thread: it holds the default context as gtk_main would.
  ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
}

// A second GDK connection to the same server whose screen has window scale 2 (GDK reads
// GDK_SCALE as it opens a display).
GdkScreen* doubled_screen() {
  static GdkDisplay* display = nullptr;
  if (!display) {
    support::ScopedEnv scale("GDK_SCALE", "2");
    display = gdk_display_open(gdk_display_get_name(gdk_display_get_default()));
  }
  return display ? gdk_display_get_default_screen(display) : nullptr;
}

// The test's own X connection, for setting up the root window and reading back.
struct X {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ~X() { xcb_disconnect(c); }
  xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root; }
  xcb_atom_t atom(const char* name) const {
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    free(reply);
    return atom;
  }
  // A round trip: everything sent before has been handled and its events are queued.
  void sync() const {
    xcb_flush(c);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }
  // The window manager's announcement, as a window manager with the shadow protocol makes it.
  void announce(bool with_shadow) {
    std::vector<xcb_atom_t> atoms = {atom("_NET_WM_STATE"), atom("_NET_ACTIVE_WINDOW")};
    if (with_shadow) atoms.push_back(atom("_KDE_NET_WM_SHADOW"));
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, root(), atom("_NET_SUPPORTED"), XCB_ATOM_ATOM, 32,
                        static_cast<uint32_t>(atoms.size()), atoms.data());
    xcb_flush(c);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }
  // The window's _KDE_NET_WM_SHADOW values, or nothing when it has none.
  std::optional<std::vector<uint32_t>> shadow_property(xcb_window_t window) const {
    auto* reply = xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, atom("_KDE_NET_WM_SHADOW"), XCB_ATOM_ANY, 0, 64), nullptr);
    if (!reply || reply->type == XCB_ATOM_NONE) {
      free(reply);
      return std::nullopt;
    }
    EXPECT_EQ(reply->type, XCB_ATOM_CARDINAL);
    EXPECT_EQ(reply->format, 32);
    const auto* values = static_cast<const uint32_t*>(xcb_get_property_value(reply));
    std::vector<uint32_t> out(values, values + xcb_get_property_value_length(reply) / 4);
    free(reply);
    return out;
  }
  struct Geometry {
    int depth, width, height;
  };
  std::optional<Geometry> geometry(uint32_t drawable) const {
    auto* reply = xcb_get_geometry_reply(c, xcb_get_geometry(c, drawable), nullptr);
    if (!reply) return std::nullopt;
    Geometry g{reply->depth, reply->width, reply->height};
    free(reply);
    return g;
  }
};

GtkWindow* realized_window(GdkScreen* screen = nullptr) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (screen) gtk_window_set_screen(GTK_WINDOW(window), screen);
  gtk_window_set_default_size(GTK_WINDOW(window), 320, 240);
  gtk_widget_realize(window);
  return GTK_WINDOW(window);
}

xcb_window_t xid(GtkWindow* window) {
  return static_cast<xcb_window_t>(gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window))));
}

// The size of a PNG data address's image, or (0, 0) when it is not one.
std::pair<int, int> png_size(const std::string& address) {
  const std::string lead = "data:image/png;base64,";
  if (!address.starts_with(lead)) return {0, 0};
  gsize length = 0;
  guchar* bytes = g_base64_decode(address.c_str() + lead.size(), &length);
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  std::pair<int, int> size{0, 0};
  if (gdk_pixbuf_loader_write(loader, bytes, length, nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader);
    size = {gdk_pixbuf_get_width(image), gdk_pixbuf_get_height(image)};
  }
  g_object_unref(loader);
  g_free(bytes);
  return size;
}

class OnX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { start_desktop(); }
};

class OnX11Doubled : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { start_desktop(); }
};

void expect_published(X& x, xcb_window_t window, const std::vector<uint32_t>& ids, int scale) {
  auto values = x.shadow_property(window);
  ASSERT_TRUE(values);
  ASSERT_EQ(values->size(), 12u);
  const auto tiles = shadow::tiles(scale);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ((*values)[i], ids[i]);
    auto g = x.geometry((*values)[i]);
    ASSERT_TRUE(g) << "pixmap " << i << " does not exist";
    EXPECT_EQ(g->depth, 32);
    EXPECT_EQ(g->width, tiles[i].width);
    EXPECT_EQ(g->height, tiles[i].height);
  }
  for (std::size_t i = 8; i < 12; ++i) EXPECT_EQ((*values)[i], 64u * static_cast<uint32_t>(scale));
}

}  // namespace

TEST_F(OnX11, AppearanceReadsGtkOnlyOnItsMainThread) {
  g_object_set(gtk_settings_get_default(), "gtk-decoration-layout", "close,minimize:maximize", nullptr);
  const auto here = caption::appearance();
  EXPECT_EQ(here.layout, "close,minimize:maximize");
  // GTK's own icons back every theme, so all four buttons have one, each a 32-pixel PNG.
  ASSERT_EQ(here.icons.size(), 4u);
  for (const auto& [key, address] : here.icons) EXPECT_EQ(png_size(address), std::make_pair(32, 32)) << key;

  caption::Appearance there;
  std::thread([&] { there = caption::appearance(); }).join();
  EXPECT_EQ(there.layout, ":minimize,maximize,close");
  EXPECT_TRUE(there.icons.empty());
  EXPECT_EQ(there.to_json_text().find("\"icons\":{}"), there.to_json_text().find("\"icons\""));

  // An empty GTK setting gives an empty layout.
  g_object_set(gtk_settings_get_default(), "gtk-decoration-layout", "", nullptr);
  EXPECT_EQ(caption::appearance().layout, "");
}

TEST_F(OnX11, KwinrcOverridesGtkAndTarnEmptiesBoth) {
  g_object_set(gtk_settings_get_default(), "gtk-decoration-layout", "close:", nullptr);
  support::TempDir config;
  support::write_file(config / "kwinrc", "[org.kde.kdecoration2]\nButtonsOnLeft=X\nButtonsOnRight=IA\n");
  support::ScopedEnv config_var("XDG_CONFIG_HOME", config.path().string());
  {
    support::ScopedEnv desktop("XDG_CURRENT_DESKTOP", "KDE");
    EXPECT_EQ(caption::appearance().layout, "close:minimize,maximize");
  }
  {
    support::ScopedEnv desktop("XDG_CURRENT_DESKTOP", "KDE:Tarn");
    EXPECT_EQ(caption::appearance().layout, "");
  }
  {
    support::ScopedEnv desktop("XDG_CURRENT_DESKTOP", "GNOME");
    EXPECT_EQ(caption::appearance().layout, "close:");
  }
}

TEST_F(OnX11, NoShadowWithoutTheWindowManagersProtocol) {
  X x;
  x.announce(false);
  GtkWindow* window = realized_window();
  auto shadow = shadow::Shadow::open(window);
  ASSERT_FALSE(shadow);
  EXPECT_EQ(shadow.error(), "the window manager draws no shadows");
  shadow::install(window);
  EXPECT_FALSE(x.shadow_property(xid(window)));
  gtk_widget_destroy(GTK_WIDGET(window));
}

TEST_F(OnX11, PublishesEightDepth32TilesAndFreesTheOldSet) {
  X x;
  x.announce(true);
  GtkWindow* window = realized_window();
  auto shadow = shadow::Shadow::open(window);
  ASSERT_TRUE(shadow) << shadow.error();
  EXPECT_FALSE(x.shadow_property(xid(window)));
  ASSERT_TRUE(shadow->refresh(window));
  const auto first = shadow->published();
  ASSERT_EQ(first.size(), 8u);
  expect_published(x, xid(window), first, 1);

  // The top tile, read back: transparent far from the window, darkest next to its edge (row 63;
  // the theme draws nothing under the window itself, from row 64 on).
  auto* image =
      xcb_get_image_reply(x.c, xcb_get_image(x.c, XCB_IMAGE_FORMAT_Z_PIXMAP, first[0], 0, 0, 1, 80, ~0u), nullptr);
  ASSERT_TRUE(image);
  ASSERT_EQ(xcb_get_image_data_length(image), 320);
  const uint8_t* pixels = xcb_get_image_data(image);
  const bool msb = xcb_get_setup(x.c)->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
  auto alpha = [&](int row) { return pixels[row * 4 + (msb ? 0 : 3)]; };
  EXPECT_EQ(alpha(0), 0);
  EXPECT_GT(alpha(63), 0);
  EXPECT_GT(alpha(63), alpha(50));
  EXPECT_GE(alpha(50), alpha(30));
  free(image);

  ASSERT_TRUE(shadow->refresh(window));
  const auto second = shadow->published();
  expect_published(x, xid(window), second, 1);
  for (auto id : first) EXPECT_FALSE(x.geometry(id)) << "old pixmap " << id << " was not freed";
  gtk_widget_destroy(GTK_WIDGET(window));
}

TEST_F(OnX11, AFailedRequestKeepsWhatWasPublished) {
  X x;
  x.announce(true);
  GtkWindow* window = realized_window();
  auto shadow = shadow::Shadow::open(window);
  ASSERT_TRUE(shadow);
  ASSERT_TRUE(shadow->refresh(window));
  const auto before = shadow->published();
  // The server drops the shadow's own connection (and with it its pixmaps); GTK's stays.
  xcb_kill_client(x.c, before[0]);
  xcb_flush(x.c);
  free(xcb_get_input_focus_reply(x.c, xcb_get_input_focus(x.c), nullptr));
  auto again = shadow->refresh(window);
  ASSERT_FALSE(again);
  EXPECT_FALSE(again.error().empty());
  EXPECT_EQ(shadow->published(), before);
  // The window itself is untouched and still works with GTK.
  gtk_window_resize(window, 400, 300);
  gtk_widget_show(GTK_WIDGET(window));
  while (gtk_events_pending()) gtk_main_iteration();
  EXPECT_TRUE(gtk_widget_get_realized(GTK_WIDGET(window)));
  gtk_widget_destroy(GTK_WIDGET(window));
}

TEST_F(OnX11, InstallPublishesAndDestroyEndsTheConnection) {
  X x;
  x.announce(true);
  GtkWindow* window = realized_window();
  shadow::install(window);
  auto values = x.shadow_property(xid(window));
  ASSERT_TRUE(values);
  ASSERT_EQ(values->size(), 12u);
  const uint32_t pixmap = (*values)[0];
  EXPECT_TRUE(x.geometry(pixmap));
  gtk_widget_destroy(GTK_WIDGET(window));
  while (gtk_events_pending()) gtk_main_iteration();
  // The shadow's connection is closed with the window, so the server freed its pixmaps.
  EXPECT_TRUE(support::wait_until([&] { return !x.geometry(pixmap); }));
}

TEST_F(OnX11, ASecondInstallOnTheSameWindowAddsNothing) {
  X x;
  x.announce(true);
  GtkWindow* window = realized_window();
  caption::install_controls(window);
  caption::install_controls(window);  // the page loaded again
  const uint32_t watch = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(x.c, xid(window), XCB_CW_EVENT_MASK, &watch);
  x.sync();

  // A focus change: the shadow is drawn again and published once.
  g_object_notify(G_OBJECT(window), "is-active");
  x.sync();
  const xcb_atom_t shadow = x.atom("_KDE_NET_WM_SHADOW");
  int published = 0;
  while (xcb_generic_event_t* event = xcb_poll_for_event(x.c)) {
    if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
        reinterpret_cast<xcb_property_notify_event_t*>(event)->atom == shadow) {
      ++published;
    }
    free(event);
  }
  EXPECT_EQ(published, 1);
  EXPECT_TRUE(x.shadow_property(xid(window)));
  gtk_widget_destroy(GTK_WIDGET(window));
}

TEST_F(OnX11, ThemeChangePublishesANewSet) {
  X x;
  x.announce(true);
  GtkWindow* window = realized_window();
  shadow::install(window);
  auto before = x.shadow_property(xid(window));
  ASSERT_TRUE(before);
  g_object_set(gtk_settings_get_default(), "gtk-theme-name", "HighContrast", nullptr);
  auto after = x.shadow_property(xid(window));
  ASSERT_TRUE(after);
  EXPECT_NE((*after)[0], (*before)[0]);
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(x.geometry((*before)[i])) << "old pixmap " << i << " was not freed";
  gtk_widget_destroy(GTK_WIDGET(window));
  // With the window gone, a theme change touches nothing that belonged to it.
  g_object_set(gtk_settings_get_default(), "gtk-theme-name", "Adwaita", nullptr);
}

TEST_F(OnX11Doubled, ScaleTwoDoublesTilesAndPaddings) {
  X x;
  x.announce(true);
  GdkScreen* screen = doubled_screen();
  ASSERT_TRUE(screen);
  GtkWindow* window = realized_window(screen);
  ASSERT_EQ(gtk_widget_get_scale_factor(GTK_WIDGET(window)), 2);
  auto shadow = shadow::Shadow::open(window);
  ASSERT_TRUE(shadow);
  ASSERT_TRUE(shadow->refresh(window));
  EXPECT_EQ(shadow->scale(), 2);
  expect_published(x, xid(window), shadow->published(), 2);
  gtk_widget_destroy(GTK_WIDGET(window));
}
