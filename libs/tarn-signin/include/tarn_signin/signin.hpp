// The browser sign-in's receiving end: a small HTTP listener on 127.0.0.1 that waits for the
// account site to send the browser back with a code or an error. Also the two rules that
// decide where an account token may be sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarn_signin {

// The maker's account site, used whenever the `accountSite` setting gives nothing. The List
// service lives on the same origin (under /api).
inline constexpr std::string_view kBuiltInAccountSite = "https://tarnwick.com";
// How the account site is named in messages; does not follow the `accountSite` override.
inline constexpr std::string_view kAccountSiteName = "tarnwick.com";

// Owns one file descriptor (a listening socket or a connection) and closes it when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// What the browser brought back.
struct Callback {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> error;

  // {"code":…,"state":…,"error":…} in that order, absent fields as null.
  std::string to_json_text() const;
  bool operator==(const Callback&) const = default;
};

struct Listener {
  Fd socket;  // non-blocking, bound to 127.0.0.1
  std::uint16_t port = 0;
};

// Bounds of one wait. Tests shorten them; the program uses the defaults.
struct WaitLimits {
  std::chrono::milliseconds deadline{std::chrono::seconds(300)};
  std::chrono::milliseconds poll{120};
  std::chrono::milliseconds read_timeout{std::chrono::seconds(5)};
};

std::expected<Listener, std::string> open_listener();

// Serves the browser's requests one at a time until one carries a code or an error, or the
// deadline passes. Blocks (run it on the blocking pool). Closes the listener in every case.
std::expected<Callback, std::string> wait_for_callback(Fd listener, WaitLimits limits = {});

Callback parse_request_line(std::string_view line);

// Writes the reply page to an accepted connection and closes it; failures are dropped.
void respond(Fd connection, bool signed_in);

// The account site's base address without a trailing '/', from the `accountSite` setting when
// it is a text, or a message when that address is not one a token may go to.
std::expected<std::string, std::string> account_site_from(std::optional<std::string_view> configured);

bool token_destination_allowed(std::string_view address);

// The authority after `scheme_prefix` (up to the first '/', '?' or '#'), or nothing when the
// address does not start with the prefix or the authority is empty or unsafe.
std::optional<std::string> authority(std::string_view address, std::string_view scheme_prefix);

}  // namespace tarn_signin
