#include "notifications.hpp"

#include <gio/gio.h>
#include <pthread.h>

#include <cxxabi.h>
#include <condition_variable>
#include <memory>
#include <optional>

#include "tarn_text/text.hpp"

namespace corvane::notifications {

namespace {

constexpr const char* kInvalidText = "The notification text is invalid or too long";
constexpr const char* kBusy = "A previous notification is still waiting for the operating system";
constexpr const char* kNoAnswer = "The operating system did not acknowledge the notification: ";
constexpr std::size_t kTitleMax = 200;
constexpr std::size_t kBodyMax = 2000;
constexpr std::chrono::seconds kDeliveryWait{8};

// Linux keeps at most 15 bytes of a thread's name, so the name shows up as "list-notificati".
constexpr const char* kThreadName = "list-notification";

using tarn_text::is_control;
using tarn_text::is_white_space;

// The text's scalar values, or nothing when it is not well-formed UTF-8 (which includes
// an embedded NUL byte, itself a refused control character).
std::optional<std::u32string> scalars(std::string_view text) {
  if (!g_utf8_validate_len(text.data(), text.size(), nullptr)) return std::nullopt;
  std::u32string out;
  for (const char* p = text.data(); p < text.data() + text.size(); p = g_utf8_next_char(p)) {
    out.push_back(g_utf8_get_char(p));
  }
  return out;
}

std::string take_message(GError* error) {
  std::string message = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return message;
}

// The one-slot hand-off between the delivery thread and the waiting side. The thread's end
// closes the sending half, so a thread that dies without answering is told apart from one
// that is merely slow.
struct Channel {
  std::mutex lock;
  std::condition_variable changed;
  std::optional<Outcome> answer;
  bool closed = false;

  void send(Outcome value) {
    {
      std::lock_guard guard(lock);
      if (!answer) answer.emplace(std::move(value));
    }
    changed.notify_all();
  }

  void close() {
    {
      std::lock_guard guard(lock);
      closed = true;
    }
    changed.notify_all();
  }

  Outcome receive(std::chrono::nanoseconds limit) {
    std::unique_lock guard(lock);
    changed.wait_for(guard, limit, [this] { return answer.has_value() || closed; });
    if (answer) return std::move(*answer);
    if (closed) return std::unexpected(std::string(kNoAnswer) + "channel is empty and sending half is closed");
    return std::unexpected(std::string(kNoAnswer) + "timed out waiting on channel");
  }
};

// Everything the delivery thread owns. However it ends — answered, died, or never started —
// destroying it closes the channel and clears the busy flag.
struct Delivery {
  std::atomic<bool>* busy;
  Job job;
  std::shared_ptr<Channel> channel;

  ~Delivery() {
    job = nullptr;
    channel->close();
    busy->store(false);
  }
};

void* run_delivery(void* arg) {
  std::unique_ptr<Delivery> work(static_cast<Delivery*>(arg));
  const std::string name(kThreadName, 0, 15);
  pthread_setname_np(pthread_self(), name.c_str());
  std::optional<Outcome> answer;
  try {
    answer.emplace(work->job());
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // A job that fails abnormally leaves the channel empty; the waiting side reports that.
  }
  if (answer) work->channel->send(std::move(*answer));
  return nullptr;
}

// The body as a service that reads markup shows it as written: "&", "<" and ">" as entities.
std::string markup_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kObject = "/org/freedesktop/Notifications";

// Whether the service reads the body as markup (it lists "body-markup" among its
// capabilities). A service that does not answer the question is taken to read plain text; only
// a question that ran out of time fails, as the notification itself would wait as long again.
std::expected<bool, std::string> reads_markup(GDBusConnection* connection) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection, kService, kObject, kService, "GetCapabilities", nullptr,
                                                G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) {
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) return std::unexpected(take_message(error));
    g_clear_error(&error);
    return false;
  }
  GVariant* list = g_variant_get_child_value(reply, 0);
  bool markup = false;
  for (gsize i = 0; i < g_variant_n_children(list) && !markup; ++i) {
    GVariant* item = g_variant_get_child_value(list, i);
    markup = std::string_view(g_variant_get_string(item, nullptr)) == "body-markup";
    g_variant_unref(item);
  }
  g_variant_unref(list);
  g_variant_unref(reply);
  return markup;
}

Outcome deliver(const std::string& title, const std::string& body) {
  auto shown = show(title, body);
  if (!shown) return std::unexpected("Could not send the notification: " + shown.error());
  RECENT.keep(std::move(*shown));
  return {};
}

}  // namespace

std::atomic<bool> BUSY{false};
// Never destroyed: a delivery thread may still be running while the process exits.
Recent& RECENT = *new Recent();

