/*
 * Tests for the List service gateway, from its pure checks up to whole requests. The first group
 * calls the address, path, method, id and entity-tag checks, and the body and envelope encoders,
 * directly with tables of inputs and expected text. The Gateway fixture sends whole requests
 * through corvane::list_request to a seeded local service and reads the service's request log to
 * see what went out. The Wire fixture uses a raw HTTP server to cover framing, limits, timeouts
 * and sign-in changes that the service cannot produce. Both fixtures point XDG_CONFIG_HOME at a
 * fresh temporary directory, so settings written in one test never reach another.
 */
#include "api.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "router.hpp"
#include "shell/app.hpp"
#include "support/local_service.hpp"
#include "support/raw_http_server.hpp"
#include "support/routed.hpp"
#include "support/scratch.hpp"
#include "tarn_signin/settings.hpp"

namespace api = corvane::api;
namespace http = corvane::http;
namespace rt = shell::rt;
namespace settings = tarn_signin::settings;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// 1,048,576 bytes, so 16 * kMiB is 16,777,216, the size limit the gateway tests probe on both
// sides.
constexpr std::size_t kMiB = 1024 * 1024;

// A successful result's value, or the failure text marked as such.
template <class T>
std::string text_of(const std::expected<T, std::string>& result) {
  if (result) return *result;
  return "failure: " + result.error();
}
// Builds the same "failure: " prefix as text_of, so a success and a refusal can both be compared
// as one expected string.
std::string failure(const std::string& text) { return "failure: " + text; }

// ---- Address rules -----------------------------------------------------------------------

struct BaseCase {
  // The raw text given to api::service_base, which may contain surrounding spaces, odd slashes or
  // non-ASCII characters.
  std::string input;
  // A success is always the normalised base with exactly one trailing slash, so request paths can
  // be appended to it directly.
  std::string expected;  // the base text, or failure(...)
};

TEST(ServiceBase, NormalisesOrRefusesEachAddress) {
  const std::string invalid = failure(api::kAddressInvalid);
  const std::string insecure = failure(api::kAddressInsecure);
  const std::vector<BaseCase> cases = {
      {"http://localhost:8000/api", "http://localhost:8000/api/"},
      {"http://127.0.0.1:9/api/", "http://127.0.0.1:9/api/"},
      {"http://[::1]:8080/api", "http://[::1]:8080/api/"},
      {"https://tarnwick.com/api", "https://tarnwick.com/api/"},
      {"https://tarnwick.com", "https://tarnwick.com/"},
      {"https://tarnwick.com/api///", "https://tarnwick.com/api/"},
      {" \t https://tarnwick.com/api \n", "https://tarnwick.com/api/"},
      {"\u00a0https://tarnwick.com/api\u3000", "https://tarnwick.com/api/"},
      // Scheme and host in lower case, the scheme's default port dropped, the path kept as written.
      {"HTTPS://Tarnwick.COM:443/Api", "https://tarnwick.com/Api/"},
      {"http://LOCALHOST:80/api", "http://localhost/api/"},
      // Host forms the parser rewrites before the local-host rule looks at them.
      {"http://127.1:8000/api", "http://127.0.0.1:8000/api/"},
      {"http://0x7f.0.0.1/api", "http://127.0.0.1/api/"},
      {"http://[0:0::1]/api", "http://[::1]/api/"},
      // Slashes, backslashes, dot segments and the path percent-encode set.
      {"https:tarnwick.com/api", "https://tarnwick.com/api/"},
      {"https:\\\\tarnwick.com\\v1\\api", "https://tarnwick.com/v1/api/"},
      {"https://tarnwick.com/a/../b/./api", "https://tarnwick.com/b/api/"},
      {"https://tarnwick.com/a/%2E%2e/api", "https://tarnwick.com/api/"},
      {"https://tarnwick.com/my api/\u00e4", "https://tarnwick.com/my%20api/%C3%A4/"},
      {"https://tarn\twick.com/api", "https://tarnwick.com/api/"},
      {"https://@tarnwick.com/api", "https://tarnwick.com/api/"},
      {"https://%74arnwick.com/api", "https://tarnwick.com/api/"},
      {"https://tarnwick.com:0443/api", "https://tarnwick.com/api/"},
      {"https://tarnwick.com:8443/api", "https://tarnwick.com:8443/api/"},
      // Refused for where they point.
      {"http://tarnwick.com/api", insecure},
      {"http://localhost.:8000/api", insecure},
      {"http://127.0.0.2/api", insecure},
      {"ftp://tarnwick.com/api", insecure},
      {"javascript:alert(1)", insecure},
      {"file:///etc/passwd", insecure},
      {"https://tarnwick.com/api?x=1", insecure},
      {"https://tarnwick.com/api?", insecure},
      {"https://tarnwick.com/api#top", insecure},
      {"https://tarnwick.com/api#", insecure},
      {"https://ann@tarnwick.com/api", insecure},
      {"https://:secret@tarnwick.com/api", insecure},
      // Not absolute addresses at all.
      {"", invalid},
      {"   ", invalid},
      {"tarnwick.com/api", invalid},
      {"/api", invalid},
      {"https://", invalid},
      {"https://tarnwick.com:65536/api", invalid},
      {"1https://tarnwick.com", invalid},
      // Hosts a WHATWG parser refuses: forbidden code points, numbers that are no IPv4 address.
      {"https://tarn|wick.com/api", invalid},
      {"https://tarn<wick.com/api", invalid},
      {"https://tarn%20wick.com/api", invalid},
      {"https://1.2.3.256/api", invalid},
      {"https://1.2.3.4.5/api", invalid},
      {"https://0x100000000/api", invalid},
  };
  // The input is streamed into the message so that a failure names the case that broke.
  for (const auto& c : cases) EXPECT_EQ(text_of(api::service_base(c.input)), c.expected) << c.input;
}

