// The running application as the rest of the program sees it: identity, managed state and
// the one window. GTK-free, so code that takes the handle runs in unit tests with a plain
// `shell::App`; the web-view shell derives its own from it.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <utility>

#include "context.hpp"
#include "file_dialog.hpp"
#include "owned.hpp"

typedef struct _GtkWindow GtkWindow;

namespace shell {

// Work area and scale of a monitor, physical pixels.
struct Monitor {
  int work_x = 0;
  int work_y = 0;
  unsigned work_width = 0;
  unsigned work_height = 0;
  double scale = 1.0;
};

struct Size {
  unsigned width = 0;
  unsigned height = 0;
};

// One window of the application, as commands and the setup hook reach it. Every operation
// may fail with a description.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual std::expected<Monitor, std::string> current_monitor() const = 0;
  virtual std::expected<Monitor, std::string> primary_monitor() const = 0;
  virtual std::expected<Size, std::string> inner_size() const = 0;
  virtual std::expected<Size, std::string> outer_size() const = 0;
  virtual std::expected<void, std::string> set_inner_size(Size size) = 0;
  virtual std::expected<void, std::string> set_position(int x, int y) = 0;
  virtual std::expected<void, std::string> maximise() = 0;
  // The toolkit window, for desktop-integration code that must work on it directly. The
  // caller gets a reference of its own, released when the owner goes.
  virtual std::expected<GObjectPtr<GtkWindow>, std::string> gtk_window() const = 0;
};

class App {
 public:
  explicit App(Context context) : context_(std::make_shared<const Context>(std::move(context))) {}
  virtual ~App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const Context& context() const { return *context_; }
  // The same context, for work that may outlive a call into the application.
  std::shared_ptr<const Context> shared_context() const { return context_; }
  // The folder-name identifier under the user's configuration folder.
  const std::string& identifier() const { return context_->identifier; }

  // Managed state: one value per type, registered before the application runs and alive for
  // the whole process.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard guard(state_lock_);
    state_[std::type_index(typeid(T))] = std::move(value);
  }
  // Looking up state that was never registered is a programming error.
  template <class T>
  T& state() const {
    std::lock_guard guard(state_lock_);
    auto it = state_.find(std::type_index(typeid(T)));
    if (it == state_.end()) missing_state(typeid(T).name());
    return *static_cast<T*>(it->second.get());
  }

  // The window with this label, or nothing.
  virtual Window* window(const std::string& label) {
    (void)label;
    return nullptr;
  }

  // The version of the web-view host the program runs on, as a semantic version.
  virtual std::string shell_version() const { return "0.0.0"; }

  // Shows a native file dialog and waits for the answer (blocking; never on the GTK main
  // thread). Without a desktop there is nobody to answer, which reads as a cancel.
  virtual std::optional<FilePath> show_file_dialog(const FileDialogRequest& request) {
    (void)request;
    return std::nullopt;
  }

 private:
  [[noreturn]] static void missing_state(const char* type);

  std::shared_ptr<const Context> context_;
  mutable std::mutex state_lock_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
};

}  // namespace shell
