// Where the program's file dialogs start: in the folder of the file the user last picked or
// saved during this run, else in the Documents folder, else in the home folder. The folder is
// kept in memory only.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>

#include "shell/app.hpp"
#include "shell/file_dialog.hpp"

namespace tarn_platform::file_dialog {

struct RememberedFolder {
  std::mutex lock;
  std::optional<std::filesystem::path> folder;
};

// Empty at start; replaced by every dialog that returns a file; never written to disk.
extern RememberedFolder last_folder;

// A dialog builder for the application, set to start in the folder `start_folder` picks when
// there is one (nothing else is set).
shell::FileDialogBuilder file_dialog(shell::App& app);

// Given the dialog's answer: remembers the chosen file's folder; a cancel changes nothing.
void remember_folder(const std::optional<shell::FilePath>& answer);

// Stores the parent of `path` (its text up to the last component), unchecked; a root or an
// empty path leaves the remembered folder as it was.
void remember_folder_of(const std::filesystem::path& path);

// The first candidate that exists as a directory (symbolic links followed), in the order
// remembered, Documents, home; nothing when none does.
std::optional<std::filesystem::path> start_folder(const std::optional<std::filesystem::path>& remembered,
                                                  const std::optional<std::filesystem::path>& documents,
                                                  const std::optional<std::filesystem::path>& home);

// The user-folder lookup. Home: HOME, else the account's entry in the user database.
// Documents: XDG_DOCUMENTS_DIR in user-dirs.dirs under the configuration folder
// (XDG_CONFIG_HOME when absolute, else ~/.config); nothing when it is not set there.
std::optional<std::filesystem::path> home_folder();
std::optional<std::filesystem::path> documents_folder();

}  // namespace tarn_platform::file_dialog
