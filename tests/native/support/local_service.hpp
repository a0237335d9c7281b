// Starts the local List service and account site (tools/local-service/server.py) for a native
// test and stops it again, also when the test fails: the destructor ends it, and if the test
// process dies the kernel sends the server SIGTERM (parent-death signal; it is tied to the
// thread that constructed the fixture, so construct it on the test's own thread).
//
//   support::LocalService service;                 // started, port known
//   service.seed({{"users", {{{"username", "ann"}, {"token", "ann-token"}}}}});
//   service.fault({{"path", "/api/whoami/"}, {"kind", "drop"}});
//   auto reply = service.request("GET", "/api/auth/me/", std::nullopt, "ann-token");
//   auto entry = service.wait_for_request("POST", "/api/token/");
//
// Add support/local_service.cpp to the test's SOURCES and link PkgConfig::CURL.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace support {

class LocalServiceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class LocalService {
 public:
  struct Options {
    bool seed_demo = false;
    // Keep the server's folder (database, stdout.log, stderr.log) after stop; also switched on
    // by the environment variable CORVANE_KEEP_SERVICE.
    bool keep = false;
    std::chrono::milliseconds start_timeout{std::chrono::seconds(20)};
  };

  struct Response {
    long status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
  };

  LocalService() : LocalService(Options{}) {}
  explicit LocalService(Options options);
  ~LocalService();
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  // SIGTERM, then SIGKILL after 10 s; the server's exit status (as from waitpid), or nothing
  // when it was already stopped.
  std::optional<int> stop();

  std::uint16_t port() const { return port_; }
  // http://127.0.0.1:PORT, which is also the account site's base address.
  std::string origin() const;
  std::string account_site() const { return origin(); }
  // The List API base, ending in "/api/".
  std::string list_base() const { return origin() + "/api/"; }
  const std::filesystem::path& folder() const { return folder_; }
  std::string error_output() const;

  // One request on a fresh connection. A JSON body goes as application/json.
  Response request(const std::string& method, const std::string& target,
                   const std::optional<nlohmann::json>& body = std::nullopt,
                   const std::optional<std::string>& token = std::nullopt,
                   const std::map<std::string, std::string>& headers = {}) const;

  // A call to the control API (`/__control/NAME`); throws on a status of 400 or above.
  nlohmann::json control(const std::string& method, const std::string& name,
                         const std::optional<nlohmann::json>& body = std::nullopt) const;

  nlohmann::json reset() const { return control("POST", "reset"); }
  nlohmann::json seed(const nlohmann::json& document) const { return control("POST", "seed", document); }
  // The seed result, with the demo account's token under "token".
  nlohmann::json seed_demo_account() const { return control("POST", "seed/demo"); }
  nlohmann::json configure(const nlohmann::json& changes) const { return control("POST", "config", changes); }
  nlohmann::json fault(const nlohmann::json& fault) const { return control("POST", "faults", fault); }
  nlohmann::json faults() const { return control("GET", "faults"); }
  nlohmann::json clear_faults() const { return control("DELETE", "faults"); }
  nlohmann::json state() const { return control("GET", "state"); }
  // The request log entries, oldest first.
  nlohmann::json log(std::optional<long> since = std::nullopt) const;
  nlohmann::json clear_log() const { return control("DELETE", "log"); }

  // The first logged request with this method whose target starts with `path`, waiting up to
  // `limit` for it; nothing when none came.
  std::optional<nlohmann::json> wait_for_request(const std::string& method, const std::string& path,
                                                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  void start();

  Options options_;
  std::filesystem::path folder_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace support
