#include "tarn_signin/signin.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "tarn_text/text.hpp"

namespace tarn_signin {
namespace {

// This caps both the receive buffer and the request line: a line with no line feed in its first
// 8192 bytes comes back cut at that size.
constexpr std::size_t kMaxLine = 8192;

std::string system_text(int error) { return tarn_text::system_error_text(error); }

// Absent values become JSON null, so all three keys always appear in `to_json_text`.
nlohmann::json optional_text(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  return *value;
}

// Decodes a form-encoded value: '+' becomes a space, and '%' followed by two hex digits becomes
// that byte. A malformed escape is kept as it is, so "a%2Fb+c" gives "a/b c" while "x%4" stays
// "x%4".
std::string decode_value(std::string_view raw) {
  std::string bytes;
  bytes.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < raw.size() && tarn_text::hex_digit(raw[i + 1]) >= 0 &&
               tarn_text::hex_digit(raw[i + 2]) >= 0) {
      // For example, "%41" gives 4*16+1 = 65.
      bytes += static_cast<char>(tarn_text::hex_digit(raw[i + 1]) * 16 + tarn_text::hex_digit(raw[i + 2]));
      // This skips the two digits; the loop's ++i then moves past them.
      i += 2;
    } else {
      bytes += c;
    }
  }
  // Decoded bytes need not be UTF-8, so the result goes through `lossy_utf8`.
  return tarn_text::lossy_utf8(bytes);
}

// Accept errors that belong to one half-open connection rather than to the listener: Linux
// reports them from accept(), and a browser's cancelled pre-connection must not end the
// whole sign-in.
bool transient_accept_error(int error) {
  // True makes `wait_for_callback` pause and accept again instead of failing.
  switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

using Clock = std::chrono::steady_clock;

// The same text is used for the deadline in the accept loop and in `read_line`, so callers report
// it without a prefix.
const std::string kTimedOut = "Sign-in timed out. Nothing was changed.";

// One line of at most kMaxLine bytes, up to and including the first line feed. Each read waits
// at most `read_timeout`, and the whole line must arrive before `deadline`: a client that sends
// a byte now and then must not keep the wait alive past it.
std::expected<std::string, std::string> read_line(int fd, Clock::time_point deadline,
                                                  std::chrono::milliseconds read_timeout, bool& past_deadline) {
  std::string line;
  char buffer[kMaxLine];
  while (line.size() < kMaxLine) {
    // The time left is rounded up, so 0.4 ms left polls for 1 ms instead of reporting the deadline
    // before it has passed.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      past_deadline = true;
      return std::unexpected(kTimedOut);
    }
    // This records which limit bounds this poll. With a 5000 ms read timeout and 1200 ms left, the
    // poll waits 1200 ms. If nothing arrives, the next turn reports `kTimedOut` and sets
    // `past_deadline`.
    const bool deadline_first = left < read_timeout;
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(std::min(left, read_timeout).count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_text(errno));
    }
    if (ready == 0) {
      if (deadline_first) continue;  // the next turn reports the deadline
      // A client silent for the whole read timeout ends with ETIMEDOUT text, and `past_deadline`
      // stays false.
      return std::unexpected(system_text(ETIMEDOUT));
    }
    // The read asks for no more than the space left under `kMaxLine`. MSG_DONTWAIT keeps a wake
    // with nothing to read from blocking, and such a read goes back to `poll`.
    const ssize_t got = ::recv(fd, buffer, kMaxLine - line.size(), MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::unexpected(system_text(errno));
    }
    // The peer closed its side: whatever arrived is returned, even without a line feed.
    if (got == 0) break;
    const std::size_t before = line.size();
    line.append(buffer, static_cast<std::size_t>(got));
    // The search starts at the new bytes only; anything after the first line feed is dropped.
    if (const auto feed = line.find('\n', before); feed != std::string::npos) {
      line.resize(feed + 1);
      break;
    }
  }
  // A line cut at `kMaxLine` in the middle of a multi-byte character fails this check.
  if (!tarn_text::valid_utf8(line)) return std::unexpected(std::string("the request line is not valid UTF-8"));
  return line;
}

