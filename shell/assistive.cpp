#include "assistive.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace shell {
namespace {

using VariantPtr = Owned<GVariant, g_variant_unref>;

// A bus that does not answer must not hold up the window for long.
constexpr int kCallTimeoutMs = 1000;
// The proxy is listening within milliseconds; on a loaded machine it may take a while longer.
constexpr unsigned kReadyTimeoutMs = 3000;

constexpr const char* kAddressVariable = "WEBKIT_A11Y_BUS_ADDRESS";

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

// ---- The folder, held while the program runs -----------------------------------------------

constexpr const char* kSocketName = "bus";
// The characters g_mkdtemp puts in place of "XXXXXX".
constexpr std::size_t kUniqueLength = 6;

// Whether `name` in the folder `parent` still names the folder open as `fd`.
bool still_names(int parent, const char* name, int fd) {
  struct stat open {};
  struct stat named {};
  return ::fstat(fd, &open) == 0 && open.st_nlink > 0 && ::fstatat(parent, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

// 0 when the lock was taken, else the error number.
int try_lock(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

std::string folder_prefix(const std::string& name) { return name + "-a11y-"; }

// Removes the folders of earlier runs that no running program holds: runs that were killed, or
// ended before they could clean up. A folder is removed only while this process holds it, so a
// program that runs now never loses its own.
void sweep(const std::string& runtime, const std::string& prefix) {
  DIR* dir = ::opendir(runtime.c_str());
  if (!dir) return;
  const int parent = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(prefix) || name.size() != prefix.size() + kUniqueLength) continue;
    const int fd = ::openat(parent, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (try_lock(fd) == 0 && still_names(parent, entry->d_name, fd)) {
      ::unlinkat(fd, kSocketName, 0);
      ::unlinkat(parent, entry->d_name, AT_REMOVEDIR);
    }
    ::close(fd);
  }
  ::closedir(dir);
}

// What the SIGTERM handler removes: set once the folder exists, read by the handler alone.
struct Leftover {
  char socket[4096];
  char folder[4096];
  pid_t owner;
};
Leftover leftover;
volatile sig_atomic_t leftover_set = 0;

void remove_leftover_and_end(int signal) {
  // Only calls that are safe in a signal handler. A child between its fork and its exec has the
  // handler too, but not the folder.
  if (leftover_set && ::getpid() == leftover.owner) {
    ::unlink(leftover.socket);
    ::rmdir(leftover.folder);
  }
  // The handler was reset on entry: the signal, blocked until the handler returns, ends the
  // program as it would have, with the same status.
  ::raise(signal);
}

// Removes the folder on SIGTERM, unless the program was started with SIGTERM handled or ignored.
void remove_on_terminate(const std::string& socket, const std::string& folder) {
  if (socket.size() >= sizeof leftover.socket || folder.size() >= sizeof leftover.folder) return;
  std::memcpy(leftover.socket, socket.c_str(), socket.size() + 1);
  std::memcpy(leftover.folder, folder.c_str(), folder.size() + 1);
  leftover.owner = ::getpid();
  leftover_set = 1;
  struct sigaction current {};
  if (::sigaction(SIGTERM, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
      current.sa_handler != SIG_DFL) {
    return;
  }
  struct sigaction handler {};
  handler.sa_handler = remove_leftover_and_end;
  sigemptyset(&handler.sa_mask);
  handler.sa_flags = SA_RESETHAND;
  ::sigaction(SIGTERM, &handler, nullptr);
}

}  // namespace

// The proxy's folder in the user's runtime folder, held (flock on the folder) while it exists.
struct AssistiveBus::Place {
  std::string folder;
  std::string socket;
  int lock = -1;

  Place() = default;
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

  // Makes and holds a new folder; nothing when it cannot.
  static std::unique_ptr<Place> make(const std::string& name) {
    const std::string runtime = g_get_user_runtime_dir();
    const std::string prefix = folder_prefix(name);
    // Only another start's sweep, coming between the making and the lock, can take the folder.
    for (int attempt = 0; attempt < 8; ++attempt) {
      const GText pattern(g_build_filename(runtime.c_str(), (prefix + "XXXXXX").c_str(), nullptr));
      if (!g_mkdtemp_full(pattern.get(), 0700)) return nullptr;
      const int fd = ::open(pattern.get(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        g_rmdir(pattern.get());
        return nullptr;
      }
      const int locked = try_lock(fd);
      // On a file system without locks nobody can hold the folder, and no sweep can take it.
      if (locked != EWOULDBLOCK && still_names(AT_FDCWD, pattern.get(), fd)) {
        auto place = std::make_unique<Place>();
        place->folder = pattern.get();
        place->socket = GText(g_build_filename(pattern.get(), kSocketName, nullptr)).get();
        place->lock = fd;
        remove_on_terminate(place->socket, place->folder);
        return place;
      }
      ::close(fd);
    }
    return nullptr;
  }

  ~Place() {
    leftover_set = 0;
    g_unlink(socket.c_str());
    g_rmdir(folder.c_str());
    ::close(lock);
  }
};

// The proxy program and what it takes to start it again.
struct AssistiveBus::Proxy {
  std::string address;
  std::string socket;
  std::string id;
  GObjectPtr<GSubprocess> process;
  int sync_fd = -1;  // the proxy runs until this end closes; it ends when the proxy does
  bool starting = false;
  bool abandoned = false;
  std::vector<std::function<void()>> waiting;

  bool running() const {
    if (!process || sync_fd < 0) return false;
    // The proxy writes its one byte before it listens and nothing after: any news on the pipe is
    // its end.
    pollfd end{sync_fd, POLLIN, 0};
    return ::poll(&end, 1, 0) == 0;
  }

  void stop() {
    if (sync_fd >= 0) ::close(sync_fd);
    sync_fd = -1;
    if (process) g_subprocess_force_exit(process.get());
    process.reset();
  }
};

namespace {

using Proxy = AssistiveBus::Proxy;

// Runs in the proxy's process between fork and exec, so only calls safe there. The kernel ends
// the proxy once the thread that started it (the program's main thread) has ended, however the
// program ends: a proxy that ignores its pipe closing must not outlive the program.
void end_with_parent(gpointer parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != static_cast<pid_t>(GPOINTER_TO_INT(parent))) ::_exit(1);
}

// One start of the proxy program, from its launch to its first byte; it ends (and frees itself)
// by calling `done` once, with whether the proxy listens.
struct Launch {
  std::shared_ptr<Proxy> proxy;
  std::function<void(bool)> done;
  guint watch = 0;
  guint timeout = 0;

  void finish(bool listening) {
    auto ready = std::move(done);
    auto started = std::move(proxy);
    delete this;
    if (!listening) started->stop();
    ready(listening);
  }

  static gboolean on_sync(gint fd, GIOCondition, gpointer self) {
    auto* launch = static_cast<Launch*>(self);
    g_source_remove(launch->timeout);
    char byte = 0;
    launch->finish(::read(fd, &byte, 1) == 1 && byte == 'x');
    return G_SOURCE_REMOVE;
  }

  static gboolean on_late(gpointer self) {
    auto* launch = static_cast<Launch*>(self);
    g_source_remove(launch->watch);
    launch->finish(false);
    return G_SOURCE_REMOVE;
  }
};

void launch(const std::shared_ptr<Proxy>& proxy, std::function<void(bool)> done) {
  int ends[2];
  if (!g_unix_open_pipe(ends, FD_CLOEXEC, nullptr)) return done(false);
  std::vector<std::string> args = {"xdg-dbus-proxy", "--fd=" + std::to_string(ends[1]), proxy->address, proxy->socket};
  args.insert(args.end(), std::begin(kRules), std::end(kRules));
  args.push_back("--own=" + proxy->id + ".Sandboxed.*");
  std::vector<const gchar*> argv;
  for (const auto& arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);

  // The proxy keeps its end of the pipe: it writes a byte there once it listens, and ends when
  // this process's end closes.
  GObjectPtr<GSubprocessLauncher> launcher(g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE));
  g_subprocess_launcher_take_fd(launcher.get(), ends[1], ends[1]);
  g_subprocess_launcher_set_child_setup(launcher.get(), end_with_parent, GINT_TO_POINTER(::getpid()), nullptr);
  proxy->process.reset(g_subprocess_launcher_spawnv(launcher.get(), argv.data(), nullptr));
  launcher.reset();  // closes the proxy's end here
  proxy->sync_fd = ends[0];
  if (!proxy->process) {
    proxy->stop();
    return done(false);
  }
  auto* pending = new Launch{proxy, std::move(done)};
  pending->watch =
      g_unix_fd_add(ends[0], static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), Launch::on_sync, pending);
  pending->timeout = g_timeout_add(kReadyTimeoutMs, Launch::on_late, pending);
}

}  // namespace

// The first start, from the bus address to the proxy's first answer; it ends (and frees itself)
// by calling `ready` once.
struct AssistiveStart {
  AssistiveStart(std::string name, AssistiveBus::Ready ready) : name(std::move(name)), ready(std::move(ready)) {}

