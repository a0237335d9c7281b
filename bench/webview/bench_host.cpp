// Benchmark host for the workspace in the real web view: the real shell with the program's own
// context (origin, page policy, bridge, window), showing a benchmark page that boots the real
// controller. The front end is read from the source folder, so an edit is measured without a
// rebuild; what the source folder lacks (the rendered mark, the fonts) comes from the files
// compiled into the program.
//
// Paths under the application's origin:
//   /bench/...                → bench/webview/page/...    (the benchmark page and its modules)
//   /tests/page/support/...   → tests/page/support/...    (the ready-made fakes)
//   /frontend/...  and  /...  → frontend/...              (the real front end, as the app serves it)
// FRONTEND_DIR replaces SOURCE_DIR/frontend, so an earlier version of the front end (a worktree
// of an earlier commit) can be measured with today's benchmark page.
//
// The page hands its figures over with the command "bench_report" ({report}, holding its
// figures or an error); the host adds the web view's version, writes it to the results file
// as JSON, closes the window and ends.
//
// PAGE_QUERY, when given, is added to the page's address (for example "tasks=20000").
//
//   webview_bench_host SOURCE_DIR RESULTS_FILE [TIMEOUT_SECONDS [FRONTEND_DIR [PAGE_QUERY]]]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_context.hpp"
#include "assets.hpp"
#include "placement.hpp"
#include "shell/webshell.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::optional<std::string> read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class BenchFiles final : public shell::AssetSource {
 public:
  BenchFiles(fs::path source, fs::path frontend, std::shared_ptr<const shell::AssetSource> embedded)
      : source_(std::move(source)), frontend_(std::move(frontend)), embedded_(std::move(embedded)) {}

  std::optional<std::string> get(std::string_view path) const override {
    if (path.find("..") != std::string_view::npos || !path.starts_with("/")) return std::nullopt;
    const auto mapped = [&](std::string_view prefix, const char* folder) -> std::optional<fs::path> {
      if (!path.starts_with(prefix)) return std::nullopt;
      return source_ / folder / std::string(path.substr(prefix.size()));
    };
    if (auto file = mapped("/bench/", "bench/webview/page")) return read_file(*file);
    if (auto file = mapped("/tests/page/support/", "tests/page/support")) return read_file(*file);
    const std::string_view inside = path.starts_with("/frontend/") ? path.substr(9) : path;
    const fs::path file = frontend_ / std::string(inside.substr(1));
    if (fs::is_regular_file(file)) return read_file(file);
    return embedded_->get(inside);
  }

  // The benchmark pages hold no inline script.
  std::vector<std::string> page_hashes(std::string_view) const override { return {}; }

 private:
  fs::path source_;
  fs::path frontend_;
  std::shared_ptr<const shell::AssetSource> embedded_;
};

std::string g_results_file;
shell::App* g_app = nullptr;

void write_results(const json& value) { std::ofstream(g_results_file) << value.dump(2); }

void close_window() {
  shell::Window* window = g_app ? g_app->window("main") : nullptr;
  if (!window) return;
  if (auto gtk = window->gtk_window()) {
    gtk_window_close(gtk->get());
  }
}

// The page's console goes to standard output, so a failing benchmark page says why.
void console_to_stdout() {
  shell::Window* window = g_app->window("main");
  auto gtk =
      window ? window->gtk_window() : std::expected<shell::GObjectPtr<GtkWindow>, std::string>(std::unexpected(""));
  if (!gtk) return;
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(gtk->get()));
  if (child && WEBKIT_IS_WEB_VIEW(child)) {
    webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(child)),
                                                                TRUE);
  }
}

bool handle(shell::Invocation& call) {
  if (call.name != "bench_report") {
    call.responder.reject("Command " + call.name + " is not part of the benchmark");
    return true;
  }
  auto report = shell::args::value(call, "report");
  if (!report) {
    call.responder.reject(report.error());
    return true;
  }
  if (report->is_object()) (*report)["webkit"] = shell::version_text();
  write_results(*report);
  call.responder.resolve(nullptr);
  g_idle_add(
      +[](gpointer) -> gboolean {
        close_window();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: webview_bench_host SOURCE_DIR RESULTS_FILE [TIMEOUT_SECONDS [FRONTEND_DIR [PAGE_QUERY]]]\n");
    return 2;
  }
  g_results_file = argv[2];
  const unsigned timeout = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 300;

  corvane::AppContext context = corvane::run_inner(corvane::AssetTable::embedded());
  const fs::path frontend = argc > 4 ? fs::path(argv[4]) : fs::path(argv[1]) / "frontend";
  context.shell.assets = std::make_shared<BenchFiles>(argv[1], frontend, context.shell.assets);
  context.shell.window.start_path = std::string("bench/bench.html") + (argc > 5 ? std::string("?") + argv[5] : "");

  shell::Builder builder;
  builder.command_handler(handle);
  builder.setup([](shell::App& app) -> std::expected<void, std::string> {
    g_app = &app;
    console_to_stdout();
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
        write_results(json{{"error", "the benchmark page did not finish in time"}});
        std::fprintf(stderr, "webview_bench_host: the page did not finish in time\n");
        std::_Exit(3);
      },
      nullptr);
  const int status = (*running)->run();
  std::fflush(stderr);
  std::_Exit(status);
}
