// The file-dialog module: native open and save dialogs, built by a caller on the blocking
// pool, shown on the GTK main thread, and waited for by the caller.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace shell {

class App;

struct FileFilter {
  std::string name;
  // Without the dot, e.g. "txt"; "*" stands for every file name, with or without a dot.
  std::vector<std::string> extensions;
};

enum class FileDialogKind { Open, Save };

struct FileDialogRequest {
  FileDialogKind kind = FileDialogKind::Open;
  std::optional<std::filesystem::path> directory;
  std::optional<std::string> file_name;
  std::optional<std::string> title;
  std::vector<FileFilter> filters;
};

// A dialog's answer. The file chooser can also hand back a location that has no path on this
// computer (a network share reached through GIO); it comes as its URI and is no file to read
// or write.
class FilePath {
 public:
  static FilePath local(std::filesystem::path path) { return FilePath(std::move(path)); }
  static FilePath uri(std::string uri) { return FilePath(Uri{std::move(uri)}); }

  const std::filesystem::path* local_path() const { return std::get_if<std::filesystem::path>(&value_); }
  // The path, or the URI's own text.
  std::string native_text() const;
  // The path on this computer, or why there is none.
  std::expected<std::filesystem::path, std::string> into_path() const;

 private:
  struct Uri {
    std::string text;
  };
  explicit FilePath(std::filesystem::path path) : value_(std::move(path)) {}
  explicit FilePath(Uri uri) : value_(std::move(uri)) {}
  std::variant<std::filesystem::path, Uri> value_;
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

  // Show the dialog and wait for the user's answer: the chosen file, or nothing when the user
  // cancelled. Blocks the calling thread, so call these from the blocking pool only.
  std::optional<FilePath> blocking_pick_file();
  std::optional<FilePath> blocking_save_file();

 private:
  App* app_;
  FileDialogRequest request_;
};

}  // namespace shell