// Sleeps for the poll interval, but never past the deadline.
void pause(Clock::time_point deadline, std::chrono::milliseconds poll) {
  const auto left = deadline - Clock::now();
  if (left > std::chrono::milliseconds(0)) std::this_thread::sleep_for(std::min<Clock::duration>(left, poll));
}

}  // namespace

// Any descriptor already held is closed before the new one is taken.
void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string Callback::to_json_text() const {
  // `ordered_json` keeps the keys in the order code, state, error, and the `replace` handler
  // substitutes bad UTF-8 instead of throwing.
  nlohmann::ordered_json value;
  value["code"] = optional_text(code);
  value["state"] = optional_text(state);
  value["error"] = optional_text(error);
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<Listener, std::string> open_listener() {
  Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return std::unexpected("Could not listen: " + system_text(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  // The listener binds to loopback only. Port 0 lets the kernel pick a free port, which
  // `getsockname` then reads back.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.get(), 128) != 0) {
    return std::unexpected("Could not listen: " + system_text(errno));
  }
  socklen_t length = sizeof address;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected("Could not read the port: " + system_text(errno));
  }
  // Non-blocking, so `accept4` returns EAGAIN at once and `wait_for_callback` can check its
  // deadline between tries.
  const int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected("Could not set the listener: " + system_text(errno));
  }
  // `sin_port` is in network order; `ntohs` gives the number the browser should be sent to.
  return Listener{std::move(socket), ntohs(address.sin_port)};
}

// The listener is taken by value and closed on return. One deadline covers both the accepting and
// the reading.
std::expected<Callback, std::string> wait_for_callback(Fd listener, WaitLimits limits) {
  const auto deadline = Clock::now() + limits.deadline;
  for (;;) {
    if (Clock::now() >= deadline) return std::unexpected(kTimedOut);
    Fd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      const int error = errno;
      // EAGAIN means no connection is waiting. The loop sleeps up to `limits.poll`, never past the
      // deadline, then tries again.
      if (error == EAGAIN || error == EWOULDBLOCK || transient_accept_error(error)) {
        pause(deadline, limits.poll);
        continue;
      }
      return std::unexpected("Could not accept: " + system_text(error));
    }
    bool past_deadline = false;
    auto line = read_line(connection.get(), deadline, limits.read_timeout, past_deadline);
    // Past the deadline the bare timeout text is returned; other read failures get a prefix and
    // also end the wait.
    if (past_deadline) return std::unexpected(line.error());
    if (!line) return std::unexpected("Could not read the request: " + line.error());

    Callback callback = parse_request_line(*line);
    // A request carrying neither a code nor an error gets the "Sign-in stopped" page, and the wait
    // goes on.
    if (!callback.code && !callback.error) {
      respond(std::move(connection), false);
      continue;
    }
    // The signed-in page is shown only when a code came. A callback with only an error gets the
    // stopped page but is still returned. `state` is passed on unchecked.
    respond(std::move(connection), callback.code.has_value());
    return callback;
  }
}