// default_base itself carries no trailing slash; only service_base adds one, as the second check
// shows.
TEST(ServiceBase, BuiltInDefaultIsTheMakersOriginUnderApi) {
  EXPECT_EQ(api::default_base(), "https://tarnwick.com/api");
  EXPECT_EQ(text_of(api::service_base(api::default_base())), "https://tarnwick.com/api/");
}

struct PathCase {
  std::string path;
  std::string expected;  // the URL after the base, or failure(...)
};

TEST(RequestUrl, KeepsEveryRequestUnderTheApi) {
  const std::string refused = failure(api::kPathRefused);
  const std::vector<PathCase> cases = {
      {"todos", "todos"},
      {"todos/", "todos/"},
      {"todos/12/", "todos/12/"},
      {"todos?scope=all", "todos?scope=all"},
      {"todos/?scope=all", "todos/?scope=all"},
      {"calendar-events/?from=2024-03-01&to=2024-03-31", "calendar-events/?from=2024-03-01&to=2024-03-31"},
      {"auth/me/", "auth/me/"},
      {"public-links/3/rotate/", "public-links/3/rotate/"},
      {"invitations/4/accept/", "invitations/4/accept/"},
      {"shares/?todo=1", "shares/?todo=1"},
      {"categories/", "categories/"},
      {"attachments/storage/?todo=1", "attachments/storage/?todo=1"},
      // The query may carry escapes; nothing before it may.
      {"todos/?q=%41%zz", "todos/?q=%41%zz"},
      {"todos/?q=a/../b", "todos/?q=a/../b"},
      {"todos/?next=https://elsewhere.test/", "todos/?next=https://elsewhere.test/"},
      // What the URL parser percent-encodes on the way.
      {"todos/?q=a b'\"<>", "todos/?q=a%20b%27%22%3C%3E"},
      {"todos/?q=\u00e9", "todos/?q=%C3%A9"},
      {"todos/a b{}`/", "todos/a%20b%7B%7D%60/"},
      {"todos/\u00e9/", "todos/%C3%A9/"},
      // Outside the collections or the account's record.
      {"auth/me", refused},
      {"auth/me/x", refused},
      {"auth/", refused},
      {"/todos/", refused},
      {"", refused},
      {"?todos", refused},
      {"users/", refused},
      {"Todos/", refused},
      {"todos:x/", refused},
      {"token/", refused},
      // Escapes, dot segments and characters that would change the URL's meaning.
      {"todos/%2e%2e/auth/", refused},
      {"todos%2F..%2F", refused},
      {"todos/../auth/me/", refused},
      {"todos/./", refused},
      {"todos/..", refused},
      {"todos/#x", refused},
      {"todos/?q=#x", refused},
      {"todos\\..\\token/", refused},
      {"todos/?q=\\", refused},
      {"todos/\x01", refused},
      {"todos/?q=\x1f", refused},
      {"todos/?q=\x7f", refused},
      {"todos/\u0085/", refused},
      {"todos/?q=\u009f", refused},
      {"todos/\xff/", refused},
  };
  // The same table runs against two bases, one with a port and an extra path segment. This shows
  // that request_url only appends the checked path and never rereads the base.
  for (const std::string base : {"https://tarnwick.com/api/", "http://127.0.0.1:8000/v1/api/"}) {
    for (const auto& c : cases) {
      const std::string expected = c.expected.starts_with("failure: ") ? c.expected : base + c.expected;
      EXPECT_EQ(text_of(api::request_url(base, c.path)), expected) << base << " + " << c.path;
    }
  }
}

// The first loop also checks that method_name turns each accepted method back into exactly the
// text that produced it.
TEST(Method, OnlyTheFiveNamesInUpperCase) {
  for (const std::string name : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    auto m = api::method(name);
    ASSERT_TRUE(m) << name;
    EXPECT_EQ(api::method_name(*m), name);
  }
  // Lower case, mixed case, other HTTP verbs, an empty name and names with trailing whitespace all
  // give the one kMethodRefused text.
  for (const std::string name : {"get", "Post", "HEAD", "OPTIONS", "TRACE", "CONNECT", "", "GET ", "DELETE\n"}) {
    const auto m = api::method(name);
    ASSERT_FALSE(m) << name;
    EXPECT_EQ(m.error(), api::kMethodRefused);
  }
}

