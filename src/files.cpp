#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "tarn_signin/signin.hpp"
#include "tarn_text/text.hpp"

namespace corvane::files {
namespace {

namespace fs = std::filesystem;
using tarn_signin::Fd;
using tarn_text::system_error_text;

// Non-blocking, so that a pipe put in the file's place cannot hold the job; the caller checks
// what was opened.
constexpr int kOpenForWriting = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return std::unexpected(system_error_text(errno));
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

// The plain write: the open file emptied and filled, with no copy and no flush.
std::expected<void, std::string> write_in_place(Fd fd, std::string_view bytes) {
  if (::ftruncate(fd.get(), 0) != 0) return std::unexpected(system_error_text(errno));
  if (auto wrote = write_all(fd.get(), bytes); !wrote) return wrote;
  if (::close(fd.release()) != 0) return std::unexpected(system_error_text(errno));
  return {};
}

struct Beside {
  Fd fd;
  fs::path path;

  void discard() {
    fd.reset();
    ::unlink(path.c_str());
  }
};

// A new, empty file in the folder of `target`, opened for writing, or the system's error
// number. Mode 0666 lets the process's umask decide, exactly as for a file created in place.
std::expected<Beside, int> create_beside(const fs::path& target) {
  std::random_device entropy;
  std::uniform_int_distribution<unsigned> digit(0, 35);
  for (int attempt = 0;; ++attempt) {
    // A short hidden name of its own: the target's name plus a suffix could pass the name limit.
    std::string name = ".corvane-save-";
    for (int i = 0; i < 10; ++i) name += "0123456789abcdefghijklmnopqrstuvwxyz"[digit(entropy)];
    fs::path part = target.parent_path() / name;
    Fd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd) return Beside{std::move(fd), std::move(part)};
    if (errno != EEXIST || attempt == 16) return std::unexpected(errno);
  }
}

// Writes the new file beside the target and renames it over the target; a failure removes it.
std::expected<void, std::string> fill_and_rename(Beside beside, const fs::path& target, std::string_view bytes) {
  auto fail = [&](int error) -> std::expected<void, std::string> {
    beside.discard();
    return std::unexpected(system_error_text(error));
  };
  if (auto wrote = write_all(beside.fd.get(), bytes); !wrote) {
    beside.discard();
    return wrote;
  }
  // Without the flush a crash soon after the rename could leave an empty file where the old
  // one was.
  if (::fsync(beside.fd.get()) != 0) return fail(errno);
  if (::close(beside.fd.release()) != 0) return fail(errno);
  if (::rename(beside.path.c_str(), target.c_str()) != 0) return fail(errno);
  return {};
}

std::expected<void, std::string> create(const fs::path& target, std::string_view bytes) {
  auto beside = create_beside(target);
  if (!beside) return std::unexpected(system_error_text(beside.error()));
  return fill_and_rename(std::move(*beside), target, bytes);
}

// A name that exists: `held` is the target opened for writing, which proves that this user may
// change it, and `existing` its metadata.
std::expected<void, std::string> replace_existing(Fd held, const struct stat& existing, const fs::path& target,
                                                  std::string_view bytes) {
  // A new file would part the other names from the text they share.
  if (existing.st_nlink > 1) return write_in_place(std::move(held), bytes);
  auto beside = create_beside(target);
  if (!beside) {
    // A folder that does not let this user add a file may still hold a file the user may write.
    if (beside.error() == EACCES || beside.error() == EPERM) return write_in_place(std::move(held), bytes);
    return std::unexpected(system_error_text(beside.error()));
  }
  const int fd = beside->fd.get();
  auto give_up = [&]() -> std::expected<void, std::string> {
    beside->discard();
    return write_in_place(std::move(held), bytes);
  };
  struct stat made {};
  if (::fstat(fd, &made) != 0) return give_up();
  // The owner first: changing it may clear set-id bits, which the mode then restores. Only a
  // privileged process may give a file away, and only a member may give it a group; where the
  // new file cannot have both, the file itself is written so that it keeps them.
  if ((made.st_uid != existing.st_uid || made.st_gid != existing.st_gid) &&
      ::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
    return give_up();
  }
  if (::fchmod(fd, existing.st_mode & 07777) != 0) return give_up();
  return fill_and_rename(std::move(*beside), target, bytes);
}

}  // namespace

std::expected<void, std::string> replace(const fs::path& chosen, std::string_view bytes) {
  fs::path target = chosen;
  struct stat existing {};
  if (::lstat(chosen.c_str(), &existing) == 0 && S_ISLNK(existing.st_mode)) {
    std::error_code error;
    auto resolved = fs::canonical(chosen, error);
    if (error) {
      // A link to a file not there yet: it is created through the link, as a plain write would.
      Fd fd(::open(chosen.c_str(), kOpenForWriting | O_CREAT, 0666));
      if (!fd) return std::unexpected(system_error_text(errno));
      if (::fstat(fd.get(), &existing) != 0 || !S_ISREG(existing.st_mode)) {
        return std::unexpected("not a regular file");
      }
      return write_in_place(std::move(fd), bytes);
    }
    target = std::move(resolved);
  }
  if (::stat(target.c_str(), &existing) != 0) return create(target, bytes);
  if (S_ISDIR(existing.st_mode)) return std::unexpected(system_error_text(EISDIR));
  // Renaming over a device or a pipe would replace it with a plain file.
  if (!S_ISREG(existing.st_mode)) return std::unexpected("not a regular file");

  // Refused here exactly when a plain write would be refused (a read-only file, one of another
  // user's), and never changed by the opening.
  Fd held(::open(target.c_str(), kOpenForWriting));
  if (!held) return std::unexpected(system_error_text(errno));
  if (::fstat(held.get(), &existing) != 0) return std::unexpected(system_error_text(errno));
  if (!S_ISREG(existing.st_mode)) return std::unexpected("not a regular file");
  return replace_existing(std::move(held), existing, target, bytes);
}

}  // namespace corvane::files