  std::string name;
  AssistiveBus::Ready ready;

  void finish(std::unique_ptr<AssistiveBus> bus) {
    AssistiveBus::Ready done = std::move(ready);
    delete this;
    done(std::move(bus));
  }

  // The address the toolkit's own bridge uses: the environment's, else the one the session's
  // accessibility service gives (which starts the bus when it is not running yet).
  void begin() {
    if (const char* off = std::getenv("NO_AT_BRIDGE"); off && std::string_view(off) == "1") return finish(nullptr);
    if (const char* given = std::getenv("AT_SPI_BUS_ADDRESS"); given && *given) return start_proxy(given);
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_session, this);
  }

  static void on_session(GObject*, GAsyncResult* result, gpointer self) {
    auto* start = static_cast<AssistiveStart*>(self);
    GObjectPtr<GDBusConnection> session(g_bus_get_finish(result, nullptr));
    if (!session) return start->finish(nullptr);
    g_dbus_connection_call(session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
                           G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, on_address, start);
  }

  static void on_address(GObject* session, GAsyncResult* result, gpointer self) {
    auto* start = static_cast<AssistiveStart*>(self);
    VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(session), result, nullptr));
    const gchar* address = nullptr;
    if (reply) g_variant_get(reply.get(), "(&s)", &address);
    if (!address || !*address) return start->finish(nullptr);
    start->start_proxy(address);
  }

  void start_proxy(const std::string& address) {
    auto proxy = std::make_shared<Proxy>();
    proxy->id = webkit_application_id();
    if (proxy->id.empty()) return finish(nullptr);
    std::shared_ptr<AssistiveBus::Place> place = AssistiveBus::Place::make(name);
    if (!place) return finish(nullptr);
    proxy->address = address;
    proxy->socket = place->socket;
    // Without a proxy the folder goes with the last reference to it, here.
    launch(proxy, [this, proxy, place](bool listening) {
      finish(listening ? std::unique_ptr<AssistiveBus>(new AssistiveBus(proxy, place)) : nullptr);
    });
  }
};

