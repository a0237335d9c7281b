#include "app.hpp"

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "app_context.hpp"
#include "cache.hpp"
#include "placement.hpp"
#include "router.hpp"
#include "shell/webshell.hpp"
#include "signin_state.hpp"
#include "tarn_platform/caption.hpp"
#include "tarn_platform/platform.hpp"
#include "tarn_signin/settings.hpp"

namespace corvane {
namespace {

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

struct ContextJob {
  AssetTable assets;
  std::optional<AppContext> context;
};

// Built on a thread of its own with a large stack, while start-up waits for it.
AppContext build_context(AssetTable assets) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  ContextJob job{std::move(assets), std::nullopt};
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto* j = static_cast<ContextJob*>(data);
        pthread_setname_np(pthread_self(), "corvane-context");
        try {
          j->context.emplace(run_inner(std::move(j->assets)));
        } catch (...) {
          // Only exhausted memory gets here; start-up reports it and ends.
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fail(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  if (!job.context) fail("building the compiled-in context failed while it was being created");
  return std::move(*job.context);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-V") == 0) {
      // A closed or broken standard output must not turn a version request into a crash.
      std::signal(SIGPIPE, SIG_IGN);
      std::fputs("corvane 0.8.1\n", stdout);
      std::fflush(stdout);
      return 0;
    }
  }
  run();
}

void run() {
  tarn_platform::prefer_server_side_decorations();

  shell::Builder builder;
  builder.file_dialog_module();
  builder.manage(std::make_shared<PendingSignInState>());
  builder.command_handler(route_command);
  builder.command_limit(oversized_call);
  builder.message_bound(message_bound());
  // The page drew the window's caption: once it is gone for good, the desktop's frame comes back.
  builder.page_lost([](shell::App& app) {
    if (shell::Window* window = app.window("main")) {
      if (auto gtk = window->gtk_window()) tarn_platform::caption::remove_controls(gtk->get());
    }
  });
  builder.setup([](shell::App& app) {
    // Temporary files of writes that an earlier run did not finish may hold the account token.
    tarn_signin::settings::remove_temporaries(app);
    if (auto file = cache_file(app)) cache::clear_temporary(*file);
    return place_main_window(app);
  });

  AssetTable assets = AssetTable::embedded();
  AppContext context = build_context(std::move(assets));

  auto running = builder.build(std::move(context.shell));
  if (!running) fail(running.error());
  const int status = (*running)->run();
  // Worker and blocking threads may still be inside a job; the process ends here without
  // running destructors under their feet.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace corvane
