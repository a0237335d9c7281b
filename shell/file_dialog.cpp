/*
 * Turns a dialog's answer into text or a local path, and shows the builder's request through the
 * App as an open or save dialog.
 */
#include "file_dialog.hpp"

#include "app.hpp"

namespace shell {

std::string FilePath::native_text() const {
  if (const auto* path = local_path()) return path->native();
  return std::get<Uri>(value_).text;
}

std::expected<std::filesystem::path, std::string> FilePath::into_path() const {
  if (const auto* path = local_path()) return *path;
  return std::unexpected("the chosen location is not a file on this computer: " + std::get<Uri>(value_).text);
}

std::optional<FilePath> FileDialogBuilder::blocking_pick_file() {
  // Sets the kind on the builder's own request, so a later call overrides it.
  request_.kind = FileDialogKind::Open;
  return app_->show_file_dialog(request_);
}

std::optional<FilePath> FileDialogBuilder::blocking_save_file() {
  request_.kind = FileDialogKind::Save;
  return app_->show_file_dialog(request_);
}

}  // namespace shell
