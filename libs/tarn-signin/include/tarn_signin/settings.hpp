// The settings store: every persistent preference and the account token, in one JSON file
// (`settings.json` in the application's configuration folder), plus the browser opener.
//
// Nothing is cached: every read parses the whole file, every write re-reads it, changes one
// thing and replaces the file by an atomic rename. A missing or damaged file reads as an empty
// set of settings, never as an error.
//
// Two instances of the program may run at once and share the file, so a write holds two locks
// for its whole read-modify-write: one within the process and one that other processes honour
// (flock on `settings.json.lock` beside the file, which exists only while a write holds it).
// A write waits for them about a second at most, so that an instance that is stopped or hung in
// the middle of its write freezes no other's window; past that it fails and says so, and changes
// nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace shell {
class App;
}

namespace tarn_signin::settings {

// Keys in byte-wise order (std::string's ordering compares as unsigned bytes), at every
// level, which is the order the file and `get_setting` replies use.
using Map = nlohmann::json::object_t;

// A change applied inside the locked read-modify-write.
using Change = std::function<void(Map&)>;

// Process-wide state of the writer: the lock every write holds for its whole cycle, and the
// counter that makes each temporary file name unique within the process.
namespace update_at_state {
inline std::timed_mutex WRITING;
inline std::atomic<std::uint64_t> COUNT{0};
}  // namespace update_at_state

inline constexpr std::string_view kFileName = "settings.json";
inline constexpr std::string_view kWindowRefusal = "That setting is not available to the window.";
inline constexpr std::string_view kTooLarge = "That setting is too large to keep.";
inline constexpr std::string_view kBusy = "The settings are in use in another window, so this change was not saved.";
inline constexpr std::string_view kLockNotFile =
    "The settings folder's settings.json.lock is not a file, so this change was not saved.";
// How long a write waits at most for the other writers, in this process and in others.
inline constexpr std::chrono::milliseconds kLockWait{1000};
// Far above any real settings file: a larger file is not read (it reads as empty), and no write
// makes one.
inline constexpr std::uint64_t kFileLimit = 16ull * 1024 * 1024;
// The largest value the window may store, as compact JSON text.
inline constexpr std::size_t kValueLimit = 1024 * 1024;

// The application's configuration folder, following the XDG base-directory rules, created
// with its parents. Exposed for the offline cache, whose file lies beside the settings.
std::expected<std::filesystem::path, std::string> config_dir(const shell::App& app);

std::expected<std::filesystem::path, std::string> settings_path(const shell::App& app);

Map read_at(const std::filesystem::path& path);
Map read(const shell::App& app);
nlohmann::json get(const shell::App& app, std::string_view key);

std::expected<void, std::string> update_at(const std::filesystem::path& path, const Change& change);
std::expected<void, std::string> set_at(const std::filesystem::path& path, std::string_view key,
                                        const nlohmann::json& value);
std::expected<void, std::string> set(const shell::App& app, std::string_view key, const nlohmann::json& value);

// The lock file of the settings file at `path`: the same name with ".lock" added.
std::filesystem::path lock_path(const std::filesystem::path& path);

// The file's written form: two-space pretty JSON, no final line feed, "{}" when empty.
std::expected<std::string, std::string> serialise(const Map& map);

// The temporary file of the write that takes counter value `count`: the process number, a
// random tag of this run and the counter, so no two writes, in this run or another, share it.
std::filesystem::path temporary_path(const std::filesystem::path& path, std::uint64_t count);

// Removes the temporary files that writes interrupted by the end of a process left beside the
// settings file (they may hold the account token). Run at start-up and when the account is
// forgotten. A temporary file that a running write holds, in this process or another
// instance, stays.
void remove_temporaries_at(const std::filesystem::path& path);
void remove_temporaries(const shell::App& app);

bool window_may_read(std::string_view key);
bool window_may_write(std::string_view key);
std::expected<nlohmann::json, std::string> window_get(const shell::App& app, std::string_view key);
std::expected<void, std::string> window_set(const shell::App& app, std::string_view key, const nlohmann::json& value);

// Starts the desktop's browser (`xdg-open`, looked up through PATH) for a secure address and
// returns as soon as it has started.
std::expected<void, std::string> open_in_browser(std::string_view url);

}  // namespace tarn_signin::settings
