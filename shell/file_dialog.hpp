// The file-dialog module: native open and save dialogs, built by a caller on the blocking
// pool, shown on the GTK main thread, and waited for by the caller.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace shell {

class App;

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot, e.g. "txt"
};

enum class FileDialogKind { Open, Save };

struct FileDialogRequest {
  FileDialogKind kind = FileDialogKind::Open;
  std::optional<std::filesystem::path> directory;
  std::optional<std::string> file_name;
  std::optional<std::string> title;
  std::vector<FileFilter> filters;
};

class FileDialogBuilder {
 public:
  explicit FileDialogBuilder(App& app) : app_(&app) {}

  FileDialogBuilder& set_directory(std::filesystem::path folder) {
    request_.directory = std::move(folder);
    return *this;
  }
  FileDialogBuilder& set_file_name(std::string name) {
    request_.file_name = std::move(name);
    return *this;
  }
  FileDialogBuilder& set_title(std::string title) {
    request_.title = std::move(title);
    return *this;
  }
  FileDialogBuilder& add_filter(std::string name, std::vector<std::string> extensions) {
    request_.filters.push_back({std::move(name), std::move(extensions)});
    return *this;
  }

  const FileDialogRequest& request() const { return request_; }

  // Show the dialog and wait for the user's answer: the chosen path, or nothing when the user
  // cancelled. Blocks the calling thread, so call these from the blocking pool only.
  std::optional<std::filesystem::path> blocking_pick_file();
  std::optional<std::filesystem::path> blocking_save_file();

 private:
  App* app_;
  FileDialogRequest request_;
};

}  // namespace shell