// An accepted id is returned as the digits as written, leading zeros kept ("0042"). The largest
// unsigned 64-bit integer passes as a number, and 20 digits pass as text while 21 are refused. An
// all-zero value, a float (even 42.0), a negative, a bool, null, an array and non-ASCII digits are
// all refused.
TEST(Id, DigitsFromANumberOrAText) {
  const std::vector<std::pair<json, std::string>> cases = {
      {42, "42"},
      {"0042", "0042"},
      {"1", "1"},
      {json(18446744073709551615ull), "18446744073709551615"},
      {"12345678901234567890", "12345678901234567890"},
      {"123456789012345678901", failure(api::kIdInvalid)},
      {"0", failure(api::kIdInvalid)},
      {"000", failure(api::kIdInvalid)},
      {0, failure(api::kIdInvalid)},
      {"", failure(api::kIdInvalid)},
      {4.5, failure(api::kIdInvalid)},
      {42.0, failure(api::kIdInvalid)},
      {-1, failure(api::kIdInvalid)},
      {" 42", failure(api::kIdInvalid)},
      {"4a", failure(api::kIdInvalid)},
      {"\u0664\u0662", failure(api::kIdInvalid)},
      {true, failure(api::kIdInvalid)},
      {nullptr, failure(api::kIdInvalid)},
      {json::array({1}), failure(api::kIdInvalid)},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(text_of(api::id(value)), expected) << value.dump();
}

// Checks a tag the caller wants to send. An empty tag is allowed and 200 bytes is the maximum: 200
// passes, 201 fails.
TEST(EntityTag, UpTo200VisibleAsciiBytes) {
  EXPECT_TRUE(api::entity_tag_ok(""));
  EXPECT_TRUE(api::entity_tag_ok("W/\"abc\""));
  EXPECT_TRUE(api::entity_tag_ok(std::string(200, 'a')));
  EXPECT_FALSE(api::entity_tag_ok(std::string(201, 'a')));
  // Tab, CR LF, DEL, a UTF-8 multibyte sequence and a NUL byte are each refused. The CR LF case
  // would otherwise add a header line of its own.
  for (const std::string& bad :
       std::vector<std::string>{"a\tb", "a\r\nX-Evil: 1", "\x7f", "\xc3\xa9", std::string(1, '\0')}) {
    EXPECT_FALSE(api::entity_tag_ok(bad)) << bad;
  }
}

// Checks the ETag read from a reply. Unlike entity_tag_ok it lets a tab through, and a tag it
// refuses becomes nullopt rather than an error.
TEST(EtagValue, VisibleAsciiAndTabOnly) {
  EXPECT_EQ(api::etag_value(std::nullopt), std::nullopt);
  EXPECT_EQ(api::etag_value(""), "");
  EXPECT_EQ(api::etag_value("\"abc\""), "\"abc\"");
  EXPECT_EQ(api::etag_value("a\tb"), "a\tb");
  EXPECT_EQ(api::etag_value("\"caf\xe9\""), std::nullopt);
  EXPECT_EQ(api::etag_value("a\x7f"), std::nullopt);
  EXPECT_EQ(api::etag_value(std::string_view("a\0b", 3)), std::nullopt);
}

// A body that parses as JSON in full is returned parsed; anything else is wrapped as {"detail":
// text}. An empty body counts as JSON null.
TEST(BodyValue, JsonWhenTheWholeBodyIsJsonElseDetail) {
  // Builds depth levels of nested empty arrays; the cases show that 128 levels still parse and 129
  // fall back to detail.
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "null"},
      {"null", "null"},
      {" \r\n\t[1, 2] \n", "[1,2]"},
      {"{\"b\":1,\"a\":{\"d\":2,\"c\":3},\"B\":0}", "{\"B\":0,\"a\":{\"c\":3,\"d\":2},\"b\":1}"},
      {"\"caf\xc3\xa9\"", "\"caf\xc3\xa9\""},
      {"<html><body>Bad gateway</body></html>", "{\"detail\":\"<html><body>Bad gateway</body></html>\"}"},
      {"{} trailing", "{\"detail\":\"{} trailing\"}"},
      {"{\"a\":1", "{\"detail\":\"{\\\"a\\\":1\"}"},
      {"\"caf\xe9\"", "{\"detail\":\"\\\"caf\xef\xbf\xbd\\\"\"}"},
      {"\xef\xbb\xbf{}", "{\"detail\":\"\xef\xbb\xbf{}\"}"},
      {"// comment\n{}", "{\"detail\":\"// comment\\n{}\"}"},
      {nested(128), json::parse(nested(128)).dump()},
      {nested(129), json{{"detail", nested(129)}}.dump()},
      {std::string("{\"a\":1}\0<html>", 14), json{{"detail", std::string("{\"a\":1}\0<html>", 14)}}.dump()},
  };
  // Comparing dump() output also checks key order: the output is sorted byte-wise, so "B" comes
  // before "a". Invalid UTF-8 inside a detail is dumped with a replacement character instead of
  // failing.
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(api::body_value(bytes).dump(), expected) << bytes;
}

// The envelope text is always status, then body, then etag, whatever the body holds. A missing tag
// dumps as null, and an empty tag as "".
TEST(ApiResponseJson, StatusBodyEtagInThatOrder) {
  EXPECT_EQ((api::ApiResponse{200, json::array(), std::nullopt}.to_json_text()),
            "{\"status\":200,\"body\":[],\"etag\":null}");
  // The tab inside the tag comes out escaped as \t, so the envelope is still one valid JSON text.
  EXPECT_EQ((api::ApiResponse{304, nullptr, "\"a\tb\""}.to_json_text()),
            "{\"status\":304,\"body\":null,\"etag\":\"\\\"a\\tb\\\"\"}");
  // Keys inside the body are sorted at every level ("b" before "z"), even though the envelope's
  // own keys keep their fixed order.
  EXPECT_EQ((api::ApiResponse{502, json{{"detail", "caf\xc3\xa9"}, {"a", {{"z", 1}, {"b", 2}}}}, ""}.to_json_text()),
            "{\"status\":502,\"body\":{\"a\":{\"b\":2,\"z\":1},\"detail\":\"caf\xc3\xa9\"},\"etag\":\"\"}");
}

// ---- The gateway against the local List service -------------------------------------------

shell::Context test_context() {
  // Only the identifier is set; the settings file location is expected to come from it together
  // with XDG_CONFIG_HOME.
  shell::Context context;
  context.identifier = "org.tarnwick.list";
  return context;
}

// A loopback port with nothing listening on it.
std::uint16_t closed_port() {
  // A listening port is not needed: binding with sin_port left at zero makes the kernel choose a
  // free loopback port.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // getsockname needs the buffer length in and out; it writes back the port the kernel chose.
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // Once the socket is closed nothing listens there, so a connection to that port is refused and
  // the test gets a send failure quickly rather than a timeout.
  return ntohs(address.sin_port);
}

