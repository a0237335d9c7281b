/*
 * Implements the account client. Each call reads the settings file afresh, takes the site and the
 * token from it, and builds a curl easy handle through `client`. It sends one request with
 * `Client::send` and turns the answer into a Reply or a message for the user. Forgetting the
 * account goes through a locked settings update followed by a sweep of temporary files. That
 * happens on a 401 that `get_with_token` is told to act on, and on every sign-out.
 */
#include "tarn_signin/account.hpp"

#include <curl/curl.h>

#include <mutex>

#include "shell/app.hpp"
#include "shell/json_text.hpp"
#include "tarn_signin/signin.hpp"

namespace tarn_signin::account {
namespace {

using nlohmann::json;

constexpr const char* kUserAgent = "Tarnwick/0.1.0";
// The 15 s connect limit sits inside the caller's total limit, so sign-out's 4 s total also cuts
// connecting short.
constexpr long kConnectLimitMs = 15000;

// A token that is missing, not a string or empty reads as no token, so `signed_in_at`,
// `get_with_token` and `sign_out_at` all treat the user as signed out.
std::optional<std::string> token_of(const settings::Map& map) {
  const auto it = map.find("accountToken");
  if (it == map.end() || !it->second.is_string()) return std::nullopt;
  const auto& token = it->second.get_ref<const std::string&>();
  if (token.empty()) return std::nullopt;
  return token;
}

// The answer's body as JSON; an empty, unreadable or malformed body is null.
json body_json(const std::optional<std::string>& body) {
  if (!body) return nullptr;
  json value = shell::json_text::parse(*body);
  // A parse that yields a discarded value, such as an HTML error page, becomes null like an absent
  // body.
  if (value.is_discarded()) return nullptr;
  return value;
}

// With `refused`, the account is forgotten only while the file still holds that token: another
// instance may have signed in since it was read, and its token is not the one the site refused.
std::expected<void, std::string> forget(const std::filesystem::path& settings,
                                        const std::optional<std::string>& refused = std::nullopt) {
  auto forgotten = settings::update_at(settings, [&](settings::Map& map) {
    // Comparing optionals means a file whose token is now gone or different is left alone; with no
    // `refused`, the keys go whatever they hold.
    if (!refused || token_of(map) == refused) forget_at(map);
  });
  // Copies of the token in temporary files of interrupted writes must not outlive it.
  settings::remove_temporaries_at(settings);
  // The sweep runs even when the update failed, for example with kBusy, and the update's result is
  // what the caller sees.
  return forgotten;
}

// Returning the full length tells curl every byte was taken; any other count would abort the
// transfer with a write error.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

}  // namespace

struct Client::Handle {
  CURL* curl = nullptr;
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

namespace {

// Notes when the final answer's head has been read, so that a failure while reading the body
// still reports the status (with the body unread) rather than "could not reach".
struct HeadWatch {
  CURL* curl = nullptr;
  bool complete = false;
  long status = 0;
};

// curl calls this once per header line, and a blank line ends a head. An interim head ends with a
// status below 200 and is skipped. For example, "100 Continue" then "200 OK" leaves complete false
// after the first blank line and sets status 200 at the second.
std::size_t watch_head(char* data, std::size_t size, std::size_t count, void* user) {
  auto* watch = static_cast<HeadWatch*>(user);
  const std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(watch->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) {
      watch->complete = true;
      watch->status = status;
    }
  }
  return size * count;
}

}  // namespace

Client::Client(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

std::expected<Response, SendError> Client::send(Method method, const std::string& url,
                                                std::optional<std::string_view> bearer,
                                                std::optional<std::string_view> json_body) {
  CURL* curl = handle_->curl;
  std::string body;
  HeadWatch watch{curl};
  char error_text[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  // The header list is built per call and freed after the transfer.
  if (bearer) headers = curl_slist_append(headers, ("Authorization: Bearer " + std::string(*bearer)).c_str());
  if (json_body) headers = curl_slist_append(headers, "Content-Type: application/json");

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, watch_head);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &watch);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (method == Method::post) {
    // A POST without a body sends zero bytes. The size is set first because COPYPOSTFIELDS takes
    // its length from it, and the copy lets the temporary string die at the end of the statement.
    const std::string_view payload = json_body.value_or(std::string_view());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, std::string(payload).c_str());
  } else {
    // HTTPGET switches the handle back to GET in case it carried POST settings.
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  const CURLcode code = curl_easy_perform(curl);
  // The handle outlives this call only until the client is dropped, but clear every pointer
  // into this frame anyway.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);

  // curl takes a connection closed in the middle of the head as a finished answer; it is not.
  if (code == CURLE_OK && !watch.complete) {
    return std::unexpected(SendError{false, "the connection closed before the answer was complete"});
  }
  // Any status counts as an answer here, including 4xx and 5xx; callers judge it.
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return Response{static_cast<std::uint16_t>(status), std::move(body)};
  }
  // Failures after a complete head are reported as the status with no body, for example a body
  // read that times out after "200". body_json then turns that into null.
  if (watch.complete) return Response{static_cast<std::uint16_t>(watch.status), std::nullopt};
  // Only CURLE_OPERATION_TIMEDOUT counts as a time-out. curl's own error text is preferred over
  // the generic code description when curl filled it.
  return std::unexpected(
      SendError{code == CURLE_OPERATION_TIMEDOUT, error_text[0] ? error_text : curl_easy_strerror(code)});
}

