// Reading a small file that this program did not write and cannot trust: a configuration
// file of its own or of the desktop. The path may name anything: a folder, a pipe that nobody
// writes, a device that never ends, a file of gigabytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace shell::small_file {

// The whole file when it is a regular file of at most `limit` bytes, else nothing. Opened
// without blocking and read only once it is known to be a regular file, so a pipe or device in
// its place answers at once instead of holding the caller (the GTK main thread, at times) or
// filling the memory; a file that grows past the limit while it is read counts as too large.
std::optional<std::string> read(const std::filesystem::path& path, std::uint64_t limit);

}  // namespace shell::small_file
