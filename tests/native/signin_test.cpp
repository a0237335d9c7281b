/*
 * Tests the pieces of the loopback sign-in: splitting a request line into a Callback, writing a
 * Callback as JSON, deciding where a token may be sent, and trimming the configured account site.
 * It also covers the listener that waits for the browser to return. Waiting opens a listener,
 * moves its socket into wait_for_callback on a separate thread, and keeps the port so the test
 * thread can play the browser through support::browse. outcome() then collects the result. Answer
 * pages are compared byte for byte with copies built here, and the timing tests shrink WaitLimits
 * (deadline, poll interval, read time-out) to keep runs short.
 */
#include "tarn_signin/signin.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/loopback.hpp"

using tarn_signin::Callback;
using namespace std::chrono_literals;

namespace {

// Shorthand for an absent field when writing Callback literals.
const std::optional<std::string> none;

// Builds the complete HTTP response the listener is expected to send. Content-Length counts the
// bytes of the HTML, and the tests compare whole responses, so any change to the listener's page
// must be mirrored here.
std::string page(const std::string& title, const std::string& sentence) {
  const std::string html = "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title +
                           "</title><style>body{font-family:system-ui,sans-serif;display:flex;align-items:center;"
                           "justify-content:center;height:100vh;margin:0;background:#f6f7f9;color:#16181d}"
                           "div{text-align:center}h1{font-size:20px;margin:0 0 8px}p{color:#6b7488;margin:0}</style>"
                           "</head><body><div><h1>" +
                           title + "</h1><p>" + sentence + "</p></div></body></html>";
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(html.size()) +
         "\r\nConnection: close\r\n\r\n" + html;
}

// A request with a code gets the signed-in page; every other readable request gets the stopped
// page.
const std::string kSignedInPage = page("You are signed in", "You can close this tab and go back to where you started.");
const std::string kStoppedPage = page("Sign-in stopped", "Nothing was shared. You can close this tab.");

using support::browse;
using support::connect_to;
using support::get;
using support::read_to_end;

// A listener with a wait running on another thread.
struct Waiting {
  // The braces fill WaitLimits in the order deadline, poll, read_timeout: by default 10 s, 5 ms
  // and 5 s.
  explicit Waiting(tarn_signin::WaitLimits limits = {10s, 5ms, 5s}) {
    auto listener = tarn_signin::open_listener();
    EXPECT_TRUE(listener) << listener.error();
    port = listener->port;
    // The socket is moved into the lambda so the waiting thread owns it. The lambda is mutable
    // because captures are const otherwise, and std::move of the capture would then copy instead
    // of move.
    result = std::async(std::launch::async, [socket = std::move(listener->socket), limits]() mutable {
      return tarn_signin::wait_for_callback(std::move(socket), limits);
    });
  }
  // std::future::get may be called only once, so each Waiting gives one outcome.
  std::expected<Callback, std::string> outcome() {
    EXPECT_EQ(result.wait_for(20s), std::future_status::ready);
    return result.get();
  }
  // A zero-length wait that times out means the waiting thread has not returned yet.
  bool still_waiting() { return result.wait_for(0ms) == std::future_status::timeout; }

  std::uint16_t port = 0;
  std::future<std::expected<Callback, std::string>> result;
};

}  // namespace

