// The caption's look from the desktop's settings, the rounded shape, the edge zones and the
// shadow's geometry and fallback image: the rules alone, without a display (GTK is never
// initialised here, so `appearance` reads only the environment and kwinrc).
#include "tarn_platform/caption.hpp"
#include "tarn_platform/shadow.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "support/scratch.hpp"

using namespace tarn_platform;
using caption::native_resize_handles::Edge;

namespace {

// The layout reported when no desktop setting supplies one, in GTK's form: buttons left of the
// colon go on the left, the rest on the right. The "KDE defaults" row shows how kwinrc reaches it:
// ButtonsOnLeft=MS gives no buttons, and HIAX gives minimize, maximize and close.
constexpr const char* kDefaultLayout = ":minimize,maximize,close";

// Where a case puts its kwinrc.
enum class Place { ConfigHome, HomeConfig, WorkingFolder, Nowhere };

// One row of the appearance table. The desktops value goes into XDG_CURRENT_DESKTOP, and the case
// with no desktop passes nullopt. A kwinrc of nullopt writes no file. The last three fields are
// the expected style, corner radius and layout.
struct LookCase {
  const char* name;
  std::optional<std::string> desktops;
  std::optional<std::string> kwinrc;
  Place place;
  bool home_set;
  const char* style;
  int radius;
  const char* layout;
};

// Changes the process's working folder for one scope and changes it back on destruction, so later
// cases and tests are not resolved against a deleted temporary folder.
class WorkingFolder {
 public:
  // old_ is captured in the initializer, before the body switches folders, so the destructor has
  // the original to return to.
  explicit WorkingFolder(const std::filesystem::path& folder) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~WorkingFolder() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

}  // namespace

// Each row's expected layout is traced from its kwinrc. For example, "left side only, no right"
// has XIA on the left, giving close,minimize,maximize, and HM on the right, which gives no
// buttons, so the result is "close,minimize,maximize:".
TEST(Appearance, StyleRadiusAndLayoutFromTheDesktop) {
  // The only section whose ButtonsOnLeft and ButtonsOnRight keys count. The other-section,
  // other-case and leave-the-section rows all fall back to kDefaultLayout.
  const std::string section = "[org.kde.kdecoration2]\n";
  const LookCase cases[] = {
      {"no desktop: kwinrc unread", std::nullopt, section + "ButtonsOnRight=X\n", Place::ConfigHome, true, "adwaita", 8,
       kDefaultLayout},
      {"GNOME listed", "ubuntu:GNOME", std::nullopt, Place::Nowhere, true, "adwaita", 12, kDefaultLayout},
      {"gnome-classic", "gnome-classic", std::nullopt, Place::Nowhere, true, "adwaita", 8, kDefaultLayout},
      {"pantheon lower case", "pantheon", std::nullopt, Place::Nowhere, true, "adwaita", 12, kDefaultLayout},
      {"a space before KDE: not KDE", " KDE", section + "ButtonsOnRight=X\n", Place::ConfigHome, true, "adwaita", 8,
       kDefaultLayout},
      {"KDE defaults", "KDE", section + "ButtonsOnLeft=MS\nButtonsOnRight=HIAX\n", Place::ConfigHome, true, "breeze", 8,
       kDefaultLayout},
      {"Kde among others", "X-Cinnamon:Kde", section + "ButtonsOnRight=X\n", Place::ConfigHome, true, "breeze", 8,
       ":close"},
      {"only the left side", "KDE", section + "ButtonsOnLeft=X\n", Place::ConfigHome, true, "breeze", 8,
       "close:minimize,maximize,close"},
      {"left side only, no right", "KDE", section + "ButtonsOnLeft=XIA\nButtonsOnRight=HM\n", Place::ConfigHome, true,
       "breeze", 8, "close,minimize,maximize:"},
      {"keys of another section", "KDE", "[Windows]\nButtonsOnLeft=X\nButtonsOnRight=\n", Place::ConfigHome, true,
       "breeze", 8, kDefaultLayout},
      {"section left again", "KDE", section + "[Windows]\nButtonsOnRight=X\n", Place::ConfigHome, true, "breeze", 8,
       kDefaultLayout},
      {"spaces around '='", "KDE", section + "ButtonsOnLeft = X\nButtonsOnRight =X\n", Place::ConfigHome, true,
       "breeze", 8, kDefaultLayout},
      {"CRLF, indented, last occurrence wins", "KDE",
       "[org.kde.kdecoration2]\r\n  ButtonsOnRight=IX  \r\n[Other]\r\n[org.kde.kdecoration2]\r\nButtonsOnRight=AX",
       Place::ConfigHome, true, "breeze", 8, ":maximize,close"},
      {"empty right value", "KDE", section + "ButtonsOnRight=\n", Place::ConfigHome, true, "breeze", 8, ":"},
      {"section name in other case", "KDE", "[ORG.KDE.KDECORATION2]\nButtonsOnRight=X\n", Place::ConfigHome, true,
       "breeze", 8, kDefaultLayout},
      {"no kwinrc", "KDE", std::nullopt, Place::Nowhere, true, "breeze", 8, kDefaultLayout},
      {"kwinrc not UTF-8", "KDE", section + "ButtonsOnRight=X\xff\n", Place::ConfigHome, true, "breeze", 8,
       kDefaultLayout},
      {"garbage kwinrc", "KDE", std::string("\0\x01[[[=\n]]\n", 10), Place::ConfigHome, true, "breeze", 8,
       kDefaultLayout},
      {"HOME unset: kwinrc unread", "KDE", section + "ButtonsOnRight=X\n", Place::ConfigHome, false, "breeze", 8,
       kDefaultLayout},
      {"HOME/.config without XDG_CONFIG_HOME", "KDE", section + "ButtonsOnRight=X\n", Place::HomeConfig, true, "breeze",
       8, ":close"},
      {"empty XDG_CONFIG_HOME: the working folder", "KDE", section + "ButtonsOnRight=X\n", Place::WorkingFolder, true,
       "breeze", 8, ":close"},
      {"tarn session empties the layout", "KDE:tArN-session", section + "ButtonsOnRight=X\n", Place::ConfigHome, true,
       "breeze", 8, ""},
      {"TARN alone", "TARN", std::nullopt, Place::Nowhere, true, "adwaita", 8, ""},
  };
  // Every case gets three fresh folders, so no case can read a kwinrc left behind by an earlier
  // one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir home;
    support::TempDir config;
    support::TempDir work;
    // By default XDG_CONFIG_HOME points at the scratch config folder, so the user's real kwinrc is
    // never read.
    std::optional<std::string> config_home = config.path().string();
    std::filesystem::path file;
    switch (c.place) {
      case Place::ConfigHome:
        file = config / "kwinrc";
        break;
      case Place::HomeConfig:
        // Leaves XDG_CONFIG_HOME out, so the expected ":close" can only come from
        // HOME/.config/kwinrc.
        config_home.reset();
        std::filesystem::create_directories(home / ".config");
        file = home.path() / ".config" / "kwinrc";
        break;
      case Place::WorkingFolder:
        config_home = "";
        file = work / "kwinrc";
        break;
      case Place::Nowhere:
        break;
    }
    // Nothing is written for Place::Nowhere, because file stays empty, or when the case has no
    // kwinrc text.
    if (c.kwinrc && !file.empty()) support::write_file(file, *c.kwinrc);
    support::ScopedEnv desktop("XDG_CURRENT_DESKTOP", c.desktops);
    // The "HOME unset" row passes nullopt here. Even with kwinrc present in the config folder, it
    // expects the default layout.
    support::ScopedEnv home_var("HOME", c.home_set ? std::optional(home.path().string()) : std::nullopt);
    support::ScopedEnv config_var("XDG_CONFIG_HOME", config_home);
    // Entered last, so the working folder is in place while appearance runs.
    WorkingFolder in(work.path());

    // Read only after the environment and working folder are set, since these are what it
    // consults.
    const auto look = caption::appearance();
    EXPECT_EQ(look.platform, "linux");
    EXPECT_EQ(look.style, c.style);
    EXPECT_EQ(look.corner_radius, c.radius);
    // The free function must agree with the radius inside the appearance for every desktop listed.
    EXPECT_EQ(caption::corner_radius(), c.radius);
    EXPECT_EQ(look.layout, c.layout);
    // Without GTK's main loop the icon theme is never consulted.
    EXPECT_TRUE(look.icons.empty());
  }
}

