/*
 * Builds and checks the addresses this program sends to its web service, then sends the requests
 * and turns each reply into a status, a parsed JSON body and an entity tag. parse_absolute first
 * cleans the text the WHATWG way, then hands only the scheme and authority to curl's URL API.
 * service_base uses it to accept a base address. request_url joins a page-supplied path onto that
 * base and refuses any result outside the base's origin and path. request, upload and download
 * each make a client, build the URL, attach the bearer token and await the reply; list_request
 * wraps request with the application's session and calls unchanged on it after the reply.
 */
#include "api.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <memory>

#include "app_context.hpp"
#include "shell/json_text.hpp"
#include "tarn_signin/account.hpp"
#include "tarn_text/text.hpp"

namespace corvane::api {
namespace {

namespace rt = shell::rt;
using nlohmann::json;

using tarn_text::ascii_iequal;
using tarn_text::ascii_lower;
using tarn_text::is_control;
using tarn_text::lossy_utf8;
using tarn_text::next_code_point;
using tarn_text::trim;

// ---- URLs --------------------------------------------------------------------------------
//
// curl's URL API parses hosts (IPv4 forms, IPv6 compression, percent-decoding) and ports. The
// WHATWG steps that curl does differently are done here first, on the text: white space and
// control characters at the ends, tabs and newlines inside, any number of slashes or
// backslashes after a special scheme, "\" as a path separator, the path percent-encode set,
// dot segments (also written "%2e"), lower-case scheme and host and no default port.

struct CurlUrl {
  // Owns one CURLU handle, which is null if curl_url cannot allocate it, so each user checks
  // handle first. Copying is deleted so that curl_url_cleanup runs exactly once.
  CURLU* handle = curl_url();
  CurlUrl() = default;
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;
  ~CurlUrl() { curl_url_cleanup(handle); }

  // Returns a copy of the part and frees curl's own string. Any error code or a null result gives
  // nullopt, so an absent port or user reads as nullopt.
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* text = nullptr;
    if (curl_url_get(handle, part, &text, flags) != CURLUE_OK || !text) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
  }
};

// Result of parse_absolute. For a scheme that is not special, only scheme and query_or_fragment
// are filled.
struct Parsed {
  std::string scheme;
  std::string host;
  std::string port;  // empty: none, or the scheme's default
  std::string path;
  bool credentials = false;
  bool query_or_fragment = false;

