/*
 * Works out which folder a file dialog opens in and remembers the folder of the last file the user
 * chose. The candidates are tried in order: the folder remembered in `last_folder`, the documents
 * folder from `user-dirs.dirs` in the config folder, then the home folder. The first that exists
 * as a directory is used. `remember_folder` and `remember_folder_of` write the remembered folder,
 * and `file_dialog` reads it; both take the same mutex.
 */
#include "tarn_platform/file_dialog.hpp"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/small_file.hpp"
#include "tarn_text/text.hpp"

namespace tarn_platform::file_dialog {
namespace {

namespace fs = std::filesystem;

// A real user-dirs.dirs is well under 1 KiB.
constexpr std::uint64_t kUserDirsLimit = 64 * 1024;

std::optional<fs::path> config_folder() {
  // `XDG_CONFIG_HOME` is used only when it holds an absolute path. A relative or empty value falls
  // back to `~/.config`.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return fs::path(xdg);
  auto home = home_folder();
  if (!home) return std::nullopt;
  return *home / ".config";
}

// The value of one `XDG_..._DIR="..."` line of user-dirs.dirs, in the shell quoting that
// xdg-user-dirs writes: "$HOME/rest" or an absolute path, with backslash escapes.
std::optional<fs::path> user_dir_value(std::string_view quoted) {
  // The value must open with a double quote. With fewer than two characters there is nothing to
  // close it.
  if (quoted.size() < 2 || quoted.front() != '"') return std::nullopt;
  std::string value;
  bool closed = false;
  for (std::size_t i = 1; i < quoted.size(); ++i) {
    const char c = quoted[i];
    // A backslash takes the next character as it is, so `\"` does not end the value. A backslash
    // as the last character is kept, but then no closing quote follows and the result is nullopt.
    if (c == '\\' && i + 1 < quoted.size()) {
      value += quoted[++i];
    } else if (c == '"') {
      closed = true;
      break;
    } else {
      value += c;
    }
  }
  if (!closed) return std::nullopt;
  constexpr std::string_view kHome = "$HOME";
  // `$HOME` counts only as a whole word: `"$HOME/Documents"` matches, while `"$HOMEWORK"` does not
  // and is then rejected because it is not absolute.
  if (value.starts_with(kHome) && (value.size() == kHome.size() || value[kHome.size()] == '/')) {
    auto home = home_folder();
    if (!home) return std::nullopt;
    const std::string rest = value.substr(kHome.size());
    // The rest is appended to the text of the path rather than joined with `/`. With home `/h`,
    // `"$HOME/Documents"` gives `/h/Documents`, and `"$HOME"` or `"$HOME/"` give `/h`.
    return rest.empty() || rest == "/" ? *home : fs::path(home->native() + rest);
  }
  if (value.starts_with('/')) return fs::path(value);
  return std::nullopt;
}

}  // namespace

// The folder shared by every dialog. It is read and written only under its `lock`, so dialogs
// opened from different threads see one value.
RememberedFolder last_folder;

std::optional<fs::path> home_folder() {
  // A non-empty `HOME` wins. Otherwise the home directory comes from the password database entry
  // for the real user id.
  if (const char* home = std::getenv("HOME"); home && home[0] != '\0') return fs::path(home);
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::array<char, 4096> buffer{};
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] != '\0') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<fs::path> documents_folder() {
  auto config = config_folder();
  if (!config) return std::nullopt;
  // Every file dialog waits for this: a pipe or a device in its place must read as no file.
  const auto text = shell::small_file::read(*config / "user-dirs.dirs", kUserDirsLimit);
  if (!text) return std::nullopt;
  std::optional<fs::path> found;
  constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR=";
  for (std::size_t start = 0; start < text->size();) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string_view rest = std::string_view(*text).substr(start, end - start);
    // Moving past the newline before any `continue` keeps the loop going. A last line with no
    // newline ends the loop at `end + 1 > size`.
    start = end + 1;
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!rest.starts_with(kKey)) continue;
    // Like the shell that sources the file, the last assignment wins.
    found = user_dir_value(rest.substr(kKey.size()));
  }
  return found;
}

std::optional<fs::path> start_folder(const std::optional<fs::path>& remembered,
                                     const std::optional<fs::path>& documents, const std::optional<fs::path>& home) {
  // The candidates are tried in priority order. A filesystem error leaves `is_directory` false, so
  // that candidate is skipped rather than thrown.
  for (const auto* candidate : {&remembered, &documents, &home}) {
    std::error_code error;
    if (*candidate && fs::is_directory(**candidate, error)) return **candidate;
  }
  return std::nullopt;
}

shell::FileDialogBuilder file_dialog(shell::App& app) {
  shell::FileDialogBuilder builder(app);
  std::optional<fs::path> remembered;
  {
    // The remembered folder is copied out under the lock, so the filesystem checks in
    // `start_folder` run without holding it.
    std::lock_guard guard(last_folder.lock);
    remembered = last_folder.folder;
  }
  // All three candidates are worked out before choosing, so `user-dirs.dirs` is read for every
  // dialog even when the remembered folder wins. With no usable folder, the builder keeps its own
  // default.
  if (auto start = start_folder(remembered, documents_folder(), home_folder()))
    builder.set_directory(std::move(*start));
  return builder;
}

void remember_folder_of(const fs::path& path) {
  // For `/notes.txt` the folder stored is `/`. A bare root or the empty path stores nothing and
  // keeps the previous folder.
  if (!path.has_relative_path()) return;  // a root, or the empty path
  std::lock_guard guard(last_folder.lock);
  last_folder.folder = path.parent_path();
}

void remember_folder(const std::optional<shell::FilePath>& answer) {
  // A cancelled dialog has no answer and leaves the remembered folder unchanged.
  if (!answer) return;
  remember_folder_of(fs::path(tarn_text::lossy_utf8(answer->native_text())));
}

}  // namespace tarn_platform::file_dialog