// The fields go out in declaration order, with cornerRadius last. The icons come out sorted by key
// whatever the order of assignment.
TEST(Appearance, JsonKeepsFieldOrderAndSortsIcons) {
  // Aggregate order: platform, style, layout, icons, corner radius.
  caption::Appearance look{"linux", "adwaita", ":minimize,maximize,close", {}, 8};
  EXPECT_EQ(
      look.to_json_text(),
      R"({"platform":"linux","style":"adwaita","layout":":minimize,maximize,close","icons":{},"cornerRadius":8})");
  // Assigned as restore, close, minimise, but expected in the JSON as close, minimise, restore.
  // The quote inside "data:c\"" must come out escaped.
  look.icons = {{"restore", "data:r"}, {"close", "data:c\""}, {"minimise", "data:m"}};
  look.corner_radius = 12;
  look.layout = "close:";
  EXPECT_EQ(
      look.to_json_text(),
      R"({"platform":"linux","style":"adwaita","layout":"close:","icons":{"close":"data:c\"","minimise":"data:m","restore":"data:r"},"cornerRadius":12})");
}

// The lookup is asked per button in the order minimise, maximise, restore, close. The symbolic
// name is asked first, and the plain name only if the symbolic one gives nothing. So
// "window-minimize" is never asked, and maximise and restore, which both fail, are simply missing
// from the map.
TEST(Appearance, IconsTrySymbolicThenPlainAndLeaveOutWhatNeitherGives) {
  std::vector<std::string> asked;
  const auto icons = caption::theme_icons([&](const char* name) -> std::optional<std::string> {
    asked.emplace_back(name);
    const std::string n = name;
    if (n == "window-close") return "data:close-plain";
    if (n == "window-minimize-symbolic") return "data:min-symbolic";
    if (n == "window-minimize") return "data:min-plain";
    return std::nullopt;
  });
  EXPECT_EQ(icons,
            (std::map<std::string, std::string>{{"close", "data:close-plain"}, {"minimise", "data:min-symbolic"}}));
  EXPECT_EQ(asked, (std::vector<std::string>{"window-minimize-symbolic", "window-maximize-symbolic", "window-maximize",
                                             "window-restore-symbolic", "window-restore", "window-close-symbolic",
                                             "window-close"}));
}

