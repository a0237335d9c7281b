// The account site client: everything that carries the account token. Each call reads the
// settings afresh, builds its own blocking HTTP client, sends one request and returns, so all
// of them (but `signed_in`) belong on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tarn_signin/settings.hpp"

namespace shell {
class App;
}

namespace tarn_signin::account {

// The answer of an authenticated account request: status 0 and body null when no token is
// held and nothing was sent; body null when the answer was empty or not JSON.
struct Reply {
  std::uint16_t status = 0;
  nlohmann::json body;

  // {"status":…,"body":…} in that order.
  std::string to_json_text() const;
};

// A request that got no answer.
struct SendError {
  bool timed_out = false;
  std::string text;
};

// What came back: the status, and the body unless reading it failed after the head arrived.
struct Response {
  std::uint16_t status = 0;
  std::optional<std::string> body;
};

enum class Method { get, post };

// One blocking HTTP client for one request.
class Client {
 public:
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // A POST without `json_body` sends an empty body; a JSON body goes as application/json.
  std::expected<Response, SendError> send(Method method, const std::string& url, std::optional<std::string_view> bearer,
                                          std::optional<std::string_view> json_body);

 private:
  struct Handle;
  explicit Client(std::unique_ptr<Handle> handle);
  friend std::expected<Client, std::string> client(std::chrono::milliseconds total_limit);
  std::unique_ptr<Handle> handle_;
};

inline constexpr std::chrono::milliseconds kRequestLimit{std::chrono::seconds(30)};
inline constexpr std::chrono::milliseconds kSignOutLimit{std::chrono::seconds(4)};

// Process-wide TLS set-up, done once by whichever client is built first.
void install_tls_provider();

std::expected<Client, std::string> client(std::chrono::milliseconds total_limit);

std::string offline(const SendError& error);

// The account site for these settings: `accountSite` when it is a text (checked by
// `account_site_from`), the built-in site otherwise.
std::expected<std::string, std::string> site_of(const settings::Map& map);

std::expected<void, std::string> exchange_at(const std::filesystem::path& settings, std::string_view code,
                                             std::string_view verifier);
std::expected<Reply, std::string> get_with_token(const std::filesystem::path& settings, std::string_view endpoint,
                                                 bool forget_on_401);
std::expected<Reply, std::string> whoami_at(const std::filesystem::path& settings);
std::expected<Reply, std::string> destinations_at(const std::filesystem::path& settings);
std::expected<void, std::string> sign_out_at(const std::filesystem::path& settings,
                                             std::chrono::milliseconds total_limit);

// The forget step's change: removes the account's keys, keeps `accountSite` and the rest.
void forget_at(settings::Map& map);

bool signed_in_at(const std::filesystem::path& settings);
bool signed_in(const shell::App& app);

}  // namespace tarn_signin::account
