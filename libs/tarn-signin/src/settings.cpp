#include "tarn_signin/settings.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#include "shell/app.hpp"
#include "shell/json_text.hpp"
#include "shell/small_file.hpp"
#include "tarn_signin/held_file.hpp"
#include "tarn_signin/signin.hpp"
#include "tarn_text/text.hpp"

extern char** environ;

namespace tarn_signin::settings {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr int kMaxDepth = shell::json_text::kMaxDepth;

// `level` counts the brackets around `value`, itself included.
bool value_within_limit(const json& value, int level) {
  if (!value.is_structured()) return true;
  if (level > kMaxDepth) return false;
  for (const auto& item : value) {
    if (!value_within_limit(item, level + 1)) return false;
  }
  return true;
}

std::expected<fs::path, std::string> user_config_dir() {
  // XDG: a relative XDG_CONFIG_HOME is invalid and must be ignored.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return fs::path(xdg);
  if (const char* home = std::getenv("HOME"); home && home[0] != '\0') {
    return fs::path(home) / ".config";
  }
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::array<char, 4096> buffer{};
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] != '\0') {
    return fs::path(found->pw_dir) / ".config";
  }
  return std::unexpected("the home folder is not known (HOME is not set)");
}

// Random for each run of the program, so that a temporary file left by an earlier run that had
// the same process number (a sandbox with a process namespace of its own) never takes the name.
const std::string& run_tag() {
  static const std::string tag = [] {
    std::uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
      bits = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
             (static_cast<std::uint64_t>(::getpid()) << 32);
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
    return std::string(text);
  }();
  return tag;
}

bool is_temporary_name(std::string_view name) {
  return name.size() > kFileName.size() + 6 && name.starts_with(kFileName) && name[kFileName.size()] == '.' &&
         name.ends_with(".part");
}

std::unexpected<std::string> failed_write(int fd, const fs::path& temporary, int error) {
  if (fd >= 0) ::close(fd);
  ::unlink(temporary.c_str());
  return std::unexpected(tarn_text::system_error_text(error));
}

// One write's hold on the lock file; dropping it removes the file, then lets go.
struct HeldLock {
  Fd fd;
  fs::path path;

  HeldLock(Fd held, fs::path at) : fd(std::move(held)), path(std::move(at)) {}
  HeldLock(HeldLock&&) noexcept = default;
  HeldLock& operator=(HeldLock&&) = delete;
  ~HeldLock() {
    if (fd) held_file::remove_held(fd.get(), path);
  }
};

std::unexpected<std::string> failure(std::string_view text) { return std::unexpected(std::string(text)); }

std::unexpected<std::string> lock_failure(int error) {
  return error == EWOULDBLOCK ? failure(kBusy) : failure(tarn_text::system_error_text(error));
}