// A radius of 12 when any colon-separated entry names GNOME, Unity or pantheon, matched
// case-insensitively and whole. Otherwise 8: the empty value, "gnome-classic" and " GNOME", with
// its leading space, all give 8.
TEST(CornerRadius, Desktops) {
  const std::pair<const char*, int> cases[] = {
      {"", 8},       {"GNOME", 12}, {"ubuntu:GNOME", 12}, {"Unity", 12},        {"gnome-classic", 8},
      {" GNOME", 8}, {"KDE", 8},    {"TARN", 8},          {"pantheon:KDE", 12}, {"::unity", 12},
  };
  // The desktops value is streamed on failure, to tell apart the rows that share a radius.
  for (const auto& [desktops, radius] : cases) EXPECT_EQ(caption::corner_radius_for(desktops), radius) << desktops;
}

// Only the capitals I, A and X become buttons (minimize, maximize, close). Every other character
// is skipped, including lower case and spaces. Repeats are kept in order.
TEST(KwinLayout, Letters) {
  using V = std::vector<std::string>;
  EXPECT_EQ(caption::kwin_layout::buttons("IAX"), (V{"minimize", "maximize", "close"}));
  EXPECT_EQ(caption::kwin_layout::buttons("M"), V{});
  EXPECT_EQ(caption::kwin_layout::buttons("MSHFBLN iax, X"), (V{"close"}));
  EXPECT_EQ(caption::kwin_layout::buttons("XXA"), (V{"close", "close", "maximize"}));
  EXPECT_EQ(caption::kwin_layout::buttons(""), V{});
}

// One inset per corner row, so the radius is also the vector's length. Row i follows the formula
// given for r = 5 below. For example, r = 8 and row 0: ceil(8 − sqrt(64 − 7.5²) − 0.5) =
// ceil(4.72) = 5.
TEST(RoundWindow, RowInsets) {
  EXPECT_EQ(caption::round_window::row_insets(8), (std::vector<int>{5, 3, 2, 1, 1, 0, 0, 0}));
  EXPECT_EQ(caption::round_window::row_insets(12), (std::vector<int>{9, 6, 5, 4, 3, 2, 1, 1, 1, 0, 0, 0}));
  EXPECT_TRUE(caption::round_window::row_insets(0).empty());
}

// The radius is capped at half the shorter side in integer division: 10 gives 5, 9 gives 4, 1
// gives 0, and 800 × 600 keeps 12.
TEST(RoundWindow, RadiusOfSmallWindows) {
  EXPECT_EQ(caption::round_window::radius_for(10, 600, 12), 5);
  EXPECT_EQ(caption::round_window::radius_for(800, 600, 12), 12);
  EXPECT_EQ(caption::round_window::radius_for(800, 9, 8), 4);
  EXPECT_EQ(caption::round_window::radius_for(1, 600, 8), 0);
}