class Gateway : public ::testing::Test {
 protected:
  // Order matters here: the settings must exist before any call, because list_request reads the
  // token and base from them on every call.
  void SetUp() override {
    service.seed({{"users", {{{"key", "ann"}, {"username", "ann"}, {"token", "ann-token"}}}},
                  {"todos",
                   {{{"key", "t1"}, {"owner", "ann"}, {"title", "First"}},
                    {{"key", "t2"}, {"owner", "ann"}, {"title", "Second"}}}}});
    set("accountToken", "ann-token");
    set("listApiBase", service.origin() + "/api");
    // Emptied after seeding so each test's log holds only the requests the test itself made;
    // only_logged_request depends on this.
    service.clear_log();
  }

  // ASSERT inside a void helper stops only this helper, but the test is still marked failed.
  void set(const std::string& key, const json& value) { ASSERT_TRUE(settings::set(app, key, value)); }

  // Runs the coroutine on the runtime and blocks until it is done. A refusal comes back as the
  // error text, while every HTTP reply, whatever its status, comes back as envelope text.
  std::expected<std::string, std::string> call(std::string method, std::string path,
                                               std::optional<json> body = std::nullopt,
                                               std::optional<std::string> etag = std::nullopt) {
    // Arguments are moved into the coroutine so it owns its inputs for as long as it runs.
    return rt::spawn(corvane::list_request(app, std::move(method), std::move(path), std::move(body), std::move(etag)))
        .join();
  }

  // The reply envelope, or a test failure.
  json envelope(const std::expected<std::string, std::string>& result) {
    EXPECT_TRUE(result) << result.error();
    return result ? json::parse(*result) : json();
  }

  // Expects exactly one entry, which proves the call made no retry and followed no redirect. An
  // empty object is returned on an empty log so the test can go on and report more.
  json only_logged_request() {
    const json log = service.log();
    EXPECT_EQ(log.size(), 1u) << log.dump();
    return log.empty() ? json::object() : log[0];
  }

  // Declaration order sets up the members in order: the directory exists and XDG_CONFIG_HOME
  // points at it before app is built. They are torn down in reverse.
  support::TempDir home;
  // Restores the previous XDG_CONFIG_HOME when the fixture is destroyed.
  support::ScopedEnv config{"XDG_CONFIG_HOME", home.path().string()};
  // Built after config, so the app's settings go to the temporary directory.
  shell::App app{test_context()};
  support::LocalService service;
};

// Also checks what the client left out: the only request header set here is the Bearer token,
// taken verbatim from the settings.
TEST_F(Gateway, SendsOneBearerRequestAndAnswersTheEnvelope) {
  const auto result = call("GET", "todos/?scope=all");
  const json reply = envelope(result);
  // The check is on the raw text rather than the parsed reply, so it also pins down the key order
  // and the object body.
  EXPECT_TRUE(result->starts_with("{\"status\":200,\"body\":{")) << *result;
  EXPECT_EQ(reply["body"]["count"], 2);
  EXPECT_EQ(reply["body"]["results"][0]["title"], "First");
  ASSERT_TRUE(reply["etag"].is_string());

  // The logged path shows the query passed through unchanged after the /api prefix.
  const json sent = only_logged_request();
  EXPECT_EQ(sent["method"], "GET");
  EXPECT_EQ(sent["path"], "/api/todos/?scope=all");
  EXPECT_EQ(sent["headers"]["authorization"], "Bearer ann-token");
  // Nothing of the client's own: no User-Agent, no Expect, no body headers on a GET.
  EXPECT_FALSE(sent["headers"].contains("user-agent")) << sent.dump();
  EXPECT_FALSE(sent["headers"].contains("expect")) << sent.dump();
  EXPECT_FALSE(sent["headers"].contains("content-type")) << sent.dump();
  EXPECT_EQ(sent["body_size"], 0);
}

// A second GET carrying the first reply's tag gets 304. The envelope then has a null body and the
// same tag.
TEST_F(Gateway, EntityTagRoundTripGives304WithTheTag) {
  const json first = envelope(call("GET", "todos/"));
  const std::string tag = first["etag"];
  const auto second = call("GET", "todos/", std::nullopt, tag);
  ASSERT_TRUE(second) << second.error();
  // json(tag).dump() quotes and escapes the tag exactly as to_json_text does.
  EXPECT_EQ(*second, "{\"status\":304,\"body\":null,\"etag\":" + json(tag).dump() + "}");
  // Index 1 is the conditional request, since the log was cleared before the first call.
  EXPECT_EQ(service.log()[1]["headers"]["if-none-match"], tag);
}

// An empty tag passes entity_tag_ok, and it is sent as an empty If-None-Match header rather than
// being dropped.
TEST_F(Gateway, EmptyEntityTagIsSentAsAnEmptyHeader) {
  envelope(call("GET", "todos/", std::nullopt, ""));
  const json sent = only_logged_request();
  ASSERT_TRUE(sent["headers"].contains("if-none-match")) << sent.dump();
  EXPECT_EQ(sent["headers"]["if-none-match"], "");
}

// The body is sent as compact JSON with keys sorted, and non-ASCII text is kept as UTF-8 rather
// than escaped.
TEST_F(Gateway, JsonBodyGoesAsApplicationJsonInCompactForm) {
  const json reply = envelope(call("POST", "todos/", json{{"title", "Caf\u00e9"}, {"priority", 1}}));
  EXPECT_EQ(reply["status"], 201);
  EXPECT_EQ(reply["body"]["title"], "Caf\u00e9");
  const json sent = only_logged_request();
  EXPECT_EQ(sent["headers"]["content-type"], "application/json");
  // "priority" comes before "title" because the object's keys are sorted, not kept in the order
  // the test wrote them.
  EXPECT_EQ(sent["body_excerpt"], "{\"priority\":1,\"title\":\"Caf\u00e9\"}");
}

