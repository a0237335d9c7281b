// Temporary files that a writer holds while it fills them. Two instances of the program may run
// at once, and each sweeps away the temporary files that writers of ended processes left (at
// start-up, at sign-out); a temporary file that a running writer still needs must survive that.
// So a writer holds an exclusive lock (flock) on its temporary file from the moment it has it
// until the file is renamed into place or removed, and the sweep removes only files nobody
// holds. The system drops the locks of a process that ends, however it ends.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>

namespace tarn_signin::held_file {

enum class Hold {
  held,  // the lock is taken and the name still names the open file
  gone,  // the name was removed or now names another file: open it again
};

using Clock = std::chrono::steady_clock;

// Takes the lock on `fd`, opened at `path`, waiting until `deadline` at most for another holder to
// let go, and checks that the name still names the open file. Fails with the system's error
// number (EWOULDBLOCK when the holder did not let go in time).
std::expected<Hold, int> hold(int fd, const std::filesystem::path& path, Clock::time_point deadline);

// The same, waiting a few seconds at most.
std::expected<Hold, int> hold(int fd, const std::filesystem::path& path);

// Removes `path` if it still names the file open as `fd`, whose lock the caller holds, so that no
// one who waits for that lock takes it on a file gone from the folder. Failures are ignored.
void remove_held(int fd, const std::filesystem::path& path);

// Removes `path` unless it is a regular file that a writer holds. Failures are ignored.
void remove_unless_held(const std::filesystem::path& path);

}  // namespace tarn_signin::held_file