// The lock that other instances honour. The lock file is created by the first writer that needs
// it and removed by each as it lets go, so that none is left in the folder. A writer that waited
// for it may so find it locked on a file no longer in the folder, and opens the name again.
std::expected<HeldLock, std::string> lock_for_writing(const fs::path& path, held_file::Clock::time_point deadline) {
  const fs::path lock = lock_path(path);
  do {
    // Input like every file in the folder: a link is not followed, and a pipe does not hold up the open.
    Fd fd(::open(lock.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd && (errno == ELOOP || errno == EISDIR || errno == ENXIO)) return failure(kLockNotFile);
    if (!fd) return lock_failure(errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return lock_failure(errno);
    if (!S_ISREG(info.st_mode)) return failure(kLockNotFile);
    const auto held = held_file::hold(fd.get(), lock, deadline);
    if (!held) return lock_failure(held.error());
    if (*held == held_file::Hold::held) return HeldLock(std::move(fd), lock);
  } while (held_file::Clock::now() < deadline);
  return failure(kBusy);
}

bool is_ui_key(std::string_view key) {
  if (key.size() < 4 || key.size() > 67 || !key.starts_with("ui.")) return false;
  for (const char c : key.substr(3)) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool in_window_list(std::string_view key, bool with_site) {
  static constexpr std::string_view kNames[] = {"uiTheme",     "titlebar",     "viewPrefs",
                                                "accountName", "accountState", "accountCache"};
  for (const auto name : kNames) {
    if (key == name) return true;
  }
  if (with_site && key == "accountSite") return true;
  return is_ui_key(key);
}

}  // namespace

std::expected<fs::path, std::string> config_dir(const shell::App& app) {
  auto base = user_config_dir();
  if (!base) return std::unexpected("Failed to resolve app config dir: " + base.error());
  fs::path dir = *base / app.identifier();
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) return std::unexpected("Failed to create app config dir: " + error.message());
  return dir;
}

std::expected<fs::path, std::string> settings_path(const shell::App& app) {
  auto dir = config_dir(app);
  if (!dir) return std::unexpected(dir.error());
  return *dir / kFileName;
}

Map read_at(const fs::path& path) {
  // A pipe, a device or a folder in its place reads as empty at once.
  const auto bytes = shell::small_file::read(path, kFileLimit);
  if (!bytes) return {};
  json value = shell::json_text::parse(*bytes);
  if (!value.is_object()) return {};
  return std::move(*value.get_ptr<json::object_t*>());
}

Map read(const shell::App& app) {
  auto path = settings_path(app);
  if (!path) return {};
  return read_at(*path);
}

json get(const shell::App& app, std::string_view key) {
  Map map = read(app);
  auto it = map.find(std::string(key));
  if (it == map.end()) return nullptr;
  return it->second;
}

std::expected<std::string, std::string> serialise(const Map& map) {
  json value(map);
  if (!value_within_limit(value, 1)) {
    return std::unexpected("the value is nested more than " + std::to_string(kMaxDepth) + " levels deep");
  }
  try {
    // Two-space indentation, members in the map's byte-wise order, non-ASCII as UTF-8 and only
    // '"', '\' and U+0000 to U+001F escaped: nlohmann's dump without ensure_ascii.
    return value.dump(2, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

fs::path lock_path(const fs::path& path) {
  fs::path lock = path;
  lock += ".lock";
  return lock;
}

fs::path temporary_path(const fs::path& path, std::uint64_t count) {
  fs::path temporary = path;
  temporary.replace_extension("json." + std::to_string(::getpid()) + "-" + run_tag() + "-" + std::to_string(count) +
                              ".part");
  return temporary;
}

void remove_temporaries_at(const fs::path& path) {
  std::lock_guard guard(update_at_state::WRITING);
  std::error_code error;
  fs::directory_iterator entries(path.parent_path(), error);
  if (error) return;
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    // Only files: a folder of that name was not left by a write. A file that another running
    // instance is filling is held, and stays.
    if (is_temporary_name(name) && entry.is_regular_file(error)) held_file::remove_unless_held(entry.path());
  }
}

void remove_temporaries(const shell::App& app) {
  auto path = settings_path(app);
  if (path) remove_temporaries_at(*path);
}

std::expected<void, std::string> update_at(const fs::path& path, const Change& change) {
  // One deadline for every wait of the write: the main thread waits about a second at most.
  const auto deadline = held_file::Clock::now() + kLockWait;
  std::unique_lock guard(update_at_state::WRITING, deadline);
  if (!guard) return failure(kBusy);
  const auto lock = lock_for_writing(path, deadline);
  if (!lock) return std::unexpected(lock.error());
  // Read only now, under both locks: the change applies to the file as the last write left it.
  Map map = read_at(path);
  change(map);
  auto bytes = serialise(map);
  if (!bytes) return std::unexpected(bytes.error());
  // A file the reader would refuse must never be written: it would read back as empty.
  if (bytes->size() > kFileLimit) return std::unexpected(std::string(kTooLarge));

  fs::path temporary;
  int fd = -1;
  // Only another instance's sweep, which came between the creation and the lock, can take the
  // file: a later name is then tried.
  for (int attempt = 0; fd < 0; ++attempt) {
    temporary = temporary_path(path, update_at_state::COUNT.fetch_add(1));
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return failed_write(-1, temporary, errno);
    // Private before the first byte lands: the file holds the account token.
    (void)::fchmod(fd, 0600);
    const auto held = held_file::hold(fd, temporary, deadline);
    if (!held) {
      (void)failed_write(fd, temporary, held.error());
      return lock_failure(held.error());
    }
    if (*held == held_file::Hold::gone) {
      ::close(fd);
      fd = -1;
      if (attempt == 8) return failed_write(-1, temporary, ENOENT);
    }
  }

  std::string_view rest = *bytes;
  while (!rest.empty()) {
    const ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return failed_write(fd, temporary, errno);
    }
    if (written == 0) return failed_write(fd, temporary, EIO);
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::fsync(fd) != 0) return failed_write(fd, temporary, errno);
  // Renamed while still open, and so still held: a sweep must not find it free in between.
  if (::rename(temporary.c_str(), path.c_str()) != 0) return failed_write(fd, temporary, errno);
  ::close(fd);
  (void)::chmod(path.c_str(), 0600);
  return {};
}

std::expected<void, std::string> set_at(const fs::path& path, std::string_view key, const json& value) {
  return update_at(path, [&](Map& map) {
    if (value.is_null()) {
      map.erase(std::string(key));
    } else {
      map.insert_or_assign(std::string(key), value);
    }
  });
}

std::expected<void, std::string> set(const shell::App& app, std::string_view key, const json& value) {
  auto path = settings_path(app);
  if (!path) return std::unexpected(path.error());
  return set_at(*path, key, value);
}

bool window_may_read(std::string_view key) { return in_window_list(key, true); }

bool window_may_write(std::string_view key) { return in_window_list(key, false); }

std::expected<json, std::string> window_get(const shell::App& app, std::string_view key) {
  if (!window_may_read(key)) return std::unexpected(std::string(kWindowRefusal));
  return get(app, key);
}

std::expected<void, std::string> window_set(const shell::App& app, std::string_view key, const json& value) {
  if (!window_may_write(key)) return std::unexpected(std::string(kWindowRefusal));
  if (value.dump(-1, ' ', false, json::error_handler_t::replace).size() > kValueLimit) {
    return std::unexpected(std::string(kTooLarge));
  }
  return set(app, key, value);
}

std::expected<void, std::string> open_in_browser(std::string_view url) {
  const std::string address(tarn_text::trim(url));
  if (!address.starts_with("https://") && !address.starts_with("http://127.0.0.1:")) {
    return std::unexpected("Only a secure web address can be opened");
  }
  std::string program = "xdg-open";
  std::vector<char*> argv = {program.data(), const_cast<char*>(address.c_str()), nullptr};
  // The browser that the opener starts lives on after the program: in a session of its own it
  // is neither in the program's process group, which Ctrl+C in the program's terminal
  // interrupts as a whole, nor hung up with that terminal.
  const auto failed = [](int error) {
    return std::unexpected("Could not open the browser: " + tarn_text::system_error_text(error));
  };
  posix_spawnattr_t attributes;
  if (const int error = ::posix_spawnattr_init(&attributes); error != 0) return failed(error);
  int error = ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  if (error == 0) error = ::posix_spawnp(&pid, program.c_str(), nullptr, &attributes, argv.data(), environ);
  ::posix_spawnattr_destroy(&attributes);
  if (error != 0) return failed(error);
  // Nobody waits for the opener's answer, but its exit must still be collected so that it
  // does not linger as a zombie for the life of the program.
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Out of threads: a zombie is the lesser evil than failing an open that already happened.
  }
  return {};
}

}  // namespace tarn_signin::settings
