// Where the file dialogs start: the remembered folder, the user-folder lookup and the builder
// that the commands take their dialogs from.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/scratch.hpp"
#include "support/scripted_dialog.hpp"
#include "tarn_platform/file_dialog.hpp"

namespace {

namespace fs = std::filesystem;
namespace dialogs = tarn_platform::file_dialog;
using std::nullopt;
using std::optional;

// Reads the remembered folder while holding the lock stored beside it; the value is nullopt until
// something has been remembered in this process.
optional<fs::path> remembered() {
  std::lock_guard guard(dialogs::last_folder.lock);
  return dialogs::last_folder.folder;
}

TEST(StartFolder, FirstExistingDirectoryInOrder) {
  support::TempDir root;
  // Each case passes remembered, Documents and home in that order, and start_folder must return
  // the first that names an existing directory, else nullopt; e.g. "remembered folder deleted"
  // gives missing, b, c, so missing fails and b is returned.
  const fs::path a = root / "a", b = root / "b", c = root / "c", file = root / "file", missing = root / "missing";
  for (const auto& folder : {a, b, c}) fs::create_directory(folder);
  support::write_file(file, "x");
  // A link to a directory must pass and a dangling link must fail, so the existence check follows
  // links.
  fs::create_directory_symlink(b, root / "link-to-b");
  fs::create_symlink(missing, root / "dangling");

  struct Case {
    const char* what;
    optional<fs::path> remembered, documents, home, expected;
  };
  const std::vector<Case> cases = {
      {"all three", a, b, c, a},
      {"nothing remembered", nullopt, b, c, b},
      {"remembered folder deleted", missing, b, c, b},
      {"remembered path is a file", file, b, c, b},
      {"no Documents", nullopt, nullopt, c, c},
      {"Documents missing on disk", missing, missing, c, c},
      {"a link to a folder counts", root / "link-to-b", a, c, root / "link-to-b"},
      {"a dangling link does not", root / "dangling", nullopt, c, c},
      {"the empty path does not", fs::path(), nullopt, c, c},
      {"none", missing, nullopt, nullopt, nullopt},
      {"none given", nullopt, nullopt, nullopt, nullopt},
  };
  // Streaming t.what names the failing case, since all cases share one assertion line.
  for (const auto& t : cases) EXPECT_EQ(dialogs::start_folder(t.remembered, t.documents, t.home), t.expected) << t.what;
}

TEST(RememberFolder, StoresTheParentOfAChosenFileAndIgnoresACancel) {
  // last_folder is process-wide, so this first check holds only while no earlier test in the
  // process has remembered a folder.
  EXPECT_EQ(remembered(), nullopt);
  dialogs::remember_folder(nullopt);
  EXPECT_EQ(remembered(), nullopt);

  // The parent of the chosen file is stored, and a nullopt result, as from a cancelled dialog,
  // keeps the previous folder.
  dialogs::remember_folder(shell::FilePath::local("/srv/exports/list.csv"));
  EXPECT_EQ(remembered(), fs::path("/srv/exports"));
  dialogs::remember_folder(nullopt);
  EXPECT_EQ(remembered(), fs::path("/srv/exports"));

  // Neither "/" nor the empty string replaces the stored folder, as the following check shows.
  dialogs::remember_folder_of("/");
  dialogs::remember_folder_of("");
  EXPECT_EQ(remembered(), fs::path("/srv/exports"));

  // A bare file name has the empty path as its folder; it is stored, unchecked.
  dialogs::remember_folder_of("notes.txt");
  EXPECT_EQ(remembered(), fs::path());

  // Bytes that are not UTF-8 are remembered in their text form.
  dialogs::remember_folder(shell::FilePath::local("/tmp/caf\xE9/x"));
  EXPECT_EQ(remembered(), fs::path("/tmp/caf\xEF\xBF\xBD"));
}

class UserFolders : public ::testing::Test {
 protected:
  // Overwrites user-dirs.dirs in the folder XDG_CONFIG_HOME names, so each case in a loop sees
  // only its own text.
  void dirs_file(const std::string& text) {
    fs::create_directories(config.path());
    support::write_file(config / "user-dirs.dirs", text);
  }
  support::TempDir home;
  support::TempDir config;
  // The environment guards are declared after the temporary folders, so they are destroyed first
  // and restore the variables before those folders go away.
  support::ScopedEnv home_env{"HOME", home.path().string()};
  support::ScopedEnv config_env{"XDG_CONFIG_HOME", config.path().string()};
};

TEST_F(UserFolders, DocumentsComesFromUserDirsFile) {
  struct Case {
    std::string file;
    optional<fs::path> expected;
  };
  // $HOME is expanded only when followed by '/', so $HOMEWORK fails; relative paths and commented
  // lines are rejected, escaped quotes are unescaped, and a repeated key takes its last value.
  const std::vector<Case> cases = {
      {"# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n",
       home / "Papers"},
      {"XDG_DOCUMENTS_DIR=\"/data/docs\"\n", fs::path("/data/docs")},
      {"  XDG_DOCUMENTS_DIR=\"$HOME/My \\\"Docs\\\"\"\n", home / "My \"Docs\""},
      {"XDG_DOCUMENTS_DIR=\"$HOME/\"\n", home.path()},
      {"XDG_DOCUMENTS_DIR=\"$HOME/a\"\nXDG_DOCUMENTS_DIR=\"$HOME/b\"\n", home / "b"},
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", nullopt},
      {"XDG_DOCUMENTS_DIR=\"relative/docs\"\n", nullopt},
      {"XDG_DOCUMENTS_DIR=\"$HOMEWORK/docs\"\n", nullopt},
      {"#XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n", nullopt},
  };
  for (const auto& c : cases) {
    dirs_file(c.file);
    EXPECT_EQ(dialogs::documents_folder(), c.expected) << c.file;
  }
  // Without the file there is no Documents folder at all.
  fs::remove(config / "user-dirs.dirs");
  EXPECT_EQ(dialogs::documents_folder(), nullopt);
}

TEST_F(UserFolders, RelativeConfigFolderIsIgnoredInFavourOfHome) {
  fs::create_directories(home / ".config");
  support::write_file(home / ".config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
  // This guard overrides the fixture's XDG_CONFIG_HOME for the rest of the test; the relative
  // value is skipped and $HOME/.config is read instead.
  support::ScopedEnv relative{"XDG_CONFIG_HOME", "relative/config"};
  EXPECT_EQ(dialogs::documents_folder(), home / "Docs");
  EXPECT_EQ(dialogs::home_folder(), home.path());
}

// The builder's start folder through a whole run: Documents first, then wherever the last file
// went, back to Documents when that folder disappears, home without Documents.
TEST_F(UserFolders, DialogsStartInTheFolderUsedLast) {
  support::ScriptedDialogs app;
  // Builds a fresh dialog on every call, so each check sees the current disk and remembered
  // folder.
  auto start = [&] { return dialogs::file_dialog(app).request().directory; };

  EXPECT_EQ(start(), home.path()) << "no Documents folder in the lookup";
  dirs_file("XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n");
  EXPECT_EQ(start(), home.path()) << "Documents named but not on disk";
  fs::create_directory(home / "Documents");
  EXPECT_EQ(start(), home / "Documents");

  fs::create_directory(home / "exports");
  dialogs::remember_folder(shell::FilePath::local(home / "exports/list.csv"));
  EXPECT_EQ(start(), home / "exports");
  dialogs::remember_folder(nullopt);
  EXPECT_EQ(start(), home / "exports");

  // With exports gone the start falls back to Documents, yet the remembered value is left
  // unchanged.
  fs::remove(home / "exports");
  EXPECT_EQ(start(), home / "Documents");
  EXPECT_EQ(remembered(), home / "exports") << "a missing folder fails the test but stays remembered";

  // A bare name stores the empty path, which start_folder rejects, so Documents still wins.
  dialogs::remember_folder_of("bare-name.csv");
  EXPECT_EQ(start(), home / "Documents");

  // With home pointing nowhere and no user-dirs file, no candidate exists and the request carries
  // no directory.
  support::ScopedEnv no_home{"HOME", "/nonexistent-home-for-this-test"};
  fs::remove(config / "user-dirs.dirs");
  EXPECT_EQ(start(), nullopt) << "neither: the dialog module's own default";
}

}  // namespace
