// A private D-Bus session bus for one test: its own dbus-daemon (no activatable services, so
// a missing name fails at once instead of starting something from the machine), optional
// python-dbusmock services on it, and a connection of the test's own to look at the bus.
//
// Every process it starts lives in one process group that the destructor kills, and each
// child dies with the test process should that crash first.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace corvane::testing {

// Polls `condition` until it holds or `limit` has passed; true when it held.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit);

class DbusSession {
 public:
  DbusSession() = default;
  DbusSession(const DbusSession&) = delete;
  DbusSession& operator=(const DbusSession&) = delete;
  ~DbusSession();

  // Starts the bus and points this process's DBUS_SESSION_BUS_ADDRESS at it (the previous
  // value comes back in the destructor).
  std::expected<void, std::string> start();

  // Starts `python3 -m dbusmock --template NAME` (with the template's `parameters`, a JSON
  // object's text, when given) and waits until it owns `bus_name`.
  std::expected<pid_t, std::string> start_mock(const std::string& template_name, const std::string& bus_name,
                                               const std::string& parameters = "");

  const std::string& address() const { return address_; }

  bool has_owner(const std::string& name);

  // A method call on the test's own connection; the reply (owned by the caller) or the error.
  std::expected<GVariant*, std::string> call(const char* destination, const char* path, const char* interface,
                                             const char* method, GVariant* parameters, const GVariantType* reply_type);

 private:
  std::expected<pid_t, std::string> spawn(const std::vector<std::string>& argv, int keep_fd, bool quiet);

  std::string dir_;
  std::string address_;
  pid_t group_ = 0;
  std::vector<pid_t> children_;
  GDBusConnection* connection_ = nullptr;
  bool had_address_ = false;
  std::string previous_address_;
};

}  // namespace corvane::testing