std::string Reply::to_json_text() const {
  // The replace handler puts U+FFFD in place of bytes that are not UTF-8, so dumping never throws
  // on them.
  return "{\"status\":" + std::to_string(status) +
         ",\"body\":" + body.dump(-1, ' ', false, json::error_handler_t::replace) + "}";
}

void install_tls_provider() {
  static std::once_flag once;
  // call_once runs the global init exactly once, even when several threads build their first
  // client together.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::expected<Client, std::string> client(std::chrono::milliseconds total_limit) {
  install_tls_provider();
  auto handle = std::make_unique<Client::Handle>();
  handle->curl = curl_easy_init();
  if (!handle->curl) {
    return std::unexpected(std::string("Could not start a connection: the HTTP client could not be created"));
  }
  CURL* curl = handle->curl;
  CURLcode code = CURLE_OK;
  // Once an option fails, the rest are skipped, so `code` keeps the first failure for the message.
  const auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(curl, option, value);
  };
  // Worker threads must never see a signal from the resolver's time-out handling.
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, kConnectLimitMs);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(total_limit.count()));
  set(CURLOPT_USERAGENT, kUserAgent);
  if (code != CURLE_OK)
    return std::unexpected("Could not start a connection: " + std::string(curl_easy_strerror(code)));
  return Client(std::move(handle));
}

// An `accountSite` that is present but not a string counts as absent, which means the built-in
// site.
std::expected<std::string, std::string> site_of(const settings::Map& map) {
  const auto it = map.find("accountSite");
  if (it != map.end() && it->second.is_string()) {
    return account_site_from(it->second.get_ref<const std::string&>());
  }
  return account_site_from(std::nullopt);
}

std::string offline(const SendError& error) {
  if (error.timed_out) return std::string(kAccountSiteName) + " took too long to answer.";
  return "Could not reach " + std::string(kAccountSiteName) + ".";
}

