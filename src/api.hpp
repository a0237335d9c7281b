// The List API gateway: the only path by which the program talks to the List service. The page
// names a method, a service path, an optional JSON body and an optional entity tag; everything
// else (the address, the token, the checks, the reply envelope) is decided here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http.hpp"
#include "session.hpp"
#include "shell/runtime.hpp"

namespace shell {
class App;
}

namespace corvane::api {

// Request and reply bodies; each limit passes when met exactly.
inline constexpr std::size_t kBodyLimit = 16 * 1024 * 1024;
inline constexpr std::size_t kEntityTagLimit = 200;
inline constexpr std::size_t kIdDigits = 20;

inline constexpr const char* kAddressInvalid = "The List API address is invalid";
inline constexpr const char* kAddressInsecure = "The List API address must use HTTPS or a local development address";
inline constexpr const char* kMethodRefused = "Corvane only sends GET, POST, PUT, PATCH and DELETE requests";
inline constexpr const char* kPathRefused = "Corvane refused a path outside its API";
inline constexpr const char* kPathInvalid = "The API path is invalid";
inline constexpr const char* kRequestTooLarge = "The request is too large";
inline constexpr const char* kEntityTagInvalid = "The entity tag is invalid";
inline constexpr const char* kSendFailure = "Could not reach Corvane. Your changes have not been replayed.";
inline constexpr const char* kResponseTooLarge = "The server response is too large";
inline constexpr const char* kIdInvalid = "A valid task or attachment ID is required";

// The envelope of one List service reply.
struct ApiResponse {
  std::uint16_t status = 0;
  // null for an empty body, the value when the whole body is JSON, else {"detail": text}.
  nlohmann::json body;
  std::optional<std::string> etag;

  // Compact, members in the order status, body, etag; objects in the body in byte-wise key order.
  std::string to_json_text() const;
};

// The built-in List API address: the maker's origin with the path "/api".
std::string default_base();

// The base address as the URL parser normalises it, with exactly one "/" at the end of its path:
// https on any host, or plain http on localhost, 127.0.0.1 or [::1]; no user, password, query or
// fragment.
std::expected<std::string, std::string> service_base(std::string_view text);

// A fresh client with the List service's limits (10 s to connect, 60 s in all).
std::expected<http::Client, std::string> client();

enum class Method { get, post, put, patch, del };
std::string_view method_name(Method method);
std::expected<Method, std::string> method(std::string_view text);

// The absolute URL of a service path under `base` (a `service_base` result), or a refusal:
// the first segment must name a collection (or the path must be "auth/me/"), no "%" before the
// query, no dot segments, no "#", "\" or control characters anywhere.
std::expected<std::string, std::string> request_url(std::string_view base, std::string_view path);

// A task or attachment id from a JSON number or text: 1 to 20 ASCII digits, not all zeros.
std::expected<std::string, std::string> id(const nlohmann::json& value);

// The Authorization header of a session's requests.
http::Header bearer(const Session& session);

// At most 200 bytes, each in 0x20..0x7E.
bool entity_tag_ok(std::string_view tag);

// The reply's ETag value when every byte is TAB or 0x20..0x7E, else nothing.
std::optional<std::string> etag_value(std::optional<std::string_view> header);

// `ApiResponse.body` for these body bytes.
nlohmann::json body_value(std::string_view bytes);

// One List service request from a known sign-in: the method and path checked, the bearer
// header, the JSON body and the entity tag set, then the reply read into its envelope. Sends
// exactly once and retries nothing.
shell::rt::Task<std::expected<ApiResponse, std::string>> request(Session session, std::string method, std::string path,
                                                                 std::optional<nlohmann::json> body,
                                                                 std::optional<std::string> if_none_match);

// The envelope of a reply whose head has arrived; reads at most kBodyLimit bytes of body.
shell::rt::Task<std::expected<ApiResponse, std::string>> response(http::Reply reply);

// The whole body of `reply` (which must outlive the await), at most `limit` bytes.
shell::rt::Task<std::expected<std::string, std::string>> bytes(http::Reply& reply, std::size_t limit);

// Attachments travel whole, at most this many bytes in either direction ("25 MB" to the user).
inline constexpr std::size_t kAttachmentLimit = 25 * 1024 * 1024;
inline constexpr const char* kUploadFailure = "Could not upload the file. Check the task before trying again.";
inline constexpr const char* kDownloadFailure = "Could not download the attachment";
inline constexpr const char* kDownloadRefused = "The attachment could not be downloaded";

// POSTs one file to the task `todo_id` as a one-part form ("file", `file_name`,
// application/octet-stream) and answers with the reply's envelope, whatever its status.
shell::rt::Task<std::expected<ApiResponse, std::string>> upload(Session session, std::string todo_id,
                                                                std::string file_name, std::string bytes);

// GETs an attachment's contents (at most kAttachmentLimit bytes). A reply outside 2xx fails
// with its body's `detail` text, else kDownloadRefused.
shell::rt::Task<std::expected<std::string, std::string>> download(Session session, std::string attachment_id);

}  // namespace corvane::api

namespace corvane {

// The `list_request` command: the reply envelope's JSON text, or the failure text. The reply is
// dropped when the sign-in changed while the request was under way.
shell::rt::Task<std::expected<std::string, std::string>> list_request(const shell::App& app, std::string method,
                                                                      std::string path,
                                                                      std::optional<nlohmann::json> body,
                                                                      std::optional<std::string> if_none_match);

}  // namespace corvane
