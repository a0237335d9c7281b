#include "tarn_signin/held_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "tarn_signin/signin.hpp"

namespace tarn_signin::held_file {
namespace {

// Far longer than any write of the program takes to fill and flush its file.
constexpr auto kWait = std::chrono::seconds(10);

bool names(const std::filesystem::path& path, const struct stat& open) {
  struct stat named {};
  return ::lstat(path.c_str(), &named) == 0 && named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

}  // namespace

std::expected<Hold, int> hold(int fd, const std::filesystem::path& path, Clock::time_point deadline) {
  auto pause = std::chrono::milliseconds(1);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // A file system without locks: nobody can hold the file, so the sweep cannot tell either.
    if (errno != EWOULDBLOCK) break;
    const auto now = Clock::now();
    if (now >= deadline) return std::unexpected(EWOULDBLOCK);
    // No wait with a time limit exists for flock; short naps keep the lock's release noticed soon.
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(10));
  }
  struct stat open {};
  if (::fstat(fd, &open) != 0) return std::unexpected(errno);
  return open.st_nlink > 0 && names(path, open) ? Hold::held : Hold::gone;
}

std::expected<Hold, int> hold(int fd, const std::filesystem::path& path) {
  return hold(fd, path, Clock::now() + kWait);
}

void remove_held(int fd, const std::filesystem::path& path) {
  struct stat open {};
  if (::fstat(fd, &open) == 0 && names(path, open)) ::unlink(path.c_str());
}

void remove_unless_held(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  // Nothing there now; a file that a writer creates next is not left over.
  if (!fd && errno == ENOENT) return;
  struct stat open {};
  if (fd && ::fstat(fd.get(), &open) == 0 && S_ISREG(open.st_mode)) {
    int locked = 0;
    while ((locked = ::flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked != 0 && errno == EWOULDBLOCK) return;
    // Holding it now, no writer can take the file over before it is gone; but the name may have
    // been renamed to the finished file meanwhile.
    if (!names(path, open)) return;
  }
  // A link, a pipe or a file this process may not open: no writer of the program holds those.
  ::unlink(path.c_str());
}

}  // namespace tarn_signin::held_file