// Error statuses, HTML, non-JSON and an empty 204 all come back as successful envelopes; only
// refusals and transport failures are failures. A non-ASCII ETag from the server is dropped to
// null.
TEST_F(Gateway, ServiceRepliesOfEveryKindAreNormalReplies) {
  const std::string html = "<html><body><h1>502 Bad Gateway</h1></body></html>";
  service.fault({{"path", "/api/todos/"}, {"kind", "status"}, {"status", 502}, {"body", html}});
  EXPECT_EQ(text_of(call("GET", "todos/")),
            "{\"status\":502,\"body\":{\"detail\":" + json(html).dump() + "},\"etag\":null}");

  service.fault({{"path", "/api/todos/"}, {"kind", "non_json"}});
  EXPECT_EQ(text_of(call("GET", "todos/")),
            "{\"status\":200,\"body\":{\"detail\":\"This is not JSON.\"},\"etag\":null}");

  service.fault({{"path", "/api/todos/"}, {"kind", "unauthorized"}});
  EXPECT_EQ(text_of(call("GET", "todos/")), "{\"status\":401,\"body\":{\"detail\":\"Invalid token.\"},\"etag\":null}");

  // A literal "null" body and a missing body both give body null, so the envelope cannot tell them
  // apart.
  service.fault({{"path", "/api/todos/"}, {"kind", "status"}, {"status", 200}, {"body", "null"}});
  EXPECT_EQ(text_of(call("GET", "todos/")), "{\"status\":200,\"body\":null,\"etag\":null}");

  // The ETag holds a non-ASCII character, which etag_value refuses, so the reply below has etag
  // null while the status and body are kept.
  service.fault({{"path", "/api/todos/"},
                 {"kind", "status"},
                 {"status", 200},
                 {"json", {{"ok", true}}},
                 {"headers", {{"ETag", "\"caf\u00e9\""}}}});
  EXPECT_EQ(text_of(call("GET", "todos/")), "{\"status\":200,\"body\":{\"ok\":true},\"etag\":null}");

  service.fault({{"path", "/api/todos/1/"}, {"method", "DELETE"}, {"kind", "status"}, {"status", 204}});
  EXPECT_EQ(text_of(call("DELETE", "todos/1/")), "{\"status\":204,\"body\":null,\"etag\":null}");
}

// The 302 Location points inside the API, yet the client must not follow it. The log shows the
// original path and nothing else.
TEST_F(Gateway, RedirectIsAnsweredNotFollowed) {
  service.fault({{"path", "/api/todos/"},
                 {"kind", "status"},
                 {"status", 302},
                 {"headers", {{"Location", service.origin() + "/api/auth/me/"}}}});
  const json reply = envelope(call("GET", "todos/"));
  EXPECT_EQ(reply["status"], 302);
  const json sent = only_logged_request();
  EXPECT_EQ(sent["path"], "/api/todos/");
}

// The limit is on the encoded JSON text, quotes included, so 16 MiB minus 2 letters is exactly
// 16,777,216 bytes. The service answering 400 shows the body was delivered.
TEST_F(Gateway, RequestBodyOfExactly16MiBIsSentAndOneByteMoreIsNot) {
  // A JSON text of 16,777,216 bytes: the quotes and 16,777,214 letters.
  const json largest = std::string(16 * kMiB - 2, 'a');
  const json reply = envelope(call("POST", "todos/", largest));
  EXPECT_EQ(reply["status"], 400);
  EXPECT_EQ(only_logged_request()["body_size"], 16 * kMiB);

  service.clear_log();
  // One more letter makes 16,777,217 bytes. This is refused before any connection, so the log
  // stays empty.
  EXPECT_EQ(text_of(call("POST", "todos/", json(std::string(16 * kMiB - 1, 'a')))), failure(api::kRequestTooLarge));
  EXPECT_TRUE(service.log().empty());
}

// The "large" fault's size counts the whole JSON text. At 16 MiB it is accepted, and the decoded
// string is 2 bytes shorter because of its quotes.
TEST_F(Gateway, ReplyBodyOver16MiBIsRefusedDeclaredOrStreamed) {
  service.fault({{"path", "/api/todos/"}, {"kind", "large"}, {"size", 16 * kMiB}});
  const json reply = envelope(call("GET", "todos/"));
  EXPECT_EQ(reply["status"], 200);
  // get_ref throws if the body is not a string, which would also fail the test.
  EXPECT_EQ(reply["body"].get_ref<const std::string&>().size(), 16 * kMiB - 2);

  // Just over the limit is refused both when Content-Length declares it and when a chunked body
  // only grows past it.
  for (const bool chunked : {false, true}) {
    service.fault({{"path", "/api/todos/"}, {"kind", "large"}, {"size", 16 * kMiB + 1}, {"chunked", chunked}});
    EXPECT_EQ(text_of(call("GET", "todos/")), failure(api::kResponseTooLarge)) << "chunked " << chunked;
  }
}

// Each refusal happens before the network: bad method case, HEAD, paths outside the API, an
// over-long tag and a tag with CR LF.
TEST_F(Gateway, RefusalsBeforeSendingSendNothing) {
  struct Case {
    std::string method;
    std::string path;
    std::optional<std::string> etag;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"get", "todos/", std::nullopt, api::kMethodRefused},
      {"HEAD", "todos/", std::nullopt, api::kMethodRefused},
      {"GET", "auth/me", std::nullopt, api::kPathRefused},
      {"GET", "todos/../token/", std::nullopt, api::kPathRefused},
      {"GET", "todos/", std::string(201, 'a'), api::kEntityTagInvalid},
      {"GET", "todos/", "\"a\"\r\nX-Evil: 1", api::kEntityTagInvalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(call(c.method, c.path, std::nullopt, c.etag)), failure(c.expected)) << c.method << " " << c.path;
  }
  // The 200-byte tag is at the limit and is sent. Twelve characters are compared so that either
  // 200 or 304 matches.
  EXPECT_EQ(text_of(call("GET", "todos/", std::nullopt, std::string(200, 'a'))).substr(0, 12), "{\"status\":20");
  // The log holds only that one request, so none of the refused cases reached the service.
  EXPECT_EQ(service.log().size(), 1u);
}

