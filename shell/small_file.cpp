/*
 * Opens the path without blocking and checks on the open descriptor that it is a regular file no
 * larger than the limit. It then reads while counting, so a file that grew in the meantime still
 * fails.
 */
#include "small_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace shell::small_file {

std::optional<std::string> read(const std::filesystem::path& path, std::uint64_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > limit) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(info.st_size));
  char chunk[65536];
  bool ok = true;
  while (out.size() <= limit) {
    // Asking for at most one byte beyond the limit detects growth: with a limit of 10, up to 11
    // bytes are read, and 11 means failure.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, limit + 1 - out.size()));
    const ssize_t got = ::read(fd, chunk, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    if (got <= 0) break;
    out.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (!ok || out.size() > limit) return std::nullopt;
  return out;
}

}  // namespace shell::small_file
