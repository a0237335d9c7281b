/*
 * Runs a throwaway dbus-daemon in a new temporary folder, reads its address from a pipe, connects
 * to it with GIO and points DBUS_SESSION_BUS_ADDRESS at it; start_mock then launches
 * python-dbusmock services through the same spawn path. Every spawned child joins the process
 * group led by the first one, the daemon, so the destructor can kill them all with one killpg,
 * then reap each pid, restore the environment and delete the folder. start must succeed first:
 * start_mock and call check address_ or connection_ and fail without it.
 */
#include "dbus_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace corvane::testing {

namespace {

// Upper bound both for the daemon to print its address and for a mock to take its bus name.
constexpr std::chrono::seconds kStartLimit{20};

// Copies the error text, then frees the GError, so callers can pass it straight into an error
// result.
std::string take_message(GError* error) {
  std::string message = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return message;
}

// Reads one line from `fd`, waiting at most `limit` in all.
std::expected<std::string, std::string> read_line(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  for (;;) {
    // The time left is recomputed on each pass, so EINTR retries, poll timeouts and partial reads
    // all share the one limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected("timed out reading the bus address");
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[256];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte read means every write end of the pipe is closed, i.e. the daemon exited; this
    // only works because start closes its own copy of the write end.
    if (n <= 0) return std::unexpected("dbus-daemon exited before printing its address");
    line.append(buffer, static_cast<std::size_t>(n));
    // The line may arrive in pieces, so text accumulates across reads until a newline appears;
    // anything after it is dropped.
    if (auto end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
  }
}

}  // namespace

// The condition is tried before the deadline is checked, so even a zero limit gives it one try;
// tries are 10 ms apart.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::expected<pid_t, std::string> DbusSession::spawn(const std::vector<std::string>& argv, int keep_fd, bool quiet) {
  // Everything the child touches is prepared here: between fork and exec only
  // async-signal-safe calls are allowed (other test threads may hold locks).
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Captured before fork so the child can tell whether its parent already died before
  // PR_SET_PDEATHSIG took effect.
  const pid_t parent = ::getpid();
  const pid_t group = group_;

  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
  // Parent and child both call setpgid for the same pid, so the group is set whichever runs first;
  // with group 0 the child leads a new group.
  if (pid == 0) {
    ::setpgid(0, group);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent is already gone, no death signal would ever come, so the child exits instead
    // of running orphaned.
    if (::getppid() != parent) ::_exit(127);
    // Clears FD_CLOEXEC on the one descriptor the program must inherit, the pipe's write end named
    // in --print-address.
    if (keep_fd >= 0) ::fcntl(keep_fd, F_SETFD, 0);
    if (quiet) {
      int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, STDOUT_FILENO);
    }
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::setpgid(pid, group == 0 ? pid : group);
  // The first child becomes the group every later child joins, so the daemon's pid is the group id
  // the destructor kills.
  if (group_ == 0) group_ = pid;
  children_.push_back(pid);
  return pid;
}

std::expected<void, std::string> DbusSession::start() {
  char dir_template[] = "/tmp/corvane-bus-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) return std::unexpected(std::string("mkdtemp: ") + std::strerror(errno));
  dir_ = dir_template;
  const std::string config = dir_ + "/bus.conf";
  {
    std::ofstream out(config);
    // The bus listens on a socket in the temporary folder and lets any name be owned and any
    // message be sent, so mocks need no policy files.
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:dir="
        << dir_
        << "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
    if (!out) return std::unexpected("could not write " + config);
  }

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  auto daemon = spawn({"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile",
                       "--print-address=" + std::to_string(fds[1])},
                      fds[1], false);
  ::close(fds[1]);
  // Whether spawn failed or not, the write end is already closed above; only the read end is left
  // to close.
  if (!daemon) {
    ::close(fds[0]);
    return std::unexpected(daemon.error());
  }
  auto line = read_line(fds[0], kStartLimit);
  ::close(fds[0]);
  if (!line) return std::unexpected(line.error());
  address_ = *line;

  GError* error = nullptr;
  connection_ = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection_ == nullptr) return std::unexpected("connecting to the test bus: " + take_message(error));

  // Remembered so the destructor can put the old value back.
  if (const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    had_address_ = true;
    previous_address_ = previous;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  return {};
}

std::expected<pid_t, std::string> DbusSession::start_mock(const std::string& template_name, const std::string& bus_name,
                                                          const std::string& parameters) {
  if (address_.empty()) return std::unexpected("the bus is not running");
  std::vector<std::string> argv = {"/usr/bin/python3", "-m", "dbusmock", "--template", template_name};
  if (!parameters.empty()) argv.insert(argv.end(), {"-p", parameters});
  auto pid = spawn(argv, -1, true);
  if (!pid) return pid;
  const auto started = wait_until(
      [&] {
        int status = 0;
        // A mock that exited is reaped here, ending the wait early; the destructor's later waitpid
        // on that pid then just fails and moves on.
        if (::waitpid(*pid, &status, WNOHANG) == *pid) return true;  // died: stop waiting
        return has_owner(bus_name);
      },
      kStartLimit);
  // has_owner is asked again because wait_until also returns true when the child died.
  if (!started || !has_owner(bus_name)) return std::unexpected("dbusmock did not take the name " + bus_name);
  return pid;
}

// Asks the bus daemon itself; any failed call counts as not owned.
bool DbusSession::has_owner(const std::string& name) {
  auto reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                    g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"));
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(*reply, "(b)", &owned);
  g_variant_unref(*reply);
  return owned != FALSE;
}

std::expected<GVariant*, std::string> DbusSession::call(const char* destination, const char* path,
                                                        const char* interface, const char* method, GVariant* parameters,
                                                        const GVariantType* reply_type) {
  if (connection_ == nullptr) {
    // Sinking and unreffing consumes a floating parameters value as the real call would, so
    // callers may pass g_variant_new(...) directly either way.
    if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
    return std::unexpected("the bus is not running");
  }
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection_, destination, path, interface, method, parameters,
                                                reply_type, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (reply == nullptr) return std::unexpected(take_message(error));
  return reply;
}

DbusSession::~DbusSession() {
  // The connection is closed before the daemon is killed.
  if (connection_ != nullptr) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  if (group_ > 0) ::killpg(group_, SIGKILL);
  // Reaps each spawned child so none stays a zombie; EINTR retries, any other error ends the wait
  // for that pid.
  for (pid_t child : children_) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (!address_.empty()) {
    if (had_address_) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", previous_address_.c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }
  // The error_code overload keeps a failed cleanup from throwing out of the destructor.
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

}  // namespace corvane::testing