// The target is the second whitespace-separated piece. "GET /cb?code=a%20b&state=x HTTP/1.1" gives
// code "a b" and state "x". Pieces without '=' and unknown keys are skipped, and a line without
// '?' gives an empty callback.
Callback parse_request_line(std::string_view line) {
  std::string_view target;
  int index = 0;
  tarn_text::split_white_space(line, [&](std::string_view piece) {
    if (index++ == 1) target = piece;
  });
  Callback callback;
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return callback;
  std::string_view query = target.substr(mark + 1);
  for (;;) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (const auto eq = piece.find('='); eq != std::string_view::npos) {
      const std::string_view key = piece.substr(0, eq);
      std::optional<std::string>* field = key == "code"    ? &callback.code
                                          : key == "state" ? &callback.state
                                          : key == "error" ? &callback.error
                                                           : nullptr;
      // A repeated key keeps its last value.
      if (field) *field = decode_value(piece.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return callback;
}

// The page is built only from fixed text, so nothing in it needs escaping. Content-Length is the
// page's byte count.
void respond(Fd connection, bool signed_in) {
  const std::string_view title = signed_in ? "You are signed in" : "Sign-in stopped";
  const std::string_view sentence = signed_in ? "You can close this tab and go back to where you started."
                                              : "Nothing was shared. You can close this tab.";
  std::string page = "<!doctype html><html><head><meta charset=\"utf-8\"><title>";
  page += title;
  page +=
      "</title><style>body{font-family:system-ui,sans-serif;display:flex;align-items:center;"
      "justify-content:center;height:100vh;margin:0;background:#f6f7f9;color:#16181d}"
      "div{text-align:center}h1{font-size:20px;margin:0 0 8px}p{color:#6b7488;margin:0}"
      "</style></head><body><div><h1>";
  page += title;
  page += "</h1><p>";
  page += sentence;
  page += "</p></div></body></html>";
  std::string response =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(page.size()) +
      "\r\nConnection: close\r\n\r\n" + page;

  std::string_view rest = response;
  while (!rest.empty()) {
    // MSG_NOSIGNAL: a browser that already went away must not kill the program with SIGPIPE.
    const ssize_t sent = ::send(connection.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    // A failed or zero send stops sending without reporting anything, so the browser may get a
    // partial page.
    if (sent <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(sent));
  }
  // Closing a socket with unread request bytes makes the kernel send a reset, which can make
  // the browser drop the page it was sent. Finish our side, then discard what already came.
  ::shutdown(connection.get(), SHUT_WR);
  char sink[4096];
  // Draining reads at most 64 KiB and stops at the first read that returns nothing or fails.
  for (std::size_t drained = 0; drained < 65536;) {
    const ssize_t got = ::recv(connection.get(), sink, sizeof sink, MSG_DONTWAIT);
    if (got <= 0) break;
    drained += static_cast<std::size_t>(got);
  }
}

std::optional<std::string> authority(std::string_view address, std::string_view scheme_prefix) {
  if (!address.starts_with(scheme_prefix)) return std::nullopt;
  std::string_view rest = address.substr(scheme_prefix.size());
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.empty() || rest.find_first_of("@\\") != std::string_view::npos) return std::nullopt;
  std::size_t pos = 0;
  while (pos < rest.size()) {
    const char32_t c = tarn_text::next_code_point(rest, pos);
    if (tarn_text::is_white_space(c) || tarn_text::is_control(c)) return std::nullopt;
  }
  return std::string(rest);
}

bool token_destination_allowed(std::string_view address) {
  const std::string_view trimmed = tarn_text::trim(address);
  if (authority(trimmed, "https://")) return true;
  const auto plain = authority(trimmed, "http://");
  if (!plain) return false;
  const std::string_view host_and_port = *plain;
  std::string_view host;
  std::string_view port;
  // The bracketed form is split first because its colons would otherwise cut the host. Any other
  // bracketed host falls to the colon split and fails the host check.
  if (host_and_port.starts_with("[::1]")) {
    host = host_and_port.substr(0, 5);
    port = host_and_port.substr(5);
  } else {
    const auto colon = host_and_port.find(':');
    host = host_and_port.substr(0, colon);
    port = colon == std::string_view::npos ? std::string_view() : host_and_port.substr(colon);
  }
  if (!port.empty()) {
    if (port.size() < 2 || port[0] != ':') return false;
    for (const char c : port.substr(1)) {
      if (c < '0' || c > '9') return false;
    }
  }
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

std::expected<std::string, std::string> account_site_from(std::optional<std::string_view> configured) {
  std::string_view site;
  if (configured) {
    site = tarn_text::trim(*configured);
    while (site.ends_with('/')) site.remove_suffix(1);
  }
  if (site.empty()) site = kBuiltInAccountSite;
  if (!token_destination_allowed(site)) {
    return std::unexpected(std::string("The account site is not a secure address, so nothing was sent."));
  }
  return std::string(site);
}

}  // namespace tarn_signin