// A token that is not a non-empty string means "sign in first", and the token is checked before
// the base. A bad base only matters once the token is usable.
TEST_F(Gateway, SessionComesFromTheSettingsOnEveryCall) {
  struct Case {
    json token;
    json base;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {nullptr, nullptr, corvane::kSignInFirst},
      {"", nullptr, corvane::kSignInFirst},
      {42, nullptr, corvane::kSignInFirst},
      {json::array({"ann-token"}), nullptr, corvane::kSignInFirst},
      // The token is checked before the address.
      {nullptr, "not an address", corvane::kSignInFirst},
      {"ann-token", "", api::kAddressInvalid},
      {"ann-token", "http://example.com/api", api::kAddressInsecure},
      {"ann-token", "https://tarnwick.com/api?x=1", api::kAddressInsecure},
  };
  for (const auto& c : cases) {
    set("accountToken", c.token);
    set("listApiBase", c.base);
    EXPECT_EQ(text_of(call("GET", "todos/")), failure(c.expected)) << c.token.dump() << " " << c.base.dump();
  }
  EXPECT_TRUE(service.log().empty());

  // A base that is not a text falls back to the built-in address.
  set("accountToken", "ann-token");
  set("listApiBase", 8000);
  // A base of the wrong type is not an error: session falls back to the built-in default.
  auto built_in = corvane::session(app);
  ASSERT_TRUE(built_in);
  EXPECT_EQ(built_in->base, "https://tarnwick.com/api/");
  // The token is used exactly as stored, spaces included.
  set("accountToken", " ann-token ");
  // No trimming is done, so spaces in the stored token reach the Authorization header unchanged.
  EXPECT_EQ(corvane::session(app)->token, " ann-token ");
}

// A connection dropped before any reply head, and a port with nothing listening, both give the
// same kSendFailure text.
TEST_F(Gateway, NoReplyHeadGivesTheOneSendFailure) {
  service.fault({{"path", "/api/todos/"}, {"kind", "drop"}});
  EXPECT_EQ(text_of(call("POST", "todos/", json{{"title", "x"}})), failure(api::kSendFailure));

  set("listApiBase", "http://127.0.0.1:" + std::to_string(closed_port()) + "/api");
  // closed_port is chosen on each run so that nothing is listening there.
  EXPECT_EQ(text_of(call("GET", "todos/")), failure(api::kSendFailure));
}

// The gateway adds no token check of its own. The HTTP layer refuses the header, and the result is
// a send failure with nothing logged.
TEST_F(Gateway, TokenThatWouldSplitTheHeaderBlockIsNeverSent) {
  set("accountToken", "ann-token\r\nX-Injected: 1");
  // CR LF would end the Authorization line and start a new header.
  EXPECT_EQ(text_of(call("GET", "todos/")), failure(api::kSendFailure));
  set("accountToken", std::string("ann-token\0x", 11));
  // The length is 11 so the NUL byte and the 'x' after it stay part of the token.
  EXPECT_EQ(text_of(call("GET", "todos/")), failure(api::kSendFailure));
  EXPECT_TRUE(service.log().empty());
}

// ---- The command through the router --------------------------------------------------------

using support::Answer;
using support::route;

// The command reads its JSON arguments through the router. An explicit null body or ifNoneMatch
// means the same as leaving it out.
TEST_F(Gateway, RouterReadsTheArgumentsAndAnswersTheEnvelope) {
  for (const json& args : {json{{"method", "GET"}, {"path", "todos/"}},
                           json{{"method", "GET"}, {"path", "todos/"}, {"body", nullptr}, {"ifNoneMatch", nullptr}}}) {
    const Answer answer = route(app, "list_request", args);
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(json::parse(answer.text)["status"], 200);
  }
  // Neither loop request sends a body, a Content-Type or an If-None-Match, so the nulls were
  // treated as absent.
  for (const json& entry : service.log()) {
    EXPECT_EQ(entry["body_size"], 0);
    EXPECT_FALSE(entry["headers"].contains("content-type"));
    EXPECT_FALSE(entry["headers"].contains("if-none-match"));
  }

  // A value of the wrong type is refused by argument decoding, with the argument and command names
  // in the message, before the gateway runs.
  const Answer mismatch = route(app, "list_request", {{"method", "GET"}, {"path", "todos/"}, {"ifNoneMatch", 5}});
  EXPECT_FALSE(mismatch.ok);
  EXPECT_TRUE(mismatch.text.starts_with("invalid args `ifNoneMatch` for command `list_request`: ")) << mismatch.text;

  // A gateway refusal reaches the router as the bare message, without the "failure: " prefix.
  const Answer refused = route(app, "list_request", {{"method", "GET"}, {"path", "../token/"}});
  EXPECT_EQ(refused.text, api::kPathRefused);
  // Two requests come from the loop; the mismatched and refused calls added none.
  EXPECT_EQ(service.log().size(), 2u);
}

// ---- Wire-level cases the service cannot produce -----------------------------------------

class Wire : public ::testing::Test {
 protected:
  // Signs in with the token "t" and a base under the given origin, then returns the shared app so
  // a call can use it at once.
  shell::App& app_with_base(const std::string& origin) {
    EXPECT_TRUE(settings::set(app, "accountToken", "t"));
    EXPECT_TRUE(settings::set(app, "listApiBase", origin + "/api"));
    return app;
  }

  std::expected<std::string, std::string> call(const std::string& origin) {
    return rt::spawn(corvane::list_request(app_with_base(origin), "GET", "todos/", std::nullopt, std::nullopt)).join();
  }

