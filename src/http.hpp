// Asynchronous HTTP for the List service: libcurl easy handles driven by one curl multi handle
// on an I/O thread of its own. A request resolves twice: once when the reply's head has arrived
// (`Client::send`) and once when its body has been read (`Reply::body`), so a caller can look
// at the status and the declared length before it decides how much body it will take. No
// runtime worker ever waits on a socket: each stage completes a `shell::rt::pending` value and
// the awaiting coroutine resumes on a worker.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/runtime.hpp"

namespace corvane::http {

struct Limits {
  // Connection set-up, name resolution and TLS included.
  std::chrono::milliseconds connect{std::chrono::seconds(10)};
  // The whole exchange, from the start of the connection until the body has been read.
  std::chrono::milliseconds total{std::chrono::seconds(60)};
};

// One file part of a multipart/form-data body (RFC 7578).
struct FilePart {
  std::string field;
  std::string file_name;
  std::string content_type;
  std::string bytes;
};

struct Header {
  std::string name;
  std::string value;  // raw bytes, surrounding spaces and tabs removed
};

struct Request {
  std::string method;
  std::string url;
  // Sent in this order. An empty value is sent as an empty header, not dropped.
  std::vector<Header> headers;
  // Request body bytes, sent as they are with the headers' Content-Type.
  std::optional<std::string> body;
  // A one-part form instead of `body`.
  std::optional<FilePart> form;
};

struct BodyError {
  enum class Kind { too_large, read_failed } kind;
  std::string text;  // the client library's description for read failures
};

struct Transfer;

// A reply whose head has arrived. Its body stays with the transfer until `body` is asked for;
// dropping the reply abandons the transfer.
class Reply {
 public:
  Reply(Reply&&) noexcept;
  Reply& operator=(Reply&&) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  std::uint16_t status() const { return status_; }
  const std::vector<Header>& headers() const { return headers_; }
  // The first header of this name (ASCII case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
  // The Content-Length the reply declared, when it declared one.
  std::optional<std::uint64_t> declared_length() const { return declared_length_; }

  // The whole body, at most `limit` bytes: a declared length above the limit is refused before
  // a byte is read, and a body that grows past it is refused as soon as it does, ending the
  // transfer. Call once.
  shell::rt::JoinHandle<std::expected<std::string, BodyError>> body(std::size_t limit);

 private:
  friend struct Transfer;
  Reply(std::shared_ptr<Transfer> transfer, std::uint16_t status, std::vector<Header> headers,
        std::optional<std::uint64_t> declared_length);

  std::shared_ptr<Transfer> transfer_;
  std::uint16_t status_ = 0;
  std::vector<Header> headers_;
  std::optional<std::uint64_t> declared_length_;
};

// Failure before the reply's head: no connection, TLS, a time limit, a refused header value.
struct SendError {
  std::string text;
};

class Client {
 public:
  // Sends one request on a connection of its own (no connection is kept for a later request)
  // and resolves when the reply's head has arrived.
  shell::rt::JoinHandle<std::expected<Reply, SendError>> send(Request request) const;

  const Limits& limits() const { return limits_; }

 private:
  friend std::expected<Client, std::string> client(Limits limits);
  explicit Client(Limits limits) : limits_(limits) {}
  Limits limits_;
};

// A client with these limits: redirects are not followed, no User-Agent or Expect header is
// sent, only http and https are spoken. Fails with the reason when the I/O thread cannot run.
std::expected<Client, std::string> client(Limits limits = {});

// Whether a header value would be sent as given: no bytes below 0x20 other than TAB, no DEL.
// (Anything else would let a value split the request's header block.)
bool header_value_ok(std::string_view value);

}  // namespace corvane::http