// The table shows the parser's rules. A repeated key keeps the last value, and only the first '='
// splits key from value. A key without '=' is ignored, and keys match exactly, case-sensitive and
// before decoding (c%6Fde is not code). '+' becomes a space, and malformed or short escapes stay
// literal. The target is the second white-space-separated token, whatever the method; a line with
// one token gives nothing, and a missing version is allowed.
TEST(RequestLine, FindsCodeStateAndErrorInTheQuery) {
  struct Case {
    std::string line;
    Callback expected;
  };
  // The expected bytes for each decoded sequence that is not valid UTF-8. %C3%A9%E2%82 keeps the
  // valid pair and gives one ff for the cut sequence; %C0%80 gives two.
  const std::string ff = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"GET /callback?code=abc&state=xyz HTTP/1.1\r\n", {"abc", "xyz", none}},
      {"GET /callback?error=access_denied&state=s HTTP/1.1\r\n", {none, "s", "access_denied"}},
      {"GET /callback?code=c&error=e&state=s HTTP/1.1\r\n", {"c", "s", "e"}},
      {"GET /callback HTTP/1.1\r\n", {}},
      {"GET /callback? HTTP/1.1\r\n", {}},
      {"GET /callback?state=only HTTP/1.1\r\n", {none, "only", none}},
      {"GET /callback?code=1&code=2 HTTP/1.1", {"2", none, none}},
      {"GET /callback?code=a=b==c HTTP/1.1", {"a=b==c", none, none}},
      {"GET /callback?code&state=s HTTP/1.1", {none, "s", none}},
      {"GET /callback?Code=x&STATE=y&c%6Fde=z HTTP/1.1", {}},
      {"GET /callback?code= HTTP/1.1", {"", none, none}},
      {"GET /callback?code=&state= HTTP/1.1", {"", "", none}},
      {"GET /callback?&&code=1&&other=2& HTTP/1.1", {"1", none, none}},
      {"GET /c?code=a+b%2Bc HTTP/1.1", {"a b+c", none, none}},
      {"GET /c?code=%41%61%4a%4A HTTP/1.1", {"AaJJ", none, none}},
      {"GET /c?code=%zz%+1 HTTP/1.1", {"%zz% 1", none, none}},
      {"GET /c?code=ab%4 HTTP/1.1", {"ab%4", none, none}},
      {"GET /c?code=ab% HTTP/1.1", {"ab%", none, none}},
      {"GET /c?code=%%41 HTTP/1.1", {"%A", none, none}},
      {"GET /c?code=%FF HTTP/1.1", {ff, none, none}},
      {"GET /c?code=%C3%A9%E2%82 HTTP/1.1", {"\xC3\xA9" + ff, none, none}},
      {"GET /c?code=%C0%80 HTTP/1.1", {ff + ff, none, none}},
      {"GET /c?code=%00x HTTP/1.1", {std::string("\0x", 2), none, none}},
      {"GET /c?code=a?b#frag HTTP/1.1", {"a?b#frag", none, none}},
      {"POST /anything/else?code=1 HTTP/1.0", {"1", none, none}},
      {"  GET\t\t/c?code=1   HTTP/1.1", {"1", none, none}},
      {"GET\xE3\x80\x80/c?code=1\xC2\xA0HTTP/1.1", {"1", none, none}},
      {"GET", {}},
      {"", {}},
      {"/c?code=1", {}},
      {"GET /c?code=1", {"1", none, none}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tarn_signin::parse_request_line(c.line), c.expected) << c.line;
  }
}

// The fixed seed makes failures reproducible. Odd rounds start with "GET /c?" so the query code is
// reached, and about one byte in four is fully random.
TEST(RequestLine, AnyBytesGiveWellFormedFields) {
  // Biased towards the bytes the parser cares about, so the interesting paths are hit often.
  const std::string alphabet = "%&=+?# \t\r\n/codestaerrAF09\xC3\xA9\xFF\xE3\x80\x80";
  std::mt19937 random(20240611);
  for (int round = 0; round < 20000; ++round) {
    std::string line = round % 2 ? "GET /c?" : "";
    const int length = static_cast<int>(random() % 80);
    for (int i = 0; i < length; ++i) {
      line += random() % 4 ? alphabet[random() % alphabet.size()] : static_cast<char>(random() % 256);
    }
    const Callback parsed = tarn_signin::parse_request_line(line);
    // nlohmann's dump throws on invalid UTF-8 by default, so a throw here would mean a decoded
    // field is not valid text.
    for (const auto* field : {&parsed.code, &parsed.state, &parsed.error}) {
      if (!*field) continue;
      // Decoded values are text: re-serialising them must not need any replacement.
      EXPECT_NO_THROW((void)nlohmann::json(**field).dump()) << line;
    }
  }
}

// Non-ASCII bytes are written raw, while the quote and newline are escaped.
TEST(CallbackJson, KeepsFieldOrderAndWritesAbsentFieldsAsNull) {
  EXPECT_EQ((Callback{"c", "s", none}).to_json_text(), R"({"code":"c","state":"s","error":null})");
  EXPECT_EQ((Callback{}).to_json_text(), R"({"code":null,"state":null,"error":null})");
  EXPECT_EQ((Callback{none, "\"\xC3\xA9\n", "e"}).to_json_text(),
            "{\"code\":null,\"state\":\"\\\"\xC3\xA9\\n\",\"error\":\"e\"}");
}