  // Goes straight to the HTTP client with explicit limits, bypassing the gateway, so head timeouts
  // and body reads can be tested one at a time. The result is the reply with its head read; the
  // body is read later through body().
  static std::expected<http::Reply, http::SendError> head(const std::string& url, http::Limits limits) {
    http::Request request;
    request.method = "GET";
    request.url = url;
    return http::client(limits)->send(std::move(request)).join();
  }

  // Same declaration-order rule as in Gateway: the environment is redirected before the app is
  // built.
  support::TempDir home;
  support::ScopedEnv config{"XDG_CONFIG_HOME", home.path().string()};
  shell::App app{test_context()};
};

// The server holds each reply until the test releases it, so "during the request" needs no
// timing guess.
TEST_F(Wire, SignInChangedDuringTheRequestDiscardsTheReply) {
  struct Case {
    std::string key;
    std::optional<json> value;  // nothing: the base on localhost instead of 127.0.0.1
    std::string expected;
  };
  // Changing the token to another value, clearing it, or rewriting the base while the request is
  // in flight all throw away the reply. A cleared token gives kSignInFirst rather than
  // kSignInChanged.
  const std::vector<Case> cases = {
      {"accountToken", json("other-token"), corvane::kSignInChanged},
      {"accountToken", json(nullptr), corvane::kSignInFirst},
      {"listApiBase", std::nullopt, corvane::kSignInChanged},
  };
  for (const auto& c : cases) {
    std::atomic<bool> release{false};
    // Each case gets its own server and release flag, so a held connection from one case cannot
    // answer the next.
    support::RawHttpServer server([&](auto& connection) {
      if (connection.hold(release)) connection.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[]");
    });
    // Started without waiting; the coroutine reads the session, sends, then waits for the held
    // reply.
    auto pending =
        rt::spawn(corvane::list_request(app_with_base(server.origin()), "GET", "todos/", std::nullopt, std::nullopt));
    // Once the server has seen the request, the session was read before the setting is changed
    // below.
    ASSERT_TRUE(support::wait_until([&] { return server.requests().size() == 1; }));
    // With no value given, the base is moved to localhost on the same port. This reaches the same
    // server but differs as text, so it still counts as a change.
    const json value = c.value.value_or(json("http://localhost:" + std::to_string(server.port()) + "/api"));
    ASSERT_TRUE(settings::set(app, c.key, value));
    // The reply is sent only after the setting changed, so the check after the reply is what the
    // test exercises.
    release = true;
    EXPECT_EQ(text_of(pending.join()), failure(c.expected)) << c.key << " " << value.dump();
    // Shows the reply really arrived and was discarded, rather than the request failing on its
    // own.
    EXPECT_TRUE(support::wait_until([&] { return server.finished() == 1; }));  // the service had answered
  }
}

// Two more held requests than there are runtime workers. If the quick task still finishes while
// all of them wait, waiting requests hold no worker thread.
TEST_F(Wire, WaitingRequestsHoldNoWorker) {
  // More unanswered requests than there are workers: if any of them held a worker while it
  // waited, the task below could not run until they were answered.
  std::atomic<bool> release{false};
  support::RawHttpServer server([&](auto& connection) {
    if (connection.hold(release)) connection.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[]");
  });
  shell::App& signed_in = app_with_base(server.origin());
  // Two more than the worker count, so no request could be left without a worker even if the
  // others each held one.
  const std::size_t count = rt::worker_threads() + 2;
  std::vector<rt::JoinHandle<std::expected<std::string, std::string>>> requests;
  for (std::size_t i = 0; i < count; ++i) {
    requests.push_back(rt::spawn(corvane::list_request(signed_in, "GET", "todos/", std::nullopt, std::nullopt)));
  }
  ASSERT_TRUE(support::wait_until([&] { return server.requests().size() == count; }));
  // The task does no I/O; it only needs a free worker to run.
  auto quick = rt::spawn([]() -> rt::Task<int> { co_return 7; }());
  EXPECT_EQ(quick.join(), 7);
  // None of the held requests has finished, so the quick task did not get through by waiting for
  // them.
  EXPECT_TRUE(std::ranges::none_of(requests, [](const auto& r) { return r.ready(); }));
  release = true;
  for (auto& request : requests) EXPECT_EQ(text_of(request.join()), "{\"status\":200,\"body\":[],\"etag\":null}");
}

// The server declares 100 bytes, sends five and closes. This is a read failure whose text goes
// past the fixed prefix with a cause.
TEST_F(Wire, BodyCutShortIsAReadFailure) {
  support::RawHttpServer server([](auto& c) { c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":"); });
  const auto result = call(server.origin());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Could not read the response: ")) << result.error();
  // The cause after the prefix must not be empty.
  EXPECT_GT(result.error().size(), std::string("Could not read the response: ").size());
}

// A declared length one byte over 16 MiB is refused from the head alone. The client closes without
// reading any body, which wait_closed reports.
TEST_F(Wire, DeclaredLengthOverTheLimitIsRefusedBeforeReading) {
  std::atomic<bool> abandoned{false};
  support::RawHttpServer server([&](auto& c) {
    // 16,777,217 is 16 * kMiB + 1.
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 16777217\r\n\r\n");
    abandoned = c.wait_closed();  // the client hangs up without waiting for a byte of body
  });
  EXPECT_EQ(text_of(call(server.origin())), failure(api::kResponseTooLarge));
  EXPECT_TRUE(support::wait_until([&] { return server.finished() == 1; }));
  EXPECT_TRUE(abandoned);
}

