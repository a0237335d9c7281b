#include "assistive.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

namespace shell {
namespace {

using VariantPtr = Owned<GVariant, g_variant_unref>;

// A bus that does not answer must not hold up the window for long.
constexpr int kCallTimeoutMs = 1000;
// The proxy is listening within milliseconds; on a loaded machine it may take a while longer.
constexpr unsigned kReadyTimeoutMs = 3000;

// The rules WebKitGTK 2.50 gives its own proxy for the web process on the accessibility bus, the
// broadcast rules naming the registry's bus name as the proxy expects.
constexpr const char* kRules[] = {
    "--filter",
    "--sloppy-names",
    "--broadcast=org.a11y.atspi.Registry=org.a11y.atspi.Registry.EventListenerRegistered@/org/a11y/atspi/registry",
    "--broadcast=org.a11y.atspi.Registry=org.a11y.atspi.Registry.EventListenerDeregistered@/org/a11y/atspi/registry",
    "--call=org.a11y.atspi.Registry=org.a11y.atspi.Socket.Embed@/org/a11y/atspi/accessible/root",
    "--call=org.a11y.atspi.Registry=org.a11y.atspi.Socket.Unembed@/org/a11y/atspi/accessible/root",
    "--call=org.a11y.atspi.Registry=org.a11y.atspi.Registry.GetRegisteredEvents@/org/a11y/atspi/registry",
    "--call=org.a11y.atspi.Registry=org.a11y.atspi.DeviceEventController.GetKeystrokeListeners@/org/a11y/atspi/"
    "registry/deviceeventcontroller",
    "--call=org.a11y.atspi.Registry=org.a11y.atspi.DeviceEventController.GetDeviceEventListeners@/org/a11y/atspi/"
    "registry/deviceeventcontroller",
    "--call=org.a11y.atspi.Registry=org.a11y.atspi.DeviceEventController.NotifyListenersSync@/org/a11y/atspi/"
    "registry/deviceeventcontroller",
    "--call=org.a11y.atspi.Registry=org.a11y.atspi.DeviceEventController.NotifyListenersAsync@/org/a11y/atspi/"
    "registry/deviceeventcontroller",
};

// The application id WebKit names the web process's bus name after ("<id>.Sandboxed.WebProcess-
// <uuid>", the uuid new for every process), chosen the way WebKitGTK 2.50 chooses it: the default
// GApplication's id, else the program name when it is a valid id, else a digest of the
// executable's path. Empty when none applies (WebKit then takes a random one).
std::string webkit_application_id() {
  if (GApplication* app = g_application_get_default()) {
    if (const char* id = g_application_get_application_id(app)) return id;
  }
  if (const char* program = g_get_prgname(); program && g_application_id_is_valid(program)) return program;
  const GText executable(g_file_read_link("/proc/self/exe", nullptr));
  if (!executable) return {};
  const GText digest(g_compute_checksum_for_string(G_CHECKSUM_SHA256, executable.get(), -1));
  return std::string("org.webkit.app-") + digest.get();
}

std::string socket_path(const std::string& folder) {
  const GText path(g_build_filename(folder.c_str(), "bus", nullptr));
  return path.get();
}

void remove_folder(const std::string& folder) {
  g_unlink(socket_path(folder).c_str());
  g_rmdir(folder.c_str());
}

}  // namespace

// One start of the proxy, from the bus address to the proxy's first answer; it ends (and frees
// itself) by calling `ready` once.
struct AssistiveStart {
  AssistiveStart(std::string name, AssistiveBus::Ready ready) : name(std::move(name)), ready(std::move(ready)) {}

  std::string name;
  AssistiveBus::Ready ready;
  GObjectPtr<GSubprocess> proxy;
  std::string folder;
  int sync_fd = -1;
  guint watch = 0;
  guint timeout = 0;

  void finish(std::unique_ptr<AssistiveBus> bus) {
    AssistiveBus::Ready done = std::move(ready);
    delete this;
    done(std::move(bus));
  }

  void fail() {
    if (proxy) g_subprocess_force_exit(proxy.get());
    if (sync_fd >= 0) close(sync_fd);
    if (!folder.empty()) remove_folder(folder);
    finish(nullptr);
  }

