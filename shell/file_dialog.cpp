#include "file_dialog.hpp"

#include "app.hpp"

namespace shell {

std::optional<std::filesystem::path> FileDialogBuilder::blocking_pick_file() {
  request_.kind = FileDialogKind::Open;
  return app_->show_file_dialog(request_);
}

std::optional<std::filesystem::path> FileDialogBuilder::blocking_save_file() {
  request_.kind = FileDialogKind::Save;
  return app_->show_file_dialog(request_);
}

}  // namespace shell