TEST(TokenDestination, AllowsHttpsAnywhereAndPlainHttpOnlyToThisMachine) {
  struct Case {
    std::string address;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"https://account.example.com", true},
      {"https://account.example.com:8443/path?q#f", true},
      {"https://1.2.3.4", true},
      {"https://x:99999", true},  // no port range check: the rule is textual
      {"https://[::1]:1", true},
      {"  https://example.com \n", true},
      {"\xE3\x80\x80https://example.com\xC2\xA0", true},
      {"https://", false},
      {"https:///path", false},
      {"https://?q", false},
      {"https://user@example.com", false},
      {"https://user:pw@example.com/", false},
      {"https://example.com\\@evil.com", false},
      {"https://exa mple.com", false},
      {"https://exa\tmple.com", false},
      {"https://exa\x7Fmple.com", false},
      {"https://exa\xC2\x85mple.com", false},  // U+0085, a C1 control and white space
      {"https://exa\xC2\x9Fmple.com", false},
      {"https://exa\x01mple.com", false},
      {"https://example.com/a b", true},  // only the authority is judged
      {"https://example.com/a@b", true},
      {"HTTPS://example.com", false},
      {"Https://example.com", false},
      {"http://localhost", true},
      {"http://localhost:8000", true},
      {"http://localhost:8000/x", true},
      {"http://127.0.0.1", true},
      {"http://127.0.0.1:1", true},
      {"http://127.0.0.1:99999999", true},
      {"http://[::1]", true},
      {"http://[::1]:8080/", true},
      {"http://localhost:", false},
      {"http://127.0.0.1:", false},
      {"http://[::1]:", false},
      {"http://localhost:80a", false},
      {"http://localhost:-1", false},
      {"http://localhost:+1", false},
      {"http://LOCALHOST", false},
      {"http://Localhost:1", false},
      {"http://127.0.0.1.evil.com", false},
      {"http://127.0.0.10", false},
      {"http://127.1", false},
      {"http://[::1]x", false},
      {"http://[::1]]:1", false},
      {"http://[0:0::1]", false},
      {"http://example.com", false},
      {"http://", false},
      {"http://user@localhost", false},
      {"HTTP://localhost", false},
      {"ftp://localhost", false},
      {"localhost:8000", false},
      {"", false},
      {"//example.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tarn_signin::token_destination_allowed(c.address), c.allowed) << c.address;
  }
}

// The authority runs from the end of the prefix to the first '/', '?' or '#'. It is nullopt when
// the prefix does not match, the authority is empty, or it contains '@'.
TEST(TokenDestination, AuthorityStopsAtTheFirstPathQueryOrFragmentMark) {
  EXPECT_EQ(tarn_signin::authority("https://a.b:1/c?d#e", "https://"), "a.b:1");
  EXPECT_EQ(tarn_signin::authority("https://a.b?c/d", "https://"), "a.b");
  EXPECT_EQ(tarn_signin::authority("https://a.b#c", "https://"), "a.b");
  EXPECT_EQ(tarn_signin::authority("http://a.b", "https://"), std::nullopt);
  EXPECT_EQ(tarn_signin::authority("https://", "https://"), std::nullopt);
  EXPECT_EQ(tarn_signin::authority("https://a@b", "https://"), std::nullopt);
}

TEST(AccountSite, TrimsConfiguredAddressesAndRefusesInsecureOnes) {
  const std::string builtin(tarn_signin::kBuiltInAccountSite);
  const std::string refused = "The account site is not a secure address, so nothing was sent.";
  struct Case {
    std::optional<std::string> configured;
    std::string expected;
    bool ok;
  };
  const std::vector<Case> cases = {
      {std::nullopt, builtin, true},
      {"", builtin, true},
      {"   ", builtin, true},
      {"///", builtin, true},
      {" / ", builtin, true},
      {"  https://example.test///  ", "https://example.test", true},
      {"https://example.test/base//", "https://example.test/base", true},
      {"http://127.0.0.1:8123/", "http://127.0.0.1:8123", true},
      {"http://[::1]:8123", "http://[::1]:8123", true},
      {"http://example.test", refused, false},
      {"http://localhost:", refused, false},
      {"example.test", refused, false},
      {"HTTPS://example.test", refused, false},
  };
  for (const auto& c : cases) {
    const auto got = tarn_signin::account_site_from(c.configured);
    // Names the case in failure messages, including the nullopt case.
    const std::string label = c.configured.value_or("<nothing>");
    ASSERT_EQ(got.has_value(), c.ok) << label;
    EXPECT_EQ(c.ok ? *got : got.error(), c.expected) << label;
  }
  EXPECT_TRUE(builtin.starts_with("https://"));
}

