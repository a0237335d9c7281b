// Our web-view application shell over GTK 3 and WebKitGTK 4.1: an application builder with
// managed state, one command handler and a setup hook; the window created from the context on
// the event loop's first turn; the custom scheme that serves the embedded files; the page
// bridge `__DESKTOP__` with its origin check and the page rights on the shell's own window
// operations; native file dialogs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app.hpp"
#include "command.hpp"
#include "context.hpp"
#include "page_scripts.hpp"

namespace shell {

// The version of the web view this shell runs on (a semantic version, such as "2.50.6").
std::string version_text();

using SetupHook = std::function<std::expected<void, std::string>(App&)>;
// Runs on the main thread once the window's page is gone for good: its web process kept ending,
// and the window now shows a line saying so in place of the page.
using PageLostHook = std::function<void(App&)>;

class Running;

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;

  // The only module there is: native open and save dialogs for the program's own code.
  Builder& file_dialog_module();
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    state_.push_back([value](App& app) { app.manage<T>(value); });
    return *this;
  }
  Builder& command_handler(CommandHandler handler);
  Builder& command_limit(CommandLimit limit);
  // The longest message the page may send at all, in bytes: a longer one is refused by its length
  // before any of it is parsed. Unbounded unless set.
  Builder& message_bound(std::size_t bytes);
  Builder& setup(SetupHook hook);
  Builder& page_lost(PageLostHook hook);

  // Starts the toolkit and makes the application. The error text is the complete message for
  // standard error ("Failed to initialize gtk backend!: ..." when no display can be opened).
  std::expected<std::unique_ptr<Running>, std::string> build(Context context);

 private:
  std::vector<std::function<void(App&)>> state_;
  CommandHandler handler_;
  CommandLimit limit_;
  std::size_t message_bound_ = SIZE_MAX;
  SetupHook setup_;
  PageLostHook page_lost_;
  bool file_dialogs_ = false;
};

// A built application. `run` runs the event loop until the last window has closed and returns
// the exit status; a failure to create the window ends the process with status 101.
class Running {
 public:
  virtual ~Running() = default;
  virtual App& app() = 0;
  virtual int run() = 0;
};

// The window operations the page can call as `window.<name>`, in the shell's own table.
std::vector<std::string_view> window_operations();

namespace testing {
// Lets the next navigation of the window go to an address outside the application's origin
// and loads `html` there, so tests can prove what such a page is refused.
void load_foreign_html(App& app, const std::string& html, const std::string& base_uri);
// Calls `callback` with the page title whenever it changes (tests report through the title
// where the bridge refuses them).
void watch_title(App& app, std::function<void(const std::string&)> callback);
// Runs a window operation through the shell's dispatch on the application's window "main"
// (an unknown name is refused before any window is needed).
std::expected<nlohmann::json, std::string> run_window_operation(App& app, const std::string& name,
                                                                const nlohmann::json& args);
}  // namespace testing

}  // namespace shell
