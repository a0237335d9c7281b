// Writing a file that the user chose in a save dialog.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::files {

// Puts `bytes` at `target`, creating the file or replacing the one there, and refuses exactly
// what a plain write would refuse (a file this user may not write, a folder, a device). Where
// it can, the bytes go to a new file beside the target, which is flushed and then renamed over
// it, so a write that fails halfway (a full disk, a size limit) leaves the old file whole and
// nothing else behind; a replaced file keeps its permission bits, owner and group. Where the
// replacement would change what the user had, the file is written in place instead, created or
// truncated: when the folder does not let this user add a file, when the file has other links,
// or when its owner or group could not be given to a new file. A symbolic link is followed: the
// file it names is written, or created when there is none yet. Fails with the system's text.
std::expected<void, std::string> replace(const std::filesystem::path& target, std::string_view bytes);

}  // namespace corvane::files
