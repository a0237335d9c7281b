// The offline list cache: one file beside the settings holding the page's copy of the
// signed-in account's task data, tied to that account by a tag. The entry text is opaque here:
// it is measured, stored and handed back, never looked into.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace shell {
class App;
}

namespace corvane {

// `list-cache.json` beside the settings file, or the settings store's message.
std::expected<std::filesystem::path, std::string> cache_file(const shell::App& app);

// The account tag of the current session (64 lower-case hexadecimal digits), or nothing when no
// session can be built.
std::optional<std::string> cache_tag(const shell::App& app);

namespace cache {

inline constexpr std::string_view kFileName = "list-cache.json";
inline constexpr std::uint64_t kEntryLimit = 64ull * 1024 * 1024;
// Six bytes of JSON per entry byte at most, plus room for the tag: a file above this was not
// written by this program and is never read.
inline constexpr std::uint64_t kFileLimit = 6 * kEntryLimit + 1024;

inline constexpr const char* kTooLarge = "List's saved task data is too large to keep";
inline constexpr const char* kTagChanged = "The sign-in changed while this was read";

// Serialises every read, write and clear of the cache file within the process.
inline std::mutex IO;

// The whole content of the cache file.
struct Stored {
  std::string token_tag;
  std::string entry;

  // {"tokenTag":…,"entry":…}, compact, only what JSON requires escaped.
  std::string to_json_text() const;
  // An object with both members as strings (other members ignored, any member twice refused),
  // or an array of exactly the two strings.
  static std::optional<Stored> parse(std::string_view text);
};

// Lower-case hexadecimal SHA-256 of the cache prefix followed by `text`.
std::string token_tag(std::string_view text);

// `list-cache.json.part` beside the cache file. Every instance of the program uses this one
// name; a writer holds the file (see tarn_signin/held_file.hpp) from taking it to renaming it,
// so another instance waits for it, and no removal of a left-over temporary file takes it.
std::filesystem::path temporary_path(const std::filesystem::path& file);

// The stored entry when the file is readable and was written for `expected`; every other file
// (stale, foreign, damaged) is removed, except one above kFileLimit, which is left unread.
std::optional<std::string> read_at(const std::filesystem::path& file, const std::optional<std::string>& expected);

// Replaces the file atomically (temporary file, flush, rename) under the IO lock; on failure the
// temporary file is removed and the previous file is left as it was.
std::expected<void, std::string> write_at(const std::filesystem::path& file, std::string_view tag,
                                          std::string_view entry);
// The write's steps without the lock and the clean-up.
std::expected<void, std::string> write_inner(const std::filesystem::path& file, std::string_view tag,
                                             std::string_view entry);

// Removes a temporary file left by a write that did not finish, under the IO lock.
void clear_temporary(const std::filesystem::path& file);

// Removes the file (and a left-over temporary file); a missing file is no failure.
std::expected<void, std::string> clear_at(const std::filesystem::path& file);

// The command bodies, answered on the GTK main thread.
nlohmann::json list_cache_tag(const shell::App& app);
std::expected<nlohmann::json, std::string> list_cache_read(const shell::App& app);
std::expected<void, std::string> list_cache_write(const shell::App& app, std::string_view text,
                                                  const std::optional<std::string>& tag);
std::expected<void, std::string> list_cache_clear(const shell::App& app);

}  // namespace cache
}  // namespace corvane