  std::string origin() const { return scheme + "://" + host + (port.empty() ? "" : ":" + port); }
};

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// WHATWG percent-encode sets: the path set, and the query set of special schemes.
bool in_path_set(unsigned char c) {
  return c < 0x20 || c >= 0x7F || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
         c == '{' || c == '}';
}
bool in_query_set(unsigned char c) {
  return c < 0x20 || c >= 0x7F || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
}

// Each byte in the set becomes "%" plus two upper-case hex digits; a space (0x20) becomes "%20".
// Bytes of 0x80 and above are encoded one at a time, so a two-byte UTF-8 character becomes two
// escapes.
template <class InSet>
std::string percent_encode(std::string_view text, InSet in_set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (in_set(byte)) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

// The comparison ignores case, so "%2E" counts as a dot too.
bool single_dot(std::string_view s) { return s == "." || ascii_iequal(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || ascii_iequal(s, ".%2e") || ascii_iequal(s, "%2e.") || ascii_iequal(s, "%2e%2e");
}

// A special URL's path: "\" read as "/", the path set encoded, dot segments resolved.
std::string normalise_path(std::string_view raw) {
  // raw is empty or starts with "/" or "\", because the authority ends at the first of these.
  // After this replacement it starts with "/".
  std::string text(raw);
  std::ranges::replace(text, '\\', '/');
  text = percent_encode(text, in_path_set);
  std::vector<std::string_view> kept;
  // Skips the leading "/" so the first segment is the first name, not an empty string.
  std::string_view rest = text.empty() ? std::string_view() : std::string_view(text).substr(1);
  for (;;) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (double_dot(segment)) {
      // A ".." at the root pops nothing, so "/../x" gives "/x".
      if (!kept.empty()) kept.pop_back();
      // A final "." or ".." leaves an empty segment so the path keeps its trailing slash. Trace:
      // "/a/b/.." keeps [a, ""] and gives "/a/".
      if (last) kept.emplace_back();
    } else if (single_dot(segment)) {
      if (last) kept.emplace_back();
    } else {
      kept.push_back(segment);
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  std::string path;
  for (const auto& segment : kept) {
    path += '/';
    path += segment;
  }
  // No segments gives the root "/".
  return path.empty() ? "/" : path;
}

// WHATWG's forbidden domain code points, as bytes of the decoded host.
bool forbidden_in_domain(unsigned char c) {
  return c <= 0x20 || c == 0x7F || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' ||
         c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

bool hex_digit(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A host whose last label is a number is an IPv4 address or nothing. curl rewrites the valid
// ones to four decimal parts and leaves the others as names, so those are refused here.
bool host_ok(std::string_view host) {
  // A bracketed IPv6 host has already been parsed by curl and is passed through unchanged.
  if (host.starts_with('[')) return true;  // IPv6, checked by curl
  if (std::ranges::any_of(host, [](char c) { return forbidden_in_domain(static_cast<unsigned char>(c)); })) {
    return false;
  }
  std::string_view name = host;
  if (name.ends_with('.')) name.remove_suffix(1);
  // The last label is taken after one trailing dot is dropped, so "example.org." yields "org".
  const std::string_view last = name.substr(name.rfind('.') == std::string_view::npos ? 0 : name.rfind('.') + 1);
  const bool decimal = !last.empty() && std::ranges::all_of(last, ascii_digit);
  const bool hex = (last.starts_with("0x") || last.starts_with("0X")) && std::ranges::all_of(last.substr(2), hex_digit);
  // A host whose last label is neither all decimal digits nor "0x" followed by hex digits is
  // treated as a name and accepted.
  if (!decimal && !hex) return true;
  int parts = 0;
  std::string_view rest = host;
  for (;;) {
    const auto dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    if (part.empty() || part.size() > 3 || !std::ranges::all_of(part, ascii_digit) ||
        std::stoi(std::string(part)) > 255) {
      return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// An absolute URL, or nothing when it does not parse.
std::optional<Parsed> parse_absolute(std::string_view input) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  for (const char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }

  // A scheme is a letter followed by letters, digits, "+", "-" or ".", and it ends at a colon.
  // "1http:" and text with no colon give nullopt.
  if (text.empty() || !ascii_alpha(text[0])) return std::nullopt;
  std::size_t colon = 1;
  while (colon < text.size() && (ascii_alpha(text[colon]) || ascii_digit(text[colon]) || text[colon] == '+' ||
                                 text[colon] == '-' || text[colon] == '.')) {
    ++colon;
  }
  if (colon >= text.size() || text[colon] != ':') return std::nullopt;

  Parsed parsed;
  // The scheme is lower-cased so "HTTPS" matches is_special and later equality checks.
  std::ranges::transform(text.substr(0, colon), std::back_inserter(parsed.scheme), ascii_lower);
  std::string_view rest = std::string_view(text).substr(colon + 1);
  if (!is_special(parsed.scheme)) {
    // Opaque to this program: such an address is refused for its scheme, not parsed further.
    parsed.query_or_fragment = rest.find_first_of("?#") != std::string_view::npos;
    return parsed;
  }
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  const auto authority_end = rest.find_first_of("/\\?#");
  const std::string_view authority = rest.substr(0, authority_end);
  const std::string_view tail =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  const auto path_end = tail.find_first_of("?#");
  // A query or fragment is only noted here. Its text is kept out of the path and is never parsed.
  parsed.query_or_fragment = path_end != std::string_view::npos;
  parsed.path = normalise_path(tail.substr(0, path_end));

  CurlUrl url;
  if (!url.handle) return std::nullopt;
  const std::string candidate = parsed.scheme + "://" + std::string(authority) + "/";
  if (curl_url_set(url.handle, CURLUPART_URL, candidate.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  auto host = url.get(CURLUPART_HOST);
  if (!host || host->empty() || !host_ok(*host)) return std::nullopt;
  std::ranges::transform(*host, std::back_inserter(parsed.host), ascii_lower);
  parsed.port = url.get(CURLUPART_PORT, CURLU_NO_DEFAULT_PORT).value_or("");
  const auto user = url.get(CURLUPART_USER);
  const auto password = url.get(CURLUPART_PASSWORD);
  parsed.credentials = (user && !user->empty()) || (password && !password->empty());
  return parsed;
}

// No "#", "\", C0 or C1 control character and no bytes that are not UTF-8 anywhere in a
// request path.
bool path_characters_ok(std::string_view text) {
  // next_code_point advances pos over one code point. The whole path, query included, is checked,
  // and the first ill-formed sequence, control character, "#" or "\" refuses it.
  std::size_t pos = 0;
  while (pos < text.size()) {
    bool ill_formed = false;
    const char32_t c = next_code_point(text, pos, &ill_formed);
    if (ill_formed || is_control(c) || c == '#' || c == '\\') return false;
  }
  return true;
}

// The first segment of a request path must be one of these names; the only other accepted path is
// the exact text "auth/me/".
constexpr std::array<std::string_view, 7> kCollections = {
    "todos", "shares", "categories", "invitations", "attachments", "public-links", "calendar-events"};

bool path_inside_api(std::string_view path_part) {
  const std::string_view first = path_part.substr(0, path_part.find('/'));
  if (path_part != "auth/me/" && std::ranges::find(kCollections, first) == kCollections.end()) return false;
  if (path_part.find('%') != std::string_view::npos) return false;
  std::string_view rest = path_part;
  for (;;) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

// ---- Replies -----------------------------------------------------------------------------

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

// The object is written by hand as {"status":…,"body":…,"etag":…}. A missing entity tag becomes
// null, and dump replaces invalid UTF-8 instead of throwing.
std::string ApiResponse::to_json_text() const {
  std::string out = "{\"status\":" + std::to_string(status) + ",\"body\":" + dump(body) + ",\"etag\":";
  out += etag ? dump(json(*etag)) : "null";
  out += '}';
  return out;
}

std::string default_base() { return std::string(kServiceOrigin) + "/api"; }

std::expected<std::string, std::string> service_base(std::string_view text) {
  const auto parsed = parse_absolute(trim(text));
  if (!parsed) return std::unexpected(std::string(kAddressInvalid));
  const bool local = parsed->host == "localhost" || parsed->host == "127.0.0.1" || parsed->host == "[::1]";
  if (!(parsed->scheme == "https" || (parsed->scheme == "http" && local))) {
    return std::unexpected(std::string(kAddressInsecure));
  }
  if (parsed->credentials || parsed->query_or_fragment) return std::unexpected(std::string(kAddressInsecure));
  std::string path = parsed->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  return parsed->origin() + path + "/";
}

// The TLS provider is installed before each client is made. A failure text gets a prefix meant for
// the page.
std::expected<http::Client, std::string> client() {
  tarn_signin::account::install_tls_provider();
  auto made = http::client(http::Limits{});
  if (!made) return std::unexpected("Could not start a connection: " + made.error());
  return std::move(*made);
}

std::string_view method_name(Method method) {
  switch (method) {
    case Method::get:
      return "GET";
    case Method::post:
      return "POST";
    case Method::put:
      return "PUT";
    case Method::patch:
      return "PATCH";
    case Method::del:
      return "DELETE";
  }
  // Reached only for a value outside the enumerators.
  return "GET";
}

// Names must match exactly, so "get" is refused.
std::expected<Method, std::string> method(std::string_view text) {
  for (const Method m : {Method::get, Method::post, Method::put, Method::patch, Method::del}) {
    if (text == method_name(m)) return m;
  }
  return std::unexpected(std::string(kMethodRefused));
}

std::expected<std::string, std::string> request_url(std::string_view base, std::string_view path) {
  const auto question = path.find('?');
  const std::string_view path_part = path.substr(0, question);
  if (!path_inside_api(path_part) || !path_characters_ok(path)) return std::unexpected(std::string(kPathRefused));

  const auto parsed_base = parse_absolute(base);
  CurlUrl url;
  if (!parsed_base || !url.handle) return std::unexpected(std::string(kPathInvalid));
  std::string relative = percent_encode(path_part, in_path_set);
  if (question != std::string_view::npos) relative += "?" + percent_encode(path.substr(question + 1), in_query_set);
  const std::string base_text(base);
  // Setting the relative reference on a handle that already holds the base makes curl resolve it
  // against that base, so the order of these two calls matters.
  if (curl_url_set(url.handle, CURLUPART_URL, base_text.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.handle, CURLUPART_URL, relative.c_str(), 0) != CURLUE_OK) {
    return std::unexpected(std::string(kPathInvalid));
  }
  // The default port is dropped here as it was when the base was parsed, so the origins below
  // compare like with like.
  auto joined = url.get(CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  const auto joined_parsed = joined ? parse_absolute(*joined) : std::nullopt;
  if (!joined_parsed) return std::unexpected(std::string(kPathInvalid));
  // The joined URL is parsed again. It must keep the base's origin, and its normalised path must
  // start with the base's normalised path.
  if (joined_parsed->origin() != parsed_base->origin() || !joined_parsed->path.starts_with(parsed_base->path)) {
    return std::unexpected(std::string(kPathRefused));
  }
  return std::move(*joined);
}

// A number is dumped to text, so 12.5, -3 and 1e+20 fail the digits test. Leading zeros pass
// ("007"), but all zeros ("000"), empty text and more than kIdDigits digits are refused.
std::expected<std::string, std::string> id(const json& value) {
  std::string text;
  if (value.is_number()) {
    text = dump(value);
  } else if (value.is_string()) {
    text = value.get<std::string>();
  } else {
    return std::unexpected(std::string(kIdInvalid));
  }
  const bool digits = std::ranges::all_of(text, ascii_digit);
  const bool zeros = std::ranges::all_of(text, [](char c) { return c == '0'; });
  if (text.empty() || text.size() > kIdDigits || !digits || zeros) return std::unexpected(std::string(kIdInvalid));
  return text;
}

http::Header bearer(const Session& session) { return {"Authorization", "Bearer " + session.token}; }

// Only printable ASCII with no tab is allowed, so no CR or LF can reach the If-None-Match header
// line.
bool entity_tag_ok(std::string_view tag) {
  return tag.size() <= kEntityTagLimit && std::ranges::all_of(tag, [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// A received ETag may also contain tabs. Any other byte outside printable ASCII makes it read as
// absent rather than failing the reply.
std::optional<std::string> etag_value(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  const bool visible = std::ranges::all_of(*header, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
  if (!visible) return std::nullopt;
  return std::string(*header);
}

// An empty body becomes JSON null. A body that does not parse whole becomes {"detail": text}, with
// invalid UTF-8 replaced.
json body_value(std::string_view bytes) {
  if (bytes.empty()) return nullptr;
  // The whole body or nothing: a JSON value followed by a NUL and an error page is no JSON.
  json value = shell::json_text::parse(bytes);
  if (!value.is_discarded()) return value;
  return json::object({{"detail", lossy_utf8(bytes)}});
}

// Reads at most limit bytes. Going over maps to a fixed text, and other read failures keep the
// client's text after a prefix.
rt::Task<std::expected<std::string, std::string>> bytes(http::Reply& reply, std::size_t limit) {
  auto body = co_await reply.body(limit);
  if (body) co_return std::move(*body);
  if (body.error().kind == http::BodyError::Kind::too_large) co_return std::unexpected(std::string(kResponseTooLarge));
  co_return std::unexpected("Could not read the response: " + body.error().text);
}

// Status and ETag come from the head before the body is read. A failed body read discards the
// whole response.
rt::Task<std::expected<ApiResponse, std::string>> response(http::Reply reply) {
  ApiResponse out;
  out.status = reply.status();
  out.etag = etag_value(reply.header("ETag"));
  auto body = co_await bytes(reply, kBodyLimit);
  if (!body) co_return std::unexpected(std::move(body.error()));
  out.body = body_value(*body);
  co_return out;
}

// Every check runs before anything is sent: the client, the method name, the URL, the body size
// against kBodyLimit and the entity tag. A request that fails any of them never reaches the
// network.
rt::Task<std::expected<ApiResponse, std::string>> request(Session session, std::string method_text, std::string path,
                                                          std::optional<json> body,
                                                          std::optional<std::string> if_none_match) {
  auto made = client();
  if (!made) co_return std::unexpected(std::move(made.error()));
  if (auto checked = method(method_text); !checked) co_return std::unexpected(std::move(checked.error()));
  auto url = request_url(session.base, path);
  if (!url) co_return std::unexpected(std::move(url.error()));

  http::Request request;
  request.method = std::move(method_text);
  request.url = std::move(*url);
  request.headers.push_back(bearer(session));
  if (body) {
    std::string text = dump(*body);
    if (text.size() > kBodyLimit) co_return std::unexpected(std::string(kRequestTooLarge));
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = std::move(text);
  }
  if (if_none_match) {
    if (!entity_tag_ok(*if_none_match)) co_return std::unexpected(std::string(kEntityTagInvalid));
    request.headers.push_back({"If-None-Match", std::move(*if_none_match)});
  }

  auto head = co_await made->send(std::move(request));
  // Whatever went wrong before the reply's head, the page gets one text: the service may or
  // may not have seen the request, and the client's own words would not help the user.
  if (!head) co_return std::unexpected(std::string(kSendFailure));
  co_return co_await response(std::move(*head));
}

rt::Task<std::expected<ApiResponse, std::string>> upload(Session session, std::string todo_id, std::string file_name,
                                                         std::string bytes) {
  http::Request request;
  request.form = http::FilePart{"file", std::move(file_name), "application/octet-stream", std::move(bytes)};
  auto made = client();
  if (!made) co_return std::unexpected(std::move(made.error()));
  auto url = request_url(session.base, "todos/" + todo_id + "/attachments/");
  if (!url) co_return std::unexpected(std::move(url.error()));
  request.method = "POST";
  request.url = std::move(*url);
  request.headers.push_back(bearer(session));
  auto head = co_await made->send(std::move(request));
  if (!head) co_return std::unexpected(std::string(kUploadFailure));
  co_return co_await response(std::move(*head));
}

rt::Task<std::expected<std::string, std::string>> download(Session session, std::string attachment_id) {
  auto made = client();
  if (!made) co_return std::unexpected(std::move(made.error()));
  auto url = request_url(session.base, "attachments/" + attachment_id + "/download/");
  if (!url) co_return std::unexpected(std::move(url.error()));
  http::Request request;
  request.method = "GET";
  request.url = std::move(*url);
  request.headers.push_back(bearer(session));
  auto head = co_await made->send(std::move(request));
  if (!head) co_return std::unexpected(std::string(kDownloadFailure));
  // A 2xx reply returns its raw bytes up to kAttachmentLimit. Any other status is parsed as a
  // response, and its string "detail" becomes the error text when present.
  if (head->status() >= 200 && head->status() <= 299) co_return co_await bytes(*head, kAttachmentLimit);
  auto refused = co_await response(std::move(*head));
  if (!refused) co_return std::unexpected(std::move(refused.error()));
  if (refused->body.is_object()) {
    const auto detail = refused->body.find("detail");
    if (detail != refused->body.end() && detail->is_string()) co_return std::unexpected(detail->get<std::string>());
  }
  co_return std::unexpected(std::string(kDownloadRefused));
}

}  // namespace corvane::api

namespace corvane {

shell::rt::Task<std::expected<std::string, std::string>> list_request(const shell::App& app, std::string method,
                                                                      std::string path,
                                                                      std::optional<nlohmann::json> body,
                                                                      std::optional<std::string> if_none_match) {
  // The session comes from the application before the request is sent. After the reply, unchanged
  // is checked against that same session, and an error there drops the reply.
  auto started = session(app);
  if (!started) co_return std::unexpected(std::move(started.error()));
  auto reply =
      co_await api::request(*started, std::move(method), std::move(path), std::move(body), std::move(if_none_match));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (auto same = unchanged(app, *started); !same) co_return std::unexpected(std::move(same.error()));
  co_return reply->to_json_text();
}

}  // namespace corvane
