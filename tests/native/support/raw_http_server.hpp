// A loopback HTTP server that answers with whatever bytes a test scripts, for the wire-level
// cases the local List service cannot produce: a body cut short, a reply that stalls after its
// head, an interim 100 head, an endless body, repeated headers, and replies held back until the
// test releases them (no timing guesses). Each connection is read up to the end of its request
// (head and Content-Length body), then its script runs on a thread of its own.
//
//   support::RawHttpServer server([](support::RawHttpServer::Connection& c) {
//     c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
//   });
//   ... request http://127.0.0.1:PORT/ ...
//
// The destructor stops the server; a script that waits uses `c.wait_closed()`, `c.hold(flag)` or
// `c.stopping()`, so stopping never hangs.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace support {

class RawHttpServer {
 public:
  class Connection {
   public:
    Connection(int fd, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {}
    const std::string& request() const { return request_; }
    // False once the peer has gone (or the server is stopping).
    bool send(std::string_view bytes) {
      while (!bytes.empty()) {
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
      }
      return true;
    }
    // Waits until the peer closes the connection; false when the limit or a stop came first.
    bool wait_closed(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
      const auto end = std::chrono::steady_clock::now() + limit;
      char buffer[4096];
      while (!stop_ && std::chrono::steady_clock::now() < end) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
          const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
          if (got <= 0) return true;
        }
      }
      return false;
    }
    bool stopping() const { return stop_; }
    // Waits until `release` is set; false when the server stopped first.
    bool hold(const std::atomic<bool>& release) {
      while (!release && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return release;
    }

   private:
    friend class RawHttpServer;
    int fd_;
    const std::atomic<bool>& stop_;
    std::string request_;
  };

  using Script = std::function<void(Connection&)>;

  explicit RawHttpServer(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(listener_);
      throw std::runtime_error("could not listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~RawHttpServer() {
    stop_ = true;
    thread_.join();
    for (auto& connection : connections_) connection.join();
    ::close(listener_);
  }

  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The requests received so far, head and body as sent.
  std::vector<std::string> requests() const {
    std::lock_guard guard(lock_);
    return requests_;
  }
  // How many connections have been served to their end.
  std::size_t finished() const { return finished_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections_.emplace_back([this, fd] {
        Connection connection(fd, stop_);
        if (read_request(connection)) {
          {
            std::lock_guard guard(lock_);
            requests_.push_back(connection.request_);
          }
          script_(connection);
        }
        ::close(fd);
        ++finished_;
      });
    }
  }

  bool read_request(Connection& connection) {
    std::string& data = connection.request_;
    char buffer[65536];
    std::size_t wanted = std::string::npos;
    while (!stop_) {
      if (wanted == std::string::npos) {
        const auto end = data.find("\r\n\r\n");
        if (end != std::string::npos) {
          std::size_t body = 0;
          const auto at = lower(data.substr(0, end)).find("\r\ncontent-length:");
          if (at != std::string::npos) body = std::stoul(data.substr(at + 17));
          wanted = end + 4 + body;
        }
      }
      if (wanted != std::string::npos && data.size() >= wanted) return true;
      pollfd p{connection.fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t got = ::recv(connection.fd_, buffer, sizeof buffer, 0);
      if (got <= 0) return false;
      data.append(buffer, static_cast<std::size_t>(got));
    }
    return false;
  }

  static std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
  }

  Script script_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> finished_{0};
  mutable std::mutex lock_;
  std::vector<std::string> requests_;
  std::vector<std::thread> connections_;  // touched by the accepting thread only, then joined
  std::thread thread_;
};

}  // namespace support
