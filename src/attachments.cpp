/*
 * Carries out the two attachment commands. Upload checks the task id and takes the current
 * sign-in, then shows the open dialog and reads the file on a blocking thread, checks that the
 * sign-in is unchanged, sends the bytes, checks again and answers with the reply envelope's JSON
 * text. Download checks the id, fetches the contents, checks the sign-in, then on a blocking
 * thread asks where to save, checks the sign-in once more, writes the file and answers with the
 * chosen path as JSON text. A cancelled dialog answers with the text null.
 */
#include "attachments.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "api.hpp"
#include "export.hpp"
#include "files.hpp"
#include "session.hpp"
#include "shell/app.hpp"
#include "tarn_platform/file_dialog.hpp"
#include "tarn_text/text.hpp"

namespace corvane::attachments {
namespace {

namespace rt = shell::rt;
namespace dialogs = tarn_platform::file_dialog;
using tarn_text::lossy_utf8;
using tarn_text::system_error_text;

// The name has already passed through suggested_file_name; the bytes are the whole file.
struct Picked {
  std::string name;
  std::string bytes;
};

// Owns one descriptor and closes it once on destruction; a negative value, from a failed open, is
// never closed, and copying is forbidden so no second close can happen.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The chosen file's bytes. Read with a cap one byte above the limit, so a file that grows
// while it is read is caught without reading it all.
std::expected<std::string, std::string> read_chosen(const std::filesystem::path& path) {
  // Non-blocking, so that opening a named pipe nobody writes to cannot hang the job; the
  // metadata check below refuses it anyway.
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.get() < 0) return std::unexpected("Could not read the chosen file: " + system_error_text(errno));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(system_error_text(errno));
  // Pipes, devices and directories are refused with the same message as a file over the limit.
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > api::kAttachmentLimit) {
    return std::unexpected(std::string(kChooseSmallerFile));
  }
  // Example: metadata says 10 bytes, so the buffer holds 11. If the file is still 10 bytes, the
  // next read returns 0 and 10 bytes are kept. If it grew, the 11th byte fills the buffer, which
  // then doubles to 22 and reading goes on, never past the cap; a file at the cap ends with more
  // than the limit and is refused.
  constexpr std::size_t cap = api::kAttachmentLimit + 1;
  // Sized for what the metadata promised plus the one byte that shows growth; grown only if
  // the file really grows.
  std::string bytes(static_cast<std::size_t>(info.st_size) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) {
      if (bytes.size() == cap) break;
      bytes.resize(std::min(cap, bytes.size() * 2));
    }
    const ssize_t n = ::read(file.get(), bytes.data() + got, bytes.size() - got);
    // A read cut short by a signal is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(system_error_text(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > api::kAttachmentLimit) return std::unexpected(std::string(kChooseSmallerFile));
  bytes.resize(got);
  return bytes;
}

// The open dialog and the reading: nothing when the user cancelled.
std::expected<std::optional<Picked>, std::string> pick(shell::App& app) {
  const auto answer = dialogs::file_dialog(app).blocking_pick_file();
  // The folder is remembered with whatever answer came back, before the cancel is checked.
  dialogs::remember_folder(answer);
  if (!answer) return std::nullopt;
  auto path = answer->into_path();
  if (!path) return std::unexpected(std::move(path.error()));
  auto bytes = read_chosen(*path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The file name comes from the path's last component, converted to UTF-8 with invalid bytes
  // replaced.
  return Picked{suggested_file_name(lossy_utf8(path->filename().native())), std::move(*bytes)};
}

std::string json_text(const std::string& value) {
  // A compact JSON string; invalid UTF-8 is replaced rather than raising an error.
  return nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

rt::Task<std::expected<std::string, std::string>> list_attachment_upload(shell::App& app, nlohmann::json todo_id) {
  // The id is checked before any dialog, so a bad id fails without prompting the user.
  auto id = api::id(todo_id);
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto started = session(app);
  if (!started) co_return std::unexpected(std::move(started.error()));

  // The job holds a pointer to the app, so the app must outlive the dialog and the read.
  auto job = rt::try_blocking([app = &app] { return pick(*app); });
  auto outcome = co_await std::move(job);
  // The outer failure comes from running the blocking job; the inner one is pick's own failure;
  // after both, an empty value means the user cancelled.
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  auto& picked = *outcome;
  if (!picked) co_return std::unexpected(std::move(picked.error()));
  if (!*picked) co_return "null";
  // The user may have taken any time over the dialog; the file must not go to another account.
  if (auto same = unchanged(app, *started); !same) co_return std::unexpected(std::move(same.error()));

  auto reply = co_await api::upload(*started, std::move(*id), std::move((*picked)->name), std::move((*picked)->bytes));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // By this point the upload has been sent, so a changed sign-in only keeps its reply from being
  // returned.
  if (auto same = unchanged(app, *started); !same) co_return std::unexpected(std::move(same.error()));
  co_return reply->to_json_text();
}

rt::Task<std::expected<std::string, std::string>> list_attachment_download(shell::App& app,
                                                                           nlohmann::json attachment_id,
                                                                           std::optional<std::string> name,
                                                                           std::optional<std::string> suggested_name) {
  auto id = api::id(attachment_id);
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto started = session(app);
  if (!started) co_return std::unexpected(std::move(started.error()));
  auto fetched = co_await api::download(*started, std::move(*id));
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  if (auto same = unchanged(app, *started); !same) co_return std::unexpected(std::move(same.error()));

  // The name is chosen from name, then suggested_name, then "attachment".
  const std::string proposed = suggested_file_name(name ? *name : suggested_name ? *suggested_name : "attachment");
  // Shared, so capturing the bytes in the job does not copy up to 25 MB.
  auto data = std::make_shared<const std::string>(std::move(*fetched));
  auto job =
      rt::try_blocking([app = &app, session = *started, proposed, data]() -> std::expected<std::string, std::string> {
        auto builder = dialogs::file_dialog(*app);
        builder.set_file_name(proposed);
        const auto answer = builder.blocking_save_file();
        dialogs::remember_folder(answer);
        if (!answer) return "null";
        // Checked again after the save dialog and before writing, since the user may have taken
        // any time over it.
        if (auto same = unchanged(*app, session); !same) return std::unexpected(std::move(same.error()));
        auto path = answer->into_path();
        if (!path) return std::unexpected(std::move(path.error()));
        // The write error is prefixed so the user knows that the save step failed.
        if (auto written = files::replace(*path, *data); !written) {
          return std::unexpected("Could not save the attachment: " + written.error());
        }
        return json_text(lossy_utf8(path->native()));
      });
  auto outcome = co_await std::move(job);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return std::move(*outcome);
}

}  // namespace corvane::attachments