Outcome validate(std::string_view title, std::string_view body) {
  const auto invalid = std::unexpected(std::string(kInvalidText));
  auto t = scalars(title);
  auto b = scalars(body);
  if (!t || !b) return invalid;
  if (t->size() > kTitleMax || b->size() > kBodyMax) return invalid;
  for (char32_t c : *t) {
    if (is_control(c)) return invalid;
  }
  for (char32_t c : *b) {
    if (is_control(c) && c != U'\t' && c != U'\n') return invalid;
  }
  bool blank = true;
  for (char32_t c : *t) {
    if (!is_white_space(c)) {
      blank = false;
      break;
    }
  }
  if (blank) return invalid;
  return {};
}

Handle& Handle::operator=(Handle&& other) noexcept {
  if (this != &other) {
    if (connection_ != nullptr) g_object_unref(connection_);
    connection_ = std::exchange(other.connection_, nullptr);
  }
  return *this;
}

Handle::~Handle() {
  // The last reference: GDBus closes the private connection as it finalizes it.
  if (connection_ != nullptr) g_object_unref(connection_);
}

std::string Handle::bus_name() const {
  if (connection_ == nullptr) return {};
  const char* name = g_dbus_connection_get_unique_name(connection_);
  return name != nullptr ? name : "";
}

std::expected<Handle, std::string> show(const std::string& summary, const std::string& body) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) return std::unexpected(take_message(error));
  // A connection of its own rather than the shared session bus: the handle keeps it, and
  // dropping the handle must not disturb any other user of the bus.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (connection == nullptr) return std::unexpected(take_message(error));
  Handle handle(connection);

  // Asked on every delivery, over the delivery's own connection: the service may have been
  // replaced since the last one.
  auto markup = reads_markup(connection);
  if (!markup) return std::unexpected(markup.error());
  const std::string sent = *markup ? markup_text(body) : body;

  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  GVariant* parameters = g_variant_new("(susssasa{sv}i)", "Corvane", guint32{0}, "", summary.c_str(), sent.c_str(),
                                       &actions, &hints, gint32{-1});
  // The default call time-out (25 s) bounds a service that never answers; only this thread
  // waits for it.
  GVariant* reply = g_dbus_connection_call_sync(connection, kService, kObject, kService, "Notify", parameters,
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) return std::unexpected(take_message(error));
  g_variant_unref(reply);
  return handle;
}

void Recent::keep(Handle handle) {
  std::vector<Handle> released;
  {
    std::lock_guard guard(lock_);
    const TimePoint now = clock_();
    while (!items_.empty() && now - items_.front().first > kMaxAge) {
      released.push_back(std::move(items_.front().second));
      items_.pop_front();
    }
    items_.emplace_back(now, std::move(handle));
    while (items_.size() > kMaxEntries) {
      released.push_back(std::move(items_.front().second));
      items_.pop_front();
    }
  }
  // `released` closes its connections here, outside the lock.
}

void Recent::set_clock(Clock clock) {
  std::lock_guard guard(lock_);
  clock_ = std::move(clock);
}

std::vector<Recent::Entry> Recent::entries() const {
  std::lock_guard guard(lock_);
  std::vector<Entry> out;
  out.reserve(items_.size());
  for (const auto& [shown, handle] : items_) out.push_back({shown, handle.bus_name()});
  return out;
}

Outcome bounded(std::atomic<bool>& busy, std::chrono::nanoseconds limit, Job job) {
  bool clear = false;
  if (!busy.compare_exchange_strong(clear, true)) return std::unexpected(std::string(kBusy));
  auto channel = std::make_shared<Channel>();
  auto* work = new Delivery{&busy, std::move(job), channel};
  pthread_t thread;
  const int rc = pthread_create(&thread, nullptr, &run_delivery, work);
  if (rc != 0) {
    delete work;
    return std::unexpected("Could not start notification delivery: " + std::string(g_strerror(rc)));
  }
  pthread_detach(thread);
  return channel->receive(limit);
}

// Kept out of the coroutine body on purpose: g++ 12 destroys a closure temporary that sits in
// a co_await expression twice (a double free of its captured strings).
static shell::rt::JoinHandle<std::expected<Outcome, std::string>> deliver_in_background(std::atomic<bool>& busy,
                                                                                        std::string title,
                                                                                        std::string body) {
  Job job = [title = std::move(title), body = std::move(body)] { return deliver(title, body); };
  return shell::rt::try_blocking(
      [&busy, job = std::move(job)]() mutable { return bounded(busy, kDeliveryWait, std::move(job)); });
}

shell::rt::Task<Outcome> list_notify(std::string title, std::string body) {
  if (auto checked = validate(title, body); !checked) co_return checked;
  auto finished = co_await deliver_in_background(BUSY, std::move(title), std::move(body));
  if (!finished) co_return std::unexpected(kDeliveryStopped + finished.error());
  co_return std::move(*finished);
}

}  // namespace corvane::notifications