void AssistiveBus::start(const std::string& name, Ready ready) {
  // Also when this run starts no proxy: the leftovers of killed runs go all the same.
  sweep(g_get_user_runtime_dir(), folder_prefix(name));
  (new AssistiveStart(name, std::move(ready)))->begin();
}

AssistiveBus::AssistiveBus(std::shared_ptr<Proxy> proxy, std::shared_ptr<Place> place)
    : proxy_(std::move(proxy)), place_(std::move(place)) {}

AssistiveBus::~AssistiveBus() {
  proxy_->abandoned = true;
  proxy_->stop();
}

void AssistiveBus::admit(WebKitWebContext* context) const {
  webkit_web_context_add_path_to_sandbox(context, place_->folder.c_str(), TRUE);
}

void AssistiveBus::serve(const std::function<void()>& start_web_process) const {
  // Read by WebKitGTK 2.50 as it starts the first web process, inside the load that starts it
  // (not a documented interface: should that change, the web processes use WebKit's own proxy
  // again, and only a later screen reader goes unheard). Changed on the main thread while no
  // other thread of ours reads the environment.
  struct Scope {
    // Escaped as D-Bus addresses require: a runtime folder may hold ",", ";", "=" or "%", which
    // would otherwise end the path early or make the address unreadable.
    explicit Scope(const std::string& socket) {
      const GText path(g_dbus_address_escape_value(socket.c_str()));
      g_setenv(kAddressVariable, (std::string("unix:path=") + path.get()).c_str(), TRUE);
    }
    ~Scope() { g_unsetenv(kAddressVariable); }
  } scope(place_->socket);
  start_web_process();
}

void AssistiveBus::revive(std::function<void()> ready) {
  if (proxy_->running()) return ready();
  proxy_->waiting.push_back(std::move(ready));
  if (proxy_->starting) return;
  // WebKit keeps the address it read at the first start, so the new proxy listens where the
  // ended one did.
  proxy_->stop();
  g_unlink(proxy_->socket.c_str());
  proxy_->starting = true;
  launch(proxy_, [proxy = proxy_](bool) {
    proxy->starting = false;
    auto waiting = std::move(proxy->waiting);
    if (proxy->abandoned) return proxy->stop();
    for (auto& next : waiting) next();
  });
}

}  // namespace shell