// The server sends 64 KiB chunks (hex 10000 is 0x10000) for as long as its writes succeed. The
// client's body read must stop and hang up instead of draining.
TEST_F(Wire, EndlessBodyIsCutOffOnceItPassesTheLimit) {
  std::atomic<std::size_t> sent{0};
  support::RawHttpServer server([&](auto& c) {
    c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'a') + "\r\n";
    while (!c.stopping() && c.send(chunk)) sent += 0x10000;
  });
  // Uses the HTTP client directly with default limits so that only body()'s own argument caps the
  // read.
  http::Request request;
  request.method = "GET";
  request.url = server.origin() + "/";
  auto reply = http::client()->send(std::move(request)).join();
  ASSERT_TRUE(reply) << reply.error().text;
  // At 1000, one chunk already passes the cap, so the read ends with too_large.
  const auto body = reply->body(1000).join();
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, http::BodyError::Kind::too_large);
  // The server's writes fail once the client has gone: the transfer ended, the body was not drained.
  EXPECT_TRUE(support::wait_until([&] { return server.finished() == 1; }));
  // 64 MiB is 1024 chunks. Staying under it shows the connection closed soon after the cap, well
  // before the endless body could pile up.
  EXPECT_LT(sent.load(), 64 * kMiB);
}

// The 100 Continue head, and its ETag, are skipped. Of the two final-head tags, whose header names
// differ only in case, the first one is used.
TEST_F(Wire, InterimHeadIsSkippedAndTheFirstEtagCounts) {
  support::RawHttpServer server([](auto& c) {
    c.send(
        "HTTP/1.1 100 Continue\r\nETag: \"interim\"\r\n\r\n"
        "HTTP/1.1 200 OK\r\nETag: \"first\"\r\nEtag: \"second\"\r\nContent-Length: 2\r\n\r\n[]");
  });
  // The tag keeps its quotes, escaped in the envelope text.
  EXPECT_EQ(text_of(call(server.origin())), "{\"status\":200,\"body\":[],\"etag\":\"\\\"first\\\"\"}");
}

// With a 300 ms total limit and a server that never answers, the send fails with a non-empty
// message rather than waiting for the 10 s connect limit.
TEST_F(Wire, NoHeadWithinTheTimeLimitIsASendFailure) {
  support::RawHttpServer server([](auto& c) { c.wait_closed(); });
  // The server keeps the connection open until the client closes it, so only the total limit can
  // end the wait.
  const auto reply = head(server.origin() + "/", {.connect = 10s, .total = 300ms});
  ASSERT_FALSE(reply);
  EXPECT_FALSE(reply.error().text.empty());
}

// The total limit also covers the body. Five of ten declared bytes arrive and the server stalls,
// so the read fails as read_failed with a timeout message.
TEST_F(Wire, BodyStalledPastTheTimeLimitIsAReadFailure) {
  support::RawHttpServer server([](auto& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345");
    c.wait_closed();
  });
  // The head arrives in time; only the body read is cut off later by the 500 ms limit.
  auto reply = head(server.origin() + "/", {.connect = 10s, .total = 500ms});
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->status(), 200);
  // declared_length shows the Content-Length the client parsed before any body was read.
  EXPECT_EQ(reply->declared_length(), 10u);
  const auto body = reply->body(100).join();
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, http::BodyError::Kind::read_failed);
  EXPECT_NE(body.error().text.find("timed out"), std::string::npos) << body.error().text;
}

// The reply is destroyed inside the inner block with 997 body bytes still unread. The server sees
// the connection close, so dropping a reply ends its transfer.
TEST_F(Wire, DroppedReplyEndsItsTransfer) {
  std::atomic<bool> closed{false};
  support::RawHttpServer server([&](auto& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nabc");
    closed = c.wait_closed();
  });
  {
    // An empty Limits means the client's defaults.
    auto reply = head(server.origin() + "/", {});
    ASSERT_TRUE(reply);
  }
  // Waiting for the handler to finish makes the closed flag final before it is read.
  EXPECT_TRUE(support::wait_until([&] { return server.finished() == 1; }));
  EXPECT_TRUE(closed);
}

// A multipart part keeps its NUL byte and its own part headers. A PATCH without a body still gets
// Content-Length: 0 and no Content-Type, and neither request carries a User-Agent.
TEST_F(Wire, FormPartAndBodylessPostAreFramedForTheServer) {
  support::RawHttpServer server([](auto& c) { c.send("HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\n{}"); });
  http::Request form;
  form.method = "POST";
  form.url = server.origin() + "/form";
  // Field name, file name, part type and content; the three-byte content includes a NUL.
  form.form = http::FilePart{"file", "notes.txt", "application/octet-stream", std::string("a\0b", 3)};
  auto sent = http::client()->send(std::move(form)).join();
  ASSERT_TRUE(sent);
  EXPECT_TRUE(sent->body(10).join());

  // A request with neither body nor form must still send a length so the server does not wait for
  // a body.
  http::Request empty;
  empty.method = "PATCH";
  empty.url = server.origin() + "/empty";
  ASSERT_TRUE(http::client()->send(std::move(empty)).join());
  ASSERT_TRUE(support::wait_until([&] { return server.finished() == 2; }));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].starts_with("POST /form HTTP/1.1\r\n")) << requests[0];
  EXPECT_NE(requests[0].find("Content-Type: multipart/form-data; boundary="), std::string::npos);
  EXPECT_NE(requests[0].find("Content-Disposition: form-data; name=\"file\"; filename=\"notes.txt\"\r\n"
                             "Content-Type: application/octet-stream\r\n\r\n" +
                             std::string("a\0b", 3)),
            std::string::npos);
  EXPECT_TRUE(requests[1].starts_with("PATCH /empty HTTP/1.1\r\n")) << requests[1];
  // The explicit zero length is the framing that tells the server the bodyless PATCH is over.
  EXPECT_NE(requests[1].find("Content-Length: 0\r\n"), std::string::npos) << requests[1];
  EXPECT_EQ(requests[1].find("Content-Type"), std::string::npos) << requests[1];
  for (const auto& request : requests) EXPECT_EQ(request.find("User-Agent"), std::string::npos) << request;
}

}  // namespace
