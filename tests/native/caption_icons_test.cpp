// The caption's icons come from the desktop's icon theme, which this program does not control:
// a theme file far larger than a button's icon, in bytes or in pixels, is skipped (the page draws
// its own button), while ordinary files are used. Needs GTK on a display, so a private X server.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>

#include "support/scratch.hpp"
#include "support/x_server.hpp"
#include "tarn_platform/caption.hpp"

namespace {

std::string svg(int side) {
  const std::string n = std::to_string(side);
  return R"(<svg xmlns="http://www.w3.org/2000/svg" width=")" + n + R"(" height=")" + n + R"("><rect width=")" + n +
         R"(" height=")" + n + R"(" fill="#333"/></svg>)";
}

void png(const std::filesystem::path& path, int side) {
  GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, side, side);
  gdk_pixbuf_fill(image, 0x333333ff);
  ASSERT_TRUE(gdk_pixbuf_save(image, path.c_str(), "png", nullptr, nullptr));
  g_object_unref(image);
}

}  // namespace

TEST(CaptionIcons, ThemeFilesFarBeyondAnIconAreSkipped) {
  support::XServer x;
  ASSERT_TRUE(x.start());
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  // `appearance` consults GTK only on the thread that runs its main loop.
  ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));

  support::TempDir icons;
  const auto folder = icons / "Hostile" / "scalable" / "actions";
  std::filesystem::create_directories(folder);
  support::write_file(icons / "Hostile" / "index.theme",
                      "[Icon Theme]\nName=Hostile\nDirectories=scalable/actions\n\n"
                      "[scalable/actions]\nSize=16\nMinSize=8\nMaxSize=512\nType=Scalable\n");
  // A drawing of 10^8 pixels under both of the minimise button's names, an image of 2000 x 2000
  // pixels under both of the maximise button's, and an ordinary drawing for the close button.
  support::write_file(folder / "window-minimize-symbolic.svg", svg(10000));
  support::write_file(folder / "window-minimize.svg", svg(10000));
  png(folder / "window-maximize-symbolic.png", 2000);
  png(folder / "window-maximize.png", 2000);
  support::write_file(folder / "window-close-symbolic.svg", svg(16));

  GtkIconTheme* theme = gtk_icon_theme_get_default();
  gtk_icon_theme_prepend_search_path(theme, icons.path().c_str());
  g_object_set(gtk_settings_get_default(), "gtk-icon-theme-name", "Hostile", nullptr);
  // The theme really offers all three: only their size keeps two of them out.
  for (const char* name : {"window-minimize-symbolic", "window-maximize-symbolic", "window-close-symbolic"}) {
    GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, name, 32, GTK_ICON_LOOKUP_FORCE_SIZE);
    ASSERT_NE(info, nullptr) << name;
    EXPECT_NE(std::string(gtk_icon_info_get_filename(info)).find(icons.path().string()), std::string::npos) << name;
    g_object_unref(info);
  }

  const auto look = tarn_platform::caption::appearance();
  EXPECT_FALSE(look.icons.contains("minimise"));
  EXPECT_FALSE(look.icons.contains("maximise"));
  ASSERT_TRUE(look.icons.contains("close"));
  EXPECT_TRUE(look.icons.at("close").starts_with("data:image/png;base64,"));
  g_main_context_release(g_main_context_default());
}