// The listener binds the loopback address on a system-chosen port. The wait attempts to accept
// once per poll interval, and the socket being non-blocking lets each attempt return at once when
// nobody has connected.
TEST(Listener, BindsTheLoopbackAddressNonBlocking) {
  auto listener = tarn_signin::open_listener();
  ASSERT_TRUE(listener) << listener.error();
  EXPECT_NE(listener->port, 0);
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener->socket.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  EXPECT_EQ(ntohl(address.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(ntohs(address.sin_port), listener->port);
  EXPECT_TRUE(::fcntl(listener->socket.get(), F_GETFL) & O_NONBLOCK);
}

// connect_to returning -1 shows the socket was closed when the wait ended.
TEST(Listener, CodeAndStateEndTheWaitWithTheSignedInPage) {
  Waiting wait;
  EXPECT_EQ(browse(wait.port, get("/callback?code=abc&state=xyz")), kSignedInPage);
  auto outcome = wait.outcome();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, (Callback{"abc", "xyz", none}));
  // The listener is closed once the wait is over.
  EXPECT_EQ(connect_to(wait.port), -1);
}

TEST(Listener, AnErrorEndsTheWaitWithTheStoppedPage) {
  Waiting wait;
  EXPECT_EQ(browse(wait.port, get("/callback?error=access_denied&state=s")), kStoppedPage);
  EXPECT_EQ(wait.outcome().value(), (Callback{none, "s", "access_denied"}));
}

// A code wins: the page is the signed-in one even though an error is present, and both values are
// kept.
TEST(Listener, CodeWithErrorCountsAsSignedIn) {
  Waiting wait;
  EXPECT_EQ(browse(wait.port, get("/callback?code=c&error=e&state=s")), kSignedInPage);
  EXPECT_EQ(wait.outcome().value(), (Callback{"c", "s", "e"}));
}

// Requests without a code or error, including a connection that sends nothing, get the stopped
// page and leave the wait running. An empty code= still counts as present.
TEST(Listener, RequestsWithoutCodeOrErrorGetTheStoppedPageAndTheWaitGoesOn) {
  Waiting wait;
  for (const std::string& request :
       {get("/callback"), get("/favicon.ico"), get("/callback?state=s"), get("/callback?Code=x"), std::string()}) {
    EXPECT_EQ(browse(wait.port, request), kStoppedPage) << request;
    EXPECT_TRUE(wait.still_waiting()) << request;
  }
  EXPECT_EQ(browse(wait.port, get("/callback?code=&state=s")), kSignedInPage);
  EXPECT_EQ(wait.outcome().value(), (Callback{"", "s", none}));
}

// Only 8192 bytes are read. Here head is 27 bytes, so the code is 8165 'x's, and the version and
// blank line fall beyond the cut.
TEST(Listener, ReadsOnlyTheFirstLineEvenWhenItIsVeryLong) {
  Waiting wait;
  const std::string head = "GET /callback?state=s&code=";
  const std::string request = head + std::string(9000, 'x') + " HTTP/1.1\r\n\r\n";
  EXPECT_EQ(browse(wait.port, request), kSignedInPage);
  auto outcome = wait.outcome();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->code, std::string(8192 - head.size(), 'x'));
  EXPECT_EQ(outcome->state, "s");
}

// Raw bytes that are not valid UTF-8 end the wait with an error, unlike percent-decoded ones,
// which become ff. Either way the listener is closed.
TEST(Listener, UnreadableRequestLinesEndTheWait) {
  struct Case {
    std::string name;
    std::string request;
  };
  // The 8192-byte cut falls between the two bytes of "é".
  const std::string split = "GET /callback?code=" + std::string(8191 - 19, 'x') + "\xC3\xA9 HTTP/1.1\r\n";
  ASSERT_EQ(split[8191], '\xC3');
  const std::vector<Case> cases = {
      {"cut inside a UTF-8 sequence", split},
      {"raw invalid UTF-8", "GET /callback?code=\xFF HTTP/1.1\r\n"},
  };
  for (const auto& c : cases) {
    Waiting wait;
    browse(wait.port, c.request);
    auto outcome = wait.outcome();
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error(), "Could not read the request: the request line is not valid UTF-8") << c.name;
    EXPECT_EQ(connect_to(wait.port), -1) << c.name;
  }
}