std::expected<void, std::string> exchange_at(const std::filesystem::path& settings, std::string_view code,
                                             std::string_view verifier) {
  // The settings are read once here, only for the site; the token is later stored by set_at under
  // the write locks.
  const settings::Map map = settings::read_at(settings);
  auto site = site_of(map);
  if (!site) return std::unexpected(site.error());
  auto http = client(kRequestLimit);
  if (!http) return std::unexpected(http.error());
  // ordered_json keeps "code" before "verifier" in the sent body.
  nlohmann::ordered_json request;
  request["code"] = std::string(code);
  request["verifier"] = std::string(verifier);
  auto response = http->send(Method::post, *site + "/api/token/", std::nullopt,
                             request.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  if (!response) return std::unexpected(offline(response.error()));
  const json body = body_json(response->body);
  // For a non-2xx answer, the site's own "error" text is used when it is a string; otherwise a
  // fixed message.
  if (response->status < 200 || response->status > 299) {
    if (body.is_object() && body.contains("error") && body["error"].is_string()) {
      return std::unexpected(body["error"].get<std::string>());
    }
    return std::unexpected(std::string("The site would not issue a token."));
  }
  // Even a 2xx answer fails unless it carries a non-empty string token.
  if (!body.is_object() || !body.contains("token") || !body["token"].is_string() ||
      body["token"].get_ref<const std::string&>().empty()) {
    return std::unexpected(std::string("The site did not send a token."));
  }
  return settings::set_at(settings, "accountToken", body["token"]);
}

std::expected<Reply, std::string> get_with_token(const std::filesystem::path& settings, std::string_view endpoint,
                                                 bool forget_on_401) {
  const settings::Map map = settings::read_at(settings);
  const auto token = token_of(map);
  // No token means nothing is sent: status 0 and a null body, not an error.
  if (!token) return Reply{0, nullptr};
  auto site = site_of(map);
  if (!site) return std::unexpected(site.error());
  auto http = client(kRequestLimit);
  if (!http) return std::unexpected(http.error());
  auto response = http->send(Method::get, *site + std::string(endpoint), *token, std::nullopt);
  if (!response) return std::unexpected(offline(response.error()));
  Reply reply{response->status, body_json(response->body)};
  // On a 401, only the token just refused is forgotten. If forgetting fails, for example because
  // the settings are busy, the caller gets that message instead of the reply.
  if (forget_on_401 && reply.status == 401) {
    if (auto forgotten = forget(settings, token); !forgotten) return std::unexpected(forgotten.error());
  }
  return reply;
}

std::expected<Reply, std::string> whoami_at(const std::filesystem::path& settings) {
  // A 401 from whoami means the token is no longer accepted, so it is forgotten.
  return get_with_token(settings, "/api/whoami/", true);
}

std::expected<Reply, std::string> destinations_at(const std::filesystem::path& settings) {
  // A 401 from destinations leaves the account as it is.
  return get_with_token(settings, "/api/destinations/", false);
}

std::expected<void, std::string> sign_out_at(const std::filesystem::path& settings,
                                             std::chrono::milliseconds total_limit) {
  const settings::Map map = settings::read_at(settings);
  const auto token = token_of(map);
  const auto site = site_of(map);
  // Telling the site is a courtesy: whatever happens, the token is forgotten locally.
  if (token && site) {
    // A failure to build the client, or to reach the site, is ignored just like the answer.
    if (auto http = client(total_limit)) {
      (void)http->send(Method::post, *site + "/api/sign-out/", *token, std::nullopt);
    }
  }
  // No `refused` token is passed, so whatever token the file holds at this moment is removed, even
  // one written after the read above.
  return forget(settings);
}

void forget_at(settings::Map& map) {
  // Erasing a key that is not there does nothing, so forgetting twice is harmless; `accountSite`
  // is not in this list.
  for (const char* key : {"accountToken", "accountState", "accountCache", "accountName"}) {
    map.erase(key);
  }
}

bool signed_in_at(const std::filesystem::path& settings) { return token_of(settings::read_at(settings)).has_value(); }

bool signed_in(const shell::App& app) {
  const auto path = settings::settings_path(app);
  // A configuration folder that cannot be found reads as signed out.
  return path && signed_in_at(*path);
}

}  // namespace tarn_signin::account
