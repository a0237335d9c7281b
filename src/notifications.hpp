// Desktop notifications: the text rule, one delivery at a time, a bounded wait for the
// desktop's answer, and the handles of recently shown notifications.
//
// Delivery happens on a short-lived thread of its own because the desktop's notification
// service may never answer; the command gives up waiting after a limit while that thread
// carries on, and the busy flag keeps further notifications out until it has finished.
#pragma once

#include "shell/runtime.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;

namespace corvane::notifications {

using Outcome = std::expected<void, std::string>;

// Title at most 200 characters and not blank, body at most 2,000; no control characters
// except TAB and LF in the body.
Outcome validate(std::string_view title, std::string_view body);

// A shown notification: owns the private session-bus connection it was sent over, so the
// service keeps talking to a live peer for as long as the handle is kept.
class Handle {
 public:
  Handle() = default;
  explicit Handle(GDBusConnection* connection) : connection_(connection) {}
  Handle(Handle&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle();

  // The connection's unique name on the bus (empty for an empty handle).
  std::string bus_name() const;

 private:
  GDBusConnection* connection_ = nullptr;
};

// Builds and shows one notification: application name "Corvane", the summary as given and the
// body as given (as markup text when the service reads markup), nothing else. Blocks until the
// service answers; call it from the delivery thread.
std::expected<Handle, std::string> show(const std::string& summary, const std::string& body);

// Recently shown notifications, oldest first: at most 32, none older than 600 s at the time
// of the last change.
class Recent {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Clock = std::function<TimePoint()>;

  static constexpr std::size_t kMaxEntries = 32;
  static constexpr std::chrono::seconds kMaxAge{600};

  Recent() = default;

  // Stamps the handle with the clock's time and keeps it, dropping what is now too old or
  // too many.
  void keep(Handle handle);

  // Test seam: the monotonic time source behind `keep`.
  void set_clock(Clock clock);

  struct Entry {
    TimePoint shown;
    std::string bus_name;
  };
  std::vector<Entry> entries() const;

 private:
  mutable std::mutex lock_;
  Clock clock_ = [] { return std::chrono::steady_clock::now(); };
  std::deque<std::pair<TimePoint, Handle>> items_;
};

// Set while a notification is on its way; cleared by the delivery thread when it ends.
extern std::atomic<bool> BUSY;
// The process's recently shown notifications; lives until the process ends.
extern Recent& RECENT;

// A delivery job: gives nothing on success or a message text.
using Job = std::function<Outcome()>;

// Runs the job on a thread named "list-notification" and waits at most `limit` for its
// answer. Blocks the caller: run it on the blocking pool.
Outcome bounded(std::atomic<bool>& busy, std::chrono::nanoseconds limit, Job job);

// The lead-in of the failure of a delivery job that ended abnormally on the blocking pool.
inline const std::string kDeliveryStopped = "Notification delivery stopped: ";

// The `list_notify` command.
shell::rt::Task<Outcome> list_notify(std::string title, std::string body);

}  // namespace corvane::notifications
