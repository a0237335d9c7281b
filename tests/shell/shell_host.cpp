// Test host for the web-view shell: the real shell, the real compiled-in context and the real
// command router, but the window shows the test pages of tests/shell/pages instead of the
// embedded front end. The embedded files stay reachable under "/real/", so a page can look at
// what the program really serves (the start page's policy header, the fonts).
//
// The pages answer through a few test commands; everything else goes to the real router.
// When the pages are done the host loads a page of another origin, which reports through its
// title, writes everything it saw to the results file as JSON, closes the window and ends
// through the shell's own event-loop exit.
//
//   shell_host PAGES_DIR RESULTS_FILE [TIMEOUT_SECONDS]
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app_context.hpp"
#include "assets.hpp"
#include "placement.hpp"
#include "router.hpp"
#include "shell/serving.hpp"
#include "shell/webshell.hpp"
#include "signin_state.hpp"

namespace {

using nlohmann::json;

constexpr std::string_view kReal = "/real/";

// The test pages from a folder, with the embedded front end under "/real/".
class TestPages final : public shell::AssetSource {
 public:
  TestPages(std::filesystem::path folder, std::shared_ptr<const shell::AssetSource> real)
      : folder_(std::move(folder)), real_(std::move(real)) {}

  std::optional<std::string> get(std::string_view path) const override {
    if (path.starts_with(kReal)) return real_->get(path.substr(kReal.size() - 1));
    if (path.find("..") != std::string_view::npos) return std::nullopt;
    std::ifstream in(folder_ / std::filesystem::path(path.substr(1)), std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::vector<std::string> page_hashes(std::string_view path) const override {
    if (path.starts_with(kReal)) return real_->page_hashes(path.substr(kReal.size() - 1));
    return {};
  }

 private:
  std::filesystem::path folder_;
  std::shared_ptr<const shell::AssetSource> real_;
};

// What the host saw, written once at the end.
struct Results {
  std::string file;
  json cases = json::object();
  json native = json::object();
  json foreign;
  bool written = false;

  void write(const char* outcome) {
    if (written) return;
    written = true;
    json out = {{"outcome", outcome}, {"cases", cases}, {"native", native}, {"foreign", foreign}};
    std::ofstream(file) << out.dump(2);
  }
};

Results* g_results = nullptr;
shell::App* g_app = nullptr;

// Every command the page of another origin tries, with the outcome of each in the title.
constexpr const char* kForeignPage = R"(<!doctype html><title>foreign</title><script>
const d = window.__DESKTOP__;
const outcome = (p) => p.then((value) => ({ ok: value }), (error) => ({ error: String(error) }));
(async () => {
  const out = { hasDesktop: typeof d };
  if (d) {
    out.about_info = await outcome(d.invoke('about_info'));
    out.titlebar_default = await outcome(d.invoke('titlebar_default', {}));
    out.get_setting = await outcome(d.invoke('get_setting', { key: 'uiTheme' }));
    out.unknown = await outcome(d.invoke('no_such_command'));
    out.isMaximised = await outcome(d.currentWindow().isMaximised());
    out.minimise = await outcome(d.currentWindow().minimise());
    out.dialog_open = await outcome(d.dialog.open());
  }
  document.title = 'done:' + JSON.stringify(out);
})();
</script>)";

void close_window() {
  shell::Window* window = g_app->window("main");
  if (!window) return;
  if (auto gtk = window->gtk_window()) {
    gtk_window_close(gtk->get());
  }
}

void start_foreign_stage() {
  // Restore the window first: a minimised page of the earlier stage must not slow this one.
  if (shell::Window* window = g_app->window("main")) {
    if (auto gtk = window->gtk_window()) {
      gtk_window_deiconify(gtk->get());
    }
  }
  shell::testing::watch_title(*g_app, [](const std::string& title) {
    if (!title.starts_with("done:")) return;
    g_results->foreign = json::parse(title.substr(5), nullptr, false);
    g_results->write("finished");
    close_window();
  });
  shell::testing::load_foreign_html(*g_app, kForeignPage, "http://127.0.0.1:9/foreign.html");
}

struct Echo {
  shell::Responder responder;
  json value;
};

bool handle(shell::Invocation& call) {
  // Under a window manager the setup step waits for the frame, so a page may call first.
  if (call.app) g_app = call.app;
  if (call.name == "test_report") {
    auto name = shell::args::text(call, "name");
    auto value = shell::args::value(call, "value");
    if (!name || !value) {
      call.responder.reject(!name ? name.error() : value.error());
      return true;
    }
    g_results->cases[*name] = *value;
    call.responder.resolve(nullptr);
    return true;
  }
  if (call.name == "test_echo") {
    auto value = shell::args::value(call, "value");
    auto delay = shell::args::number(call, "delayMs");
    if (!value || !delay) {
      call.responder.reject(!value ? value.error() : delay.error());
      return true;
    }
    auto* echo = new Echo{std::move(call.responder), *value};
    g_timeout_add(
        static_cast<guint>(*delay),
        +[](gpointer data) -> gboolean {
          std::unique_ptr<Echo> e(static_cast<Echo*>(data));
          // A text goes back the way the program answers with its offline copy.
          if (e->value.is_string()) {
            e->responder.resolve_text(e->value.get<std::string>());
          } else {
            e->responder.resolve(e->value);
          }
          return G_SOURCE_REMOVE;
        },
        echo);
    return true;
  }
  if (call.name == "test_finish") {
    call.responder.resolve(nullptr);
    g_idle_add(
        +[](gpointer) -> gboolean {
          start_foreign_stage();
          return G_SOURCE_REMOVE;
        },
        nullptr);
    return true;
  }
  return corvane::route_command(call);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: shell_host PAGES_DIR RESULTS_FILE [TIMEOUT_SECONDS]\n");
    return 2;
  }
  static Results results;
  results.file = argv[2];
  g_results = &results;
  const unsigned timeout = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 90;

  corvane::AppContext context = corvane::run_inner(corvane::AssetTable::embedded());
  const auto real = context.shell.assets;

  // What the program itself would serve as its start page, for the page's view to match.
  const auto start = shell::serving::serve(context.shell, "corvane://localhost/");
  const auto embedded = corvane::AssetTable::embedded();
  json scripts = json::array();
  for (const auto& key : embedded.keys()) {
    if (key.ends_with(".js")) scripts.push_back(key);
  }
  results.native = {{"start_policy", start.policy.value_or("")},
                    {"start_type", start.content_type},
                    {"script_hashes", embedded.script_hashes()},
                    {"script_files", scripts},
                    {"configured_policy", context.shell.csp}};

  context.shell.assets = std::make_shared<TestPages>(argv[1], real);

  shell::Builder builder;
  builder.file_dialog_module();
  builder.manage(std::make_shared<corvane::PendingSignInState>());
  builder.command_handler(handle);
  builder.command_limit(corvane::oversized_call);
  builder.message_bound(corvane::message_bound());
  builder.setup([](shell::App& app) -> std::expected<void, std::string> {
    g_app = &app;
    return corvane::place_main_window(app);
  });
  auto running = builder.build(std::move(context.shell));
  if (!running) {
    std::fprintf(stderr, "%s\n", running.error().c_str());
    return 101;
  }
  g_timeout_add_seconds(
      timeout,
      +[](gpointer) -> gboolean {
        g_results->write("timed out");
        std::fprintf(stderr, "shell_host: the pages did not finish in time\n");
        std::_Exit(3);
      },
      nullptr);
  const int status = (*running)->run();
  results.write("window closed early");
  std::fflush(stderr);
  std::_Exit(status);
}
