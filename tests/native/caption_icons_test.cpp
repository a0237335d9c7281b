// The caption's icons come from the desktop's icon theme, which this program does not control:
// a theme file far larger than a button's icon, in bytes or in pixels, is skipped (the page draws
// its own button), while ordinary files are used. Needs GTK on a display, so a private X server.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/scratch.hpp"
#include "support/x_server.hpp"
#include "tarn_platform/caption.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMiB = 1024 * 1024;

std::string svg(int side) {
  const std::string n = std::to_string(side);
  return R"(<svg xmlns="http://www.w3.org/2000/svg" width=")" + n + R"(" height=")" + n + R"("><rect width=")" + n +
         R"(" height=")" + n + R"(" fill="#333"/></svg>)";
}

// The same drawing made `bytes` long by a comment: its pixels stay as few.
std::string padded(const std::string& drawing, std::size_t bytes) {
  const std::string end = "</svg>";
  const std::size_t at = drawing.rfind(end);
  const std::size_t filler = bytes - drawing.size() - std::string("<!---->").size();
  return drawing.substr(0, at) + "<!--" + std::string(filler, 'x') + "-->" + end;
}

using Make = std::function<void(const fs::path&)>;

Make drawing(std::string text) {
  return [text](const fs::path& path) { support::write_file(path, text); };
}

Make image(int width, int height) {
  return [width, height](const fs::path& path) {
    GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    gdk_pixbuf_fill(image, 0x333333ff);
    ASSERT_TRUE(gdk_pixbuf_save(image, path.c_str(), "png", nullptr, nullptr));
    g_object_unref(image);
  };
}

// A caption button's icon in a theme, under both of the button's names.
struct Icon {
  const char* button;
  const char* name;
  const char* extension;
  Make make;
  bool used;
  const char* what;
};

}  // namespace

TEST(CaptionIcons, ThemeFilesFarBeyondAnIconAreSkipped) {
  support::XServer x;
  ASSERT_TRUE(x.start());
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  // `appearance` consults GTK only on the thread that runs its main loop.
  ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));

  support::TempDir icons;
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  gtk_icon_theme_prepend_search_path(theme, icons.path().c_str());
  // Too many pixels on either side, or too many bytes for few pixels; the limits themselves
  // (1024 pixels a side, 1 MiB) are still usable.
  const std::vector<std::vector<Icon>> themes = {
      {
          {"minimise", "window-minimize", "svg", drawing(svg(10000)), false, "a drawing of 10^8 pixels"},
          {"maximise", "window-maximize", "png", image(2000, 2000), false, "an image of 2000 x 2000 pixels"},
          {"restore", "window-restore", "png", image(1, 2000), false, "an image of 1 x 2000 pixels"},
          {"close", "window-close", "svg", drawing(svg(16)), true, "an ordinary drawing"},
      },
      {
          {"minimise", "window-minimize", "svg", drawing(padded(svg(16), kMiB + 1)), false,
           "a drawing of 16 x 16 pixels padded past 1 MiB"},
          {"maximise", "window-maximize", "png", image(2000, 1), false, "an image of 2000 x 1 pixels"},
          {"restore", "window-restore", "svg", drawing(padded(svg(16), kMiB)), true, "a drawing of exactly 1 MiB"},
          {"close", "window-close", "png", image(1024, 1024), true, "an image of 1024 x 1024 pixels"},
      },
  };
  for (std::size_t t = 0; t < themes.size(); ++t) {
    const std::string name = "Hostile" + std::to_string(t);
    SCOPED_TRACE(name);
    const auto folder = icons / name / "scalable" / "actions";
    fs::create_directories(folder);
    support::write_file(icons / name / "index.theme",
                        "[Icon Theme]\nName=" + name +
                            "\nDirectories=scalable/actions\n\n"
                            "[scalable/actions]\nSize=16\nMinSize=8\nMaxSize=512\nType=Scalable\n");
    for (const auto& icon : themes[t]) {
      for (const std::string suffix : {"-symbolic", ""}) {
        icon.make(folder / (icon.name + suffix + "." + icon.extension));
      }
    }
    g_object_set(gtk_settings_get_default(), "gtk-icon-theme-name", name.c_str(), nullptr);
    // The theme really offers every one: only their size keeps some of them out.
    for (const auto& icon : themes[t]) {
      const std::string symbolic = std::string(icon.name) + "-symbolic";
      GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, symbolic.c_str(), 32, GTK_ICON_LOOKUP_FORCE_SIZE);
      ASSERT_NE(info, nullptr) << symbolic;
      EXPECT_NE(std::string(gtk_icon_info_get_filename(info)).find((icons / name).string()), std::string::npos)
          << symbolic;
      g_object_unref(info);
    }

    const auto look = tarn_platform::caption::appearance();
    for (const auto& icon : themes[t]) {
      EXPECT_EQ(look.icons.contains(icon.button), icon.used) << icon.what;
      if (icon.used && look.icons.contains(icon.button)) {
        EXPECT_TRUE(look.icons.at(icon.button).starts_with("data:image/png;base64,")) << icon.what;
      }
    }
  }
  g_main_context_release(g_main_context_default());
}
