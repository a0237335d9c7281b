#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <random>

#include "tarn_text/text.hpp"

namespace corvane::files {
namespace {

namespace fs = std::filesystem;
using tarn_text::system_error_text;

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return std::unexpected(system_error_text(errno));
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

// A new, empty file in the folder of `target`, opened for writing. Mode 0666 lets the process's umask
// decide, exactly as for a file created in place.
std::expected<std::pair<int, fs::path>, std::string> create_beside(const fs::path& target) {
  std::random_device entropy;
  std::uniform_int_distribution<unsigned> digit(0, 35);
  for (int attempt = 0;; ++attempt) {
    // A short hidden name of its own: the target's name plus a suffix could pass the name limit.
    std::string name = ".corvane-save-";
    for (int i = 0; i < 10; ++i) name += "0123456789abcdefghijklmnopqrstuvwxyz"[digit(entropy)];
    const fs::path part = target.parent_path() / name;
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return std::pair{fd, std::move(part)};
    if (errno != EEXIST || attempt == 16) return std::unexpected(system_error_text(errno));
  }
}

}  // namespace

std::expected<void, std::string> replace(const fs::path& chosen, std::string_view bytes) {
  fs::path target = chosen;
  std::optional<struct stat> replaced;
  struct stat existing {};
  if (::lstat(chosen.c_str(), &existing) == 0 && S_ISLNK(existing.st_mode)) {
    std::error_code error;
    if (auto resolved = fs::canonical(chosen, error); !error) target = std::move(resolved);
  }
  if (::stat(target.c_str(), &existing) == 0) {
    if (S_ISDIR(existing.st_mode)) return std::unexpected(system_error_text(EISDIR));
    // Renaming over a device or a pipe would replace it with a plain file.
    if (!S_ISREG(existing.st_mode)) return std::unexpected("not a regular file");
    replaced = existing;
  }

  auto created = create_beside(target);
  if (!created) return std::unexpected(std::move(created.error()));
  const auto& [fd, part] = *created;
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    ::unlink(part.c_str());
    return std::unexpected(std::move(text));
  };

  if (replaced) {
    // The owner first: changing it may clear set-id bits, which the mode then restores. Only a
    // privileged process may give a file away, so a refusal leaves the writer as its owner.
    if (::fchown(fd, replaced->st_uid, replaced->st_gid) != 0 && errno != EPERM) {
      const int failure = errno;
      ::close(fd);
      return fail(system_error_text(failure));
    }
    if (::fchmod(fd, replaced->st_mode & 07777) != 0) {
      const int failure = errno;
      ::close(fd);
      return fail(system_error_text(failure));
    }
  }
  if (auto wrote = write_all(fd, bytes); !wrote) {
    ::close(fd);
    return fail(std::move(wrote.error()));
  }
  // Without the flush a crash soon after the rename could leave an empty file where the old
  // one was.
  if (::fsync(fd) != 0) {
    const int failure = errno;
    ::close(fd);
    return fail(system_error_text(failure));
  }
  if (::close(fd) != 0) return fail(system_error_text(errno));
  if (::rename(part.c_str(), target.c_str()) != 0) return fail(system_error_text(errno));
  return {};
}

}  // namespace corvane::files