TEST(Listener, ASilentConnectionEndsTheWaitAfterTheReadTimeOut) {
  // The connection is kept open until the outcome arrives, so it is the 200 ms read time-out, not
  // end of input, that ends the wait.
  Waiting wait({10s, 5ms, 200ms});
  const int fd = connect_to(wait.port);
  ASSERT_GE(fd, 0);
  auto outcome = wait.outcome();
  ::close(fd);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Could not read the request: Connection timed out");
}

// The tests below shorten the wait's bounds; the program waits with the defaults: five minutes
// for the browser to come back, 120 ms between attempts to accept, five seconds to read a request.
TEST(Listener, TheProgramWaitsFiveMinutesPollsEvery120msAndReadsForFiveSeconds) {
  // A default-constructed WaitLimits holds the program's bounds.
  const tarn_signin::WaitLimits program;
  EXPECT_EQ(program.deadline, 300s);
  EXPECT_EQ(program.poll, 120ms);
  EXPECT_EQ(program.read_timeout, 5s);
}

// With nobody connecting, the 300 ms deadline ends the wait with this message and the listener is
// closed.
TEST(Listener, GivesUpAtTheDeadline) {
  Waiting wait({300ms, 20ms, 5s});
  auto outcome = wait.outcome();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Sign-in timed out. Nothing was changed.");
  EXPECT_EQ(connect_to(wait.port), -1);
}

TEST(Listener, AClientThatDripsBytesCannotKeepTheWaitPastItsDeadline) {
  // Each byte comes well within the read time-out; only the deadline can end this wait.
  Waiting wait({1s, 5ms, 400ms});
  const int fd = connect_to(wait.port);
  ASSERT_GE(fd, 0);
  const std::string request = "GET /?code=" + std::string(400, 'c');
  std::size_t sent = 0;
  // Sending stops as soon as the wait is over or a send fails. MSG_NOSIGNAL keeps a closed peer
  // from raising SIGPIPE in the test.
  while (sent < request.size() && wait.still_waiting()) {
    if (::send(fd, request.data() + sent, 1, MSG_NOSIGNAL) != 1) break;
    ++sent;
    std::this_thread::sleep_for(50ms);
  }
  auto outcome = wait.outcome();
  ::close(fd);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Sign-in timed out. Nothing was changed.");
  EXPECT_LT(sent, request.size()) << "the wait outlived the whole drip";
}

TEST(Listener, BrowsersThatLeaveWithoutReadingDoNotEndTheWait) {
  Waiting wait;
  // Each sends a request without a code (and more than the listener reads) and goes away
  // before the page arrives, so the listener writes to a closed connection.
  for (int i = 0; i < 20; ++i) {
    const int fd = connect_to(wait.port);
    ASSERT_GE(fd, 0);
    const std::string request = get("/callback") + std::string(20000, 'h');
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ::close(fd);
  }
  EXPECT_EQ(browse(wait.port, get("/callback?code=ok")), kSignedInPage);
  EXPECT_EQ(wait.outcome().value().code, "ok");
}

// Each round uses a fresh listener, and the reply decides how its wait must end. A stopped page
// leaves the wait running unless the first line carried an error, so "?error=done" is sent to
// finish it. A signed-in page means the wait already ended. An empty reply means the line was
// unreadable.
TEST(Listener, RandomRequestBytesNeverBreakIt) {
  std::mt19937 random(7);
  const std::string alphabet = "GET /?&=+%codestaerr \r\n\xC3\xA9\xFF";
  for (int round = 0; round < 40; ++round) {
    Waiting wait;
    std::string request;
    const int length = static_cast<int>(random() % 200);
    for (int i = 0; i < length; ++i) {
      request += random() % 3 ? alphabet[random() % alphabet.size()] : static_cast<char>(random() % 256);
    }
    const std::string answer = browse(wait.port, request);
    // Every readable line gets a page; only an unreadable one ends the wait without one.
    if (answer == kStoppedPage) {
      // When the request has no '\n', find returns npos and substr takes the whole request as the
      // first line.
      const Callback parsed = tarn_signin::parse_request_line(request.substr(0, request.find('\n')));
      if (!parsed.error) {
        EXPECT_EQ(browse(wait.port, get("/c?error=done")), kStoppedPage);
      }
      EXPECT_TRUE(wait.outcome()) << request;
    } else if (answer == kSignedInPage) {
      EXPECT_TRUE(wait.outcome()) << request;
    } else {
      EXPECT_EQ(answer, "") << request;
      const auto outcome = wait.outcome();
      ASSERT_FALSE(outcome) << request;
      EXPECT_EQ(outcome.error(), "Could not read the request: the request line is not valid UTF-8");
    }
  }
}
