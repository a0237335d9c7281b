// Writing a file that the user chose in a save dialog.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::files {

// Puts `bytes` at `target`, creating the file or replacing the one there. The bytes go to a new
// file beside the target, which is flushed and then renamed over it, so a write that fails
// halfway (a full disk, a size limit) leaves the old file whole and nothing else behind. A new
// file gets the system's default permissions; a replaced one keeps its permission bits, and its
// owner where the process may set it. A symbolic link is followed, and the file it names is
// replaced. Fails with the system's text.
std::expected<void, std::string> replace(const std::filesystem::path& target, std::string_view bytes);

}  // namespace corvane::files