  // The address the toolkit's own bridge uses: the environment's, else the one the session's
  // accessibility service gives (which starts the bus when it is not running yet).
  void begin() {
    if (const char* off = std::getenv("NO_AT_BRIDGE"); off && std::string_view(off) == "1") return finish(nullptr);
    if (const char* given = std::getenv("AT_SPI_BUS_ADDRESS"); given && *given) return launch(given);
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_session, this);
  }

  static void on_session(GObject*, GAsyncResult* result, gpointer self) {
    auto* start = static_cast<AssistiveStart*>(self);
    GObjectPtr<GDBusConnection> session(g_bus_get_finish(result, nullptr));
    if (!session) return start->fail();
    g_dbus_connection_call(session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
                           G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, on_address, start);
  }

  static void on_address(GObject* session, GAsyncResult* result, gpointer self) {
    auto* start = static_cast<AssistiveStart*>(self);
    VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(session), result, nullptr));
    const gchar* address = nullptr;
    if (reply) g_variant_get(reply.get(), "(&s)", &address);
    if (!address || !*address) return start->fail();
    start->launch(address);
  }

  void launch(const std::string& address) {
    const std::string id = webkit_application_id();
    if (id.empty()) return fail();
    const GText pattern(g_build_filename(g_get_user_runtime_dir(), (name + "-a11y-XXXXXX").c_str(), nullptr));
    if (!g_mkdtemp_full(pattern.get(), 0700)) return fail();
    folder = pattern.get();

    int ends[2];
    if (!g_unix_open_pipe(ends, FD_CLOEXEC, nullptr)) return fail();
    sync_fd = ends[0];
    std::vector<std::string> args = {"xdg-dbus-proxy", "--fd=" + std::to_string(ends[1]), address, socket_path(folder)};
    args.insert(args.end(), std::begin(kRules), std::end(kRules));
    args.push_back("--own=" + id + ".Sandboxed.*");
    std::vector<const gchar*> argv;
    for (const auto& arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);

    // The proxy keeps its end of the pipe: it writes a byte there once it listens, and ends when
    // this process's end closes, however this process ends.
    GObjectPtr<GSubprocessLauncher> launcher(g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE));
    g_subprocess_launcher_take_fd(launcher.get(), ends[1], ends[1]);
    proxy.reset(g_subprocess_launcher_spawnv(launcher.get(), argv.data(), nullptr));
    launcher.reset();  // closes the proxy's end here
    if (!proxy) return fail();
    watch = g_unix_fd_add(sync_fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_sync, this);
    timeout = g_timeout_add(kReadyTimeoutMs, on_late, this);
  }

  static gboolean on_sync(gint fd, GIOCondition, gpointer self) {
    auto* start = static_cast<AssistiveStart*>(self);
    g_source_remove(start->timeout);
    char byte = 0;
    if (read(fd, &byte, 1) != 1 || byte != 'x') {
      start->fail();
      return G_SOURCE_REMOVE;
    }
    std::unique_ptr<AssistiveBus> bus(new AssistiveBus(std::move(start->proxy), start->sync_fd, start->folder));
    start->finish(std::move(bus));
    return G_SOURCE_REMOVE;
  }

  static gboolean on_late(gpointer self) {
    auto* start = static_cast<AssistiveStart*>(self);
    g_source_remove(start->watch);
    start->fail();
    return G_SOURCE_REMOVE;
  }
};

void AssistiveBus::start(const std::string& name, Ready ready) {
  (new AssistiveStart(name, std::move(ready)))->begin();
}

AssistiveBus::AssistiveBus(GObjectPtr<GSubprocess> proxy, int sync_fd, std::string folder)
    : proxy_(std::move(proxy)), sync_fd_(sync_fd), folder_(std::move(folder)) {}

AssistiveBus::~AssistiveBus() {
  close(sync_fd_);
  remove_folder(folder_);
}

void AssistiveBus::serve(WebKitWebContext* context) const {
  // Read by WebKit when it starts the first web process (not a documented interface: should it go,
  // the web processes use WebKit's own proxy again, and only a later screen reader goes unheard).
  // Set on the main thread before any web process, while no other thread of ours reads the
  // environment.
  g_setenv("WEBKIT_A11Y_BUS_ADDRESS", ("unix:path=" + socket_path(folder_)).c_str(), TRUE);
  webkit_web_context_add_path_to_sandbox(context, folder_.c_str(), TRUE);
}

}  // namespace shell