// The shape is a full-width band from row r to row height − r, plus one rectangle per corner row
// at the top and its mirror row at the bottom. Each is indented by the row's inset on both sides:
// row 0 with inset 3 gives {3, 0, 10 − 6, 1} and {3, 39, 4, 1}.
TEST(RoundWindow, ShapeOfATenPixelWideWindow) {
  using R = caption::round_window::Rect;
  const int r = caption::round_window::radius_for(10, 40, 12);
  ASSERT_EQ(r, 5);
  // r = 5: insets ceil(5 - sqrt(25 - (4.5 - i)²) - 0.5) → 3, 1, 1, 0, 0.
  EXPECT_EQ(caption::round_window::shape(10, 40, r), (std::vector<R>{{0, 5, 10, 30},
                                                                     {3, 0, 4, 1},
                                                                     {3, 39, 4, 1},
                                                                     {1, 1, 8, 1},
                                                                     {1, 38, 8, 1},
                                                                     {1, 2, 8, 1},
                                                                     {1, 37, 8, 1},
                                                                     {0, 3, 10, 1},
                                                                     {0, 36, 10, 1},
                                                                     {0, 4, 10, 1},
                                                                     {0, 35, 10, 1}}));
}

// On an 800 × 600 window, the side zones are 6 pixels deep: x < 6 is West and x ≥ 794 is East,
// while 5.9 is in and 6 is out. The corner zones reach 14 pixels along each edge: 13.9 at the top
// is NorthWest and 14 is North.
TEST(ResizeHandles, PressToEdge) {
  struct Case {
    double x, y;
    std::optional<Edge> edge;
  } cases[] = {
      {3, 100, Edge::West},      {3, 3, Edge::NorthWest},    {100, 597, Edge::South},    {796, 590, Edge::SouthEast},
      {10, 300, std::nullopt},   {400, 300, std::nullopt},   {400, 2, Edge::North},      {797, 300, Edge::East},
      {795, 5, Edge::NorthEast}, {2, 590, Edge::SouthWest},  {5.9, 300, Edge::West},     {6, 300, std::nullopt},
      {400, 594, Edge::South},   {400, 593.9, std::nullopt}, {13.9, 2, Edge::NorthWest}, {14, 2, Edge::North},
      {786, 2, Edge::NorthEast}, {785.9, 2, Edge::North},    {794, 300, Edge::East},     {793.9, 300, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(caption::native_resize_handles::edge_at(c.x, c.y, 800, 600), c.edge) << c.x << "," << c.y;
  }
}

// Tiles run clockwise from the top edge, which is top, top-right, right, bottom-right, bottom,
// bottom-left, left, top-left. Corners are 80·scale square and edges 1·scale thick, so 177 + 80
// fills the 257-pixel canvas at scale 1.
TEST(Shadow, TilesAtScaleOneAndTwo) {
  using T = shadow::Tile;
  EXPECT_EQ(shadow::tiles(1), (std::vector<T>{{128, 0, 1, 80},
                                              {177, 0, 80, 80},
                                              {177, 128, 80, 1},
                                              {177, 177, 80, 80},
                                              {128, 177, 1, 80},
                                              {0, 177, 80, 80},
                                              {0, 128, 80, 1},
                                              {0, 0, 80, 80}}));
  EXPECT_EQ(shadow::tiles(2), (std::vector<T>{{256, 0, 2, 160},
                                              {354, 0, 160, 160},
                                              {354, 256, 160, 2},
                                              {354, 354, 160, 160},
                                              {256, 354, 2, 160},
                                              {0, 354, 160, 160},
                                              {0, 256, 160, 2},
                                              {0, 0, 160, 160}}));
  // Every tile lies inside the 514-pixel canvas of scale 2.
  for (const auto& t : shadow::tiles(2)) {
    EXPECT_LE(t.x + t.width, 514);
    EXPECT_LE(t.y + t.height, 514);
  }
}

// The count is the most whole rows within kChunkBytes, and never fewer than one. 320 bytes a row
// gives 187 rows, or 59840 bytes, while 60004 still gives a single row.
TEST(Shadow, ChunkSizes) {
  EXPECT_EQ(shadow::rows_per_chunk(320), 187);  // a corner at scale 1: its 80 rows in one request
  EXPECT_EQ(shadow::rows_per_chunk(4), 15000);  // a vertical edge at scale 1
  EXPECT_EQ(shadow::rows_per_chunk(640), 93);   // a corner at scale 2: 160 rows in two requests
  EXPECT_EQ(shadow::rows_per_chunk(1280), 46);  // a corner at scale 4
  EXPECT_EQ(shadow::rows_per_chunk(60000), 1);
  EXPECT_EQ(shadow::rows_per_chunk(60004), 1);  // one row longer than the limit still goes
  // Every tile at scales 1 to 4, at four bytes a pixel, must fit its chunks within the limit.
  for (int s = 1; s <= 4; ++s) {
    for (const auto& t : shadow::tiles(s)) {
      const int row = t.width * 4;
      // Rows longer than the limit are skipped, since they go one at a time whatever their length.
      if (row <= shadow::kChunkBytes) {
        EXPECT_LE(shadow::rows_per_chunk(row) * row, shadow::kChunkBytes);
      }
    }
  }
}

TEST(Shadow, FallbackPixels) {
  // The canvas is row-major, 257·scale pixels wide, with alpha in the top byte.
  auto alpha = [](const std::vector<std::uint32_t>& canvas, int scale, int row, int column) {
    return canvas[static_cast<std::size_t>(row) * 257 * scale + column] >> 24;
  };
  // Active and inactive differ only in strength: 82 against 48 at the centre, and 39 against 23 at
  // row 56.
  const auto active = shadow::fallback(8, 1, true);
  const auto inactive = shadow::fallback(8, 1, false);
  ASSERT_EQ(active.size(), 257u * 257u);
  EXPECT_EQ(active[128 * 257 + 128], 82u << 24);  // inside: black at the full peak
  EXPECT_EQ(inactive[128 * 257 + 128], 48u << 24);
  // Column 128, row 56: 10.5 logical pixels above the box (which starts at 67 + 8 on that column).
  EXPECT_EQ(alpha(active, 1, 56, 128), 39u);
  EXPECT_EQ(alpha(inactive, 1, 56, 128), 23u);
  // The box is moved 3 pixels down: below it the shadow reaches further than above it.
  EXPECT_GT(alpha(active, 1, 256 - 50, 128), alpha(active, 1, 50, 128));
  EXPECT_EQ(alpha(active, 1, 0, 0), 0u);
  // The colour bytes stay 0 everywhere.
  for (auto v : active) ASSERT_EQ(v & 0xffffffu, 0u);

  const auto doubled = shadow::fallback(8, 2, true);
  ASSERT_EQ(doubled.size(), 514u * 514u);
  // At scale 2, the centre is (257, 257) and keeps the same peak of 82.
  EXPECT_EQ(alpha(doubled, 2, 257, 257), 82u);
  // At scale 2, canvas pixel (112, 256) is measured at logical (56.5, 128.5), as (56, 128) is at scale 1.
  EXPECT_EQ(alpha(doubled, 2, 112, 256), 39u);
}

// The canvas counts as shadowed when any probed pixel has alpha 2 or more. The pixels probed are
// those within 63·scale rows or columns of the edge middles.
TEST(Shadow, ProbeLooksNextToTheEdgeMiddles) {
  std::vector<std::uint32_t> canvas(257 * 257, 0);
  EXPECT_FALSE(shadow::theme_drew_shadow(canvas, 1));
  // The rejected pixels stay in the canvas, so each later check also proves that they still do not
  // count.
  canvas[128 * 257 + 200] = 200u << 24;  // inside the box's right half: not probed
  canvas[0] = 255u << 24;                // a corner: not probed
  EXPECT_FALSE(shadow::theme_drew_shadow(canvas, 1));
  canvas[62 * 257 + 128] = 1u << 24;  // alpha 1 is too faint
  EXPECT_FALSE(shadow::theme_drew_shadow(canvas, 1));
  // Rows 0 to 62 are probed at the top. The bottom mirror starts at 256 − 62 = 194.
  canvas[63 * 257 + 128] = 2u << 24;  // row 63 is past the 63 probed rows
  EXPECT_FALSE(shadow::theme_drew_shadow(canvas, 1));
  // Each copy adds one faint pixel to a canvas that is otherwise rejected, so that pixel alone
  // must make the result true.
  for (const auto& [row, column] : {std::pair{62, 128}, std::pair{128, 0}, std::pair{256 - 62, 128}}) {
    auto probed = canvas;
    probed[static_cast<std::size_t>(row) * 257 + column] = 2u << 24;
    EXPECT_TRUE(shadow::theme_drew_shadow(probed, 1)) << row << "," << column;
  }
  std::vector<std::uint32_t> doubled(514 * 514, 0);
  // Row 125 is below 63·2 = 126 in the middle column, 257, of a 514-pixel canvas.
  doubled[125 * 514 + 257] = 3u << 24;  // within 63·2 rows of the top at scale 2
  EXPECT_TRUE(shadow::theme_drew_shadow(doubled, 2));
}
