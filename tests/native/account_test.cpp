/*
 * Tests the account client against a local service seeded with one user: the code exchange that
 * stores a token, the who-am-I and destinations queries that hand the site's status and body back,
 * and sign-out, which forgets the account members whatever the site answers. The AccountClient
 * fixture writes a settings file whose accountSite points at that service; each test calls an *_at
 * function on the file, then checks both the returned value and the file. Faults given to
 * service.fault change one path's answer, and table cases clear faults and log first, so no case
 * leaks into the next. A settings write is made to fail by creating a folder where its temporary
 * file must go. Later tests feed the reply reader a raw socket site and check site choice,
 * building clients from many threads and the blocking wrapper.
 */
#include "tarn_signin/account.hpp"

#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shell/app.hpp"
#include "support/local_service.hpp"
#include "support/scratch.hpp"
#include "tarn_signin/account_commands.hpp"
#include "tarn_signin/signin.hpp"

namespace account = tarn_signin::account;
namespace settings = tarn_signin::settings;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Error texts the client returns when the site cannot be reached or the stored site is not an
// acceptable address; kAccountKeys are the members a forget must remove.
const std::string kUnreachable = "Could not reach tarnwick.com.";
const std::string kRefused = "The account site is not a secure address, so nothing was sent.";
const std::vector<std::string> kAccountKeys = {"accountToken", "accountState", "accountCache", "accountName"};

// base64url without padding of SHA-256(verifier): the PKCE challenge.
std::string challenge_of(const std::string& verifier) {
  // Hashes the verifier with GLib's SHA-256; length goes in as the buffer size and comes back as
  // the digest size, 32.
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(verifier.data()), static_cast<gssize>(verifier.size()));
  guint8 digest[32];
  gsize length = sizeof digest;
  g_checksum_get_digest(checksum, digest, &length);
  g_checksum_free(checksum);
  gchar* encoded = g_base64_encode(digest, length);
  std::string text = encoded;
  g_free(encoded);
  // Swaps base64's '+' and '/' for the URL alphabet. A 32-byte digest encodes to 44 characters
  // with one trailing '=', which the next loop strips to 43.
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

// A loopback port with nothing listening on it.
std::uint16_t closed_port() {
  // A listener is opened only to learn a free loopback port; if none opens, port 9 is used.
  auto listener = tarn_signin::open_listener();
  return listener ? listener->port : 9;  // closed when `listener` goes
}

// Each test gets a fresh service seeded with one user, and a fresh temporary folder holding the
// settings file.
class AccountClient : public ::testing::Test {
 protected:
  void SetUp() override {
    service.seed({{"users",
                   {{{"key", "ann"},
                     {"username", "ann"},
                     {"name", "Ann"},
                     {"email", "ann@example.test"},
                     {"token", "ann-token"}}}}});
  }

  // A settings file pointing at the local account site, plus the given members.
  void write_settings(json members) {
    // Set after the caller's members, so it replaces any accountSite they carried.
    members["accountSite"] = service.account_site();
    support::write_file(file, members.dump());
  }

  settings::Map stored() { return settings::read_at(file); }

  // A code issued by the site's authorisation page for `verifier`.
  std::string sign_in_code(const std::string& verifier) {
    const auto reply =
        service.request("GET",
                        "/account/authorize/?redirect=http%3A%2F%2F127.0.0.1%3A1%2Fcallback&device=test&app=list"
                        "&state=st&challenge=" +
                            challenge_of(verifier));
    EXPECT_EQ(reply.status, 302);
    // With no location header the parse below finds no code, and the EXPECT shows the empty
    // location.
    const std::string location = reply.headers.count("location") ? reply.headers.at("location") : "";
    // The listener's own parser reads the redirect the way the browser would deliver it.
    const auto callback = tarn_signin::parse_request_line("GET " + location + " HTTP/1.1");
    EXPECT_TRUE(callback.code) << location;
    return callback.code.value_or("");
  }

  // Makes the next settings write fail: its temporary name is already taken.
  fs::path block_next_write() {
    // The name is taken from COUNT as it is now, so this must run right before the write it is
    // meant to block.
    const fs::path taken = settings::temporary_path(file, settings::update_at_state::COUNT.load());
    fs::create_directory(taken);
    return taken;
  }

  support::LocalService service;
  support::TempDir dir;
  // `file` is built from `dir`, so `dir` must stay declared above it.
  fs::path file = dir / "settings.json";
  // 43 'v' plus 14 more, 57 characters, all from the unreserved set a PKCE verifier may use.
  const std::string verifier = std::string(43, 'v') + "-._~0123456789";
};

}  // namespace

TEST_F(AccountClient, ExchangeStoresOnlyTheTokenAndTheTokenWorks) {
  write_settings({{"uiTheme", "dark"}, {"accountState", {{"email", "old@example.test"}}}});
  const std::string code = sign_in_code(verifier);
  // Kept to show, after the token is removed again, that the exchange changed nothing else,
  // including the old accountState.
  const auto before = stored();

  auto result = account::exchange_at(file, code, verifier);
  ASSERT_TRUE(result) << result.error();

  auto after = stored();
  ASSERT_TRUE(after.contains("accountToken"));
  const std::string token = after.at("accountToken").get<std::string>();
  EXPECT_FALSE(token.empty());
  after.erase("accountToken");
  EXPECT_EQ(json(after), json(before));
  EXPECT_TRUE(account::signed_in_at(file));

  const auto entry = service.wait_for_request("POST", "/api/token/");
  ASSERT_TRUE(entry);
  // The POST body is compact JSON, code before verifier, and no authorization header is sent
  // because no token exists yet.
  EXPECT_EQ((*entry)["body_excerpt"], "{\"code\":\"" + code + "\",\"verifier\":\"" + verifier + "\"}");
  EXPECT_EQ((*entry)["headers"]["content-type"], "application/json");
  EXPECT_EQ((*entry)["headers"]["user-agent"], "Tarnwick/0.1.0");
  EXPECT_FALSE((*entry)["headers"].contains("authorization"));

  // Using the stored token for who-am-I proves the site accepted the token it issued.
  auto me = account::whoami_at(file);
  ASSERT_TRUE(me) << me.error();
  EXPECT_EQ(me->status, 200);
  EXPECT_EQ(me->body["username"], "ann");
}

TEST_F(AccountClient, ExchangeFailuresLeaveTheSettingsAsTheyWere) {
  struct Case {
    std::string name;
    std::optional<json> fault;  // nothing: the site's own answer to a wrong verifier
    std::string expected;
  };
  // Every case sends verifier + "x", so with no fault the site's own check refuses it; otherwise
  // the injected answer stands in. A string error, even an empty one, is passed on as given;
  // anything else gives a fixed text.
  const std::vector<Case> cases = {
      {"the site's own refusal", std::nullopt, "The sign-in could not be verified. Start again."},
      {"400 with an error text", json{{"kind", "status"}, {"status", 400}, {"json", {{"error", "No."}}}}, "No."},
      {"400 with an empty error text", json{{"kind", "status"}, {"status", 400}, {"json", {{"error", ""}}}}, ""},
      {"400 with an HTML body", json{{"kind", "status"}, {"status", 400}, {"body", "<html>Bad</html>"}},
       "The site would not issue a token."},
      {"400 with an error that is not a text", json{{"kind", "status"}, {"status", 400}, {"json", {{"error", 5}}}},
       "The site would not issue a token."},
      {"500 with no body", json{{"kind", "status"}, {"status", 500}, {"body", ""}},
       "The site would not issue a token."},
      {"302 elsewhere", json{{"kind", "status"}, {"status", 302}, {"headers", {{"Location", "/api/token2/"}}}},
       "The site would not issue a token."},
      {"200 with an empty token", json{{"kind", "status"}, {"status", 200}, {"json", {{"token", ""}}}},
       "The site did not send a token."},
      {"200 without a token", json{{"kind", "status"}, {"status", 200}, {"json", {{"error", "x"}}}},
       "The site did not send a token."},
      {"200 with a token that is not a text", json{{"kind", "status"}, {"status", 200}, {"json", {{"token", 7}}}},
       "The site did not send a token."},
      {"200 that is not JSON", json{{"kind", "non_json"}}, "The site did not send a token."},
      {"dropped connection", json{{"kind", "drop"}}, kUnreachable},
  };
  write_settings({{"uiTheme", "dark"}});
  // Compared as raw bytes after every case: a failed exchange must leave the file's text as it
  // was.
  const std::string before = support::read_file(file);
  for (const auto& c : cases) {
    service.clear_faults();
    if (c.fault) {
      json fault = *c.fault;
      fault["path"] = "/api/token/";
      service.fault(fault);
    }
    // A fresh code each time: the site takes a code once, right or wrong.
    auto result = account::exchange_at(file, sign_in_code(verifier), verifier + "x");
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name;
    EXPECT_EQ(support::read_file(file), before) << c.name;
  }
}

TEST_F(AccountClient, ExchangeRefusesInsecureOrUnreachableSites) {
  support::write_file(file, json{{"accountSite", "http://example.test"}}.dump());
  // Neither call reaches the local service: the http site is refused before sending, and the
  // closed port fails to connect, so the log stays empty.
  EXPECT_EQ(account::exchange_at(file, "c", "v").error(), kRefused);
  support::write_file(file, json{{"accountSite", "http://127.0.0.1:" + std::to_string(closed_port())}}.dump());
  EXPECT_EQ(account::exchange_at(file, "c", "v").error(), kUnreachable);
  EXPECT_TRUE(service.log().empty());
}

TEST_F(AccountClient, ExchangeReportsAFailedTokenWrite) {
  write_settings({});
  const std::string code = sign_in_code(verifier);
  const fs::path taken = block_next_write();
  auto result = account::exchange_at(file, code, verifier);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "File exists");
  EXPECT_FALSE(account::signed_in_at(file));
  fs::remove(taken);
}

TEST_F(AccountClient, QueriesWithoutATokenSendNothing) {
  // An absent, empty, numeric or object token counts as no token: both queries answer status 0
  // with a null body without looking at the site, so the http site is never refused here.
  for (const json& token : {json(), json(""), json(5), json(json::object())}) {
    json members = {{"accountSite", "http://example.test"}};  // would be refused if looked at
    if (!token.is_null()) members["accountToken"] = token;
    support::write_file(file, members.dump());
    for (auto* query : {&account::whoami_at, &account::destinations_at}) {
      auto reply = (*query)(file);
      ASSERT_TRUE(reply) << token << ": " << reply.error();
      EXPECT_EQ(reply->status, 0);
      EXPECT_TRUE(reply->body.is_null());
    }
  }
  EXPECT_TRUE(service.log().empty());
}

TEST_F(AccountClient, QueriesPassTheSiteAnswerOn) {
  struct Case {
    std::string name;
    std::string path;
    std::optional<json> fault;
    std::uint16_t status;
    json body;
  };
  // The body is the site's JSON, or null when empty or not JSON; the 503 case expects
  // {"a":2,"b":1} against a sent {"b":1,"a":2}, so key order plays no part in the comparison.
  const std::vector<Case> cases = {
      {"who am I", "/api/whoami/", std::nullopt, 200,
       json{{"id", 1}, {"username", "ann"}, {"name", "Ann"}, {"email", "ann@example.test"}}},
      {"destinations", "/api/destinations/", std::nullopt, 200, json{{"destinations", json::array()}}},
      {"empty body", "/api/whoami/", json{{"kind", "status"}, {"status", 200}, {"body", ""}}, 200, nullptr},
      {"not JSON", "/api/destinations/", json{{"kind", "non_json"}}, 200, nullptr},
      {"server error with JSON", "/api/whoami/",
       json{{"kind", "status"}, {"status", 503}, {"json", {{"b", 1}, {"a", 2}}}}, 503, json{{"a", 2}, {"b", 1}}},
      {"destinations switched off", "/api/destinations/",
       json{{"kind", "status"}, {"status", 404}, {"json", {{"detail", "Not found."}}}}, 404,
       json{{"detail", "Not found."}}},
  };
  write_settings({{"accountToken", "ann-token"}});
  for (const auto& c : cases) {
    service.clear_faults();
    service.clear_log();
    if (c.fault) {
      json fault = *c.fault;
      fault["path"] = c.path;
      service.fault(fault);
    }
    // Any path other than who-am-I is taken to mean destinations.
    auto reply = c.path == "/api/whoami/" ? account::whoami_at(file) : account::destinations_at(file);
    ASSERT_TRUE(reply) << c.name << ": " << reply.error();
    EXPECT_EQ(reply->status, c.status) << c.name;
    EXPECT_EQ(reply->body, c.body) << c.name;
    const auto entry = service.wait_for_request("GET", c.path);
    ASSERT_TRUE(entry) << c.name;
    EXPECT_EQ((*entry)["headers"]["authorization"], "Bearer ann-token") << c.name;
    EXPECT_EQ((*entry)["headers"]["user-agent"], "Tarnwick/0.1.0") << c.name;
  }
  // No answer in the table, 503 and 404 included, removes the token.
  EXPECT_TRUE(account::signed_in_at(file));
}

TEST_F(AccountClient, WhoAmIAnswered401ForgetsTheAccountButDestinationsDoNot) {
  const json account_facts = {{"accountToken", "stale-token"},
                              {"accountState", {{"email", "a@b"}}},
                              {"accountCache", {{"x", 1}}},
                              {"accountName", "Ann"},
                              {"uiTheme", "dark"}};
  write_settings(account_facts);
  const std::string before = support::read_file(file);

  // A 401 from destinations leaves the file byte for byte unchanged; only who-am-I below forgets.
  auto destinations = account::destinations_at(file);
  ASSERT_TRUE(destinations) << destinations.error();
  EXPECT_EQ(destinations->status, 401);
  EXPECT_EQ(support::read_file(file), before);

  auto me = account::whoami_at(file);
  ASSERT_TRUE(me) << me.error();
  EXPECT_EQ(me->status, 401);
  EXPECT_EQ(me->body, (json{{"detail", "Invalid token."}}));
  const auto after = stored();
  for (const auto& key : kAccountKeys) EXPECT_FALSE(after.contains(key)) << key;
  // The forget removes only the account members; accountSite and uiTheme stay.
  EXPECT_EQ(after.at("accountSite"), service.account_site());
  EXPECT_EQ(after.at("uiTheme"), "dark");
}

// The site refuses the token that was read; by the time it says so, another instance has signed
// in and stored a new one. Forgetting the account then would undo that sign-in.
TEST_F(AccountClient, WhoAmIAnswered401KeepsASignInThatAnotherInstanceMadeMeanwhile) {
  write_settings({{"accountToken", "stale-token"}, {"accountName", "Ann"}});
  // The delay holds back the 401, so the main thread can store a new sign-in after the request is
  // logged and before whoami_at acts on the answer.
  service.fault({{"path", "/api/whoami/"}, {"kind", "unauthorized"}, {"delay", 3}});
  std::optional<std::expected<account::Reply, std::string>> me;
  // `me` is written only on this thread and read after join, so it needs no lock.
  std::thread asking([&] { me = account::whoami_at(file); });
  const bool asked = service.wait_for_request("GET", "/api/whoami/").has_value();
  const auto signed_in = settings::update_at(file, [](settings::Map& map) {
    map["accountToken"] = "ann-token";
    map["accountState"] = {{"username", "ann"}};
  });
  asking.join();
  ASSERT_TRUE(asked);
  ASSERT_TRUE(signed_in) << signed_in.error();
  ASSERT_TRUE(*me) << me->error();
  EXPECT_EQ((*me)->status, 401);
  // accountName survives as well, so the forget was skipped as a whole, not merely overwritten by
  // the new sign-in.
  EXPECT_EQ(json(stored()), (json{{"accountName", "Ann"},
                                  {"accountSite", service.account_site()},
                                  {"accountState", {{"username", "ann"}}},
                                  {"accountToken", "ann-token"}}));
}

TEST_F(AccountClient, WhoAmIReportsAFailedForgetInsteadOfTheReply) {
  write_settings({{"accountToken", "stale-token"}});
  // With the forget's write blocked, whoami_at returns the write error in place of the 401 reply.
  const fs::path taken = block_next_write();
  auto me = account::whoami_at(file);
  ASSERT_FALSE(me);
  EXPECT_EQ(me.error(), "File exists");
  fs::remove(taken);
}

TEST_F(AccountClient, QueryFailures) {
  write_settings({{"accountToken", "ann-token"}});
  service.fault({{"path", "/api/whoami/"}, {"kind", "drop"}});
  EXPECT_EQ(account::whoami_at(file).error(), kUnreachable);

  support::write_file(file, json{{"accountToken", "t"}, {"accountSite", "http://example.test/"}}.dump());
  EXPECT_EQ(account::destinations_at(file).error(), kRefused);
  support::write_file(file, json{{"accountToken", "t"}, {"accountSite", "https://"}}.dump());
  EXPECT_EQ(account::whoami_at(file).error(), kRefused);
  EXPECT_TRUE(account::signed_in_at(file));
}

TEST_F(AccountClient, SignOutTellsTheSiteAndForgets) {
  write_settings({{"accountToken", "ann-token"}, {"accountName", "Ann"}, {"titlebar", "system"}});
  // The sign-out request is a POST with an empty body and the bearer token; afterwards only
  // accountSite and titlebar remain.
  ASSERT_TRUE(account::sign_out_at(file, account::kSignOutLimit));
  const auto entry = service.wait_for_request("POST", "/api/sign-out/");
  ASSERT_TRUE(entry);
  EXPECT_EQ((*entry)["headers"]["authorization"], "Bearer ann-token");
  EXPECT_EQ((*entry)["body_size"], 0);
  EXPECT_EQ(json(stored()), (json{{"accountSite", service.account_site()}, {"titlebar", "system"}}));
  // The site no longer accepts the token.
  EXPECT_EQ(service.request("GET", "/api/whoami/", std::nullopt, "ann-token").status, 401);
}

TEST_F(AccountClient, SignOutForgetsWhateverTheSiteDoes) {
  struct Case {
    std::string name;
    json settings;
    std::optional<json> fault;
    bool sends;
  };
  // Built once per test; nothing listens on the port, since closed_port's listener has already
  // gone.
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(closed_port());
  const std::vector<Case> cases = {
      {"site unreachable", {{"accountToken", "t"}, {"accountSite", unreachable}}, std::nullopt, false},
      {"site refused", {{"accountToken", "t"}, {"accountSite", "http://example.test"}}, std::nullopt, false},
      {"no token", {{"accountSite", "<local>"}}, std::nullopt, false},
      {"empty token", {{"accountToken", ""}, {"accountSite", "<local>"}}, std::nullopt, false},
      {"site fails",
       {{"accountToken", "t"}, {"accountSite", "<local>"}},
       json{{"kind", "status"}, {"status", 500}, {"body", "<html>oops</html>"}},
       true},
      {"connection dropped", {{"accountToken", "t"}, {"accountSite", "<local>"}}, json{{"kind", "drop"}}, true},
      {"token refused", {{"accountToken", "t"}, {"accountSite", "<local>"}}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    service.clear_faults();
    service.clear_log();
    json members = c.settings;
    // "<local>" stands for the service's own site; `site` is read here so the expected map below
    // uses the same value.
    if (members["accountSite"] == "<local>") members["accountSite"] = service.account_site();
    const json site = members["accountSite"];
    members["accountState"] = {{"email", "a@b"}};
    members["accountCache"] = "old";
    members["accountName"] = "Ann";
    members["uiTheme"] = "light";
    support::write_file(file, members.dump());
    if (c.fault) {
      json fault = *c.fault;
      fault["path"] = "/api/sign-out/";
      service.fault(fault);
    }
    auto result = account::sign_out_at(file, account::kSignOutLimit);
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    // Every case, sent or not, leaves only accountSite and uiTheme; `sends` says whether the
    // request reached the service's log.
    EXPECT_EQ(json(stored()), (json{{"accountSite", site}, {"uiTheme", "light"}})) << c.name;
    EXPECT_EQ(service.log().size(), c.sends ? 1u : 0u) << c.name;
  }
}

TEST_F(AccountClient, SignOutWaitsNoLongerThanItsLimit) {
  write_settings({{"accountToken", "ann-token"}});
  // The delay far exceeds the 300ms limit, yet sign_out_at still succeeds and forgets.
  service.fault({{"path", "/api/sign-out/"}, {"kind", "delay"}, {"delay", 60}});
  ASSERT_TRUE(account::sign_out_at(file, 300ms));
  EXPECT_FALSE(account::signed_in_at(file));
  // The site is still sitting on the request: the call gave up rather than waiting it out.
  const auto entry = service.wait_for_request("POST", "/api/sign-out/");
  ASSERT_TRUE(entry);
  EXPECT_TRUE((*entry)["status"].is_null());
}

TEST_F(AccountClient, SignOutReportsAFailedForget) {
  write_settings({{"accountToken", "ann-token"}});
  const fs::path taken = block_next_write();
  auto result = account::sign_out_at(file, account::kSignOutLimit);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "File exists");
  fs::remove(taken);
}

TEST_F(AccountClient, SlowAnswersAreReportedAsTakingTooLong) {
  service.fault({{"path", "/api/whoami/"}, {"kind", "delay"}, {"delay", 60}});
  // A client built with a 300ms limit fails the slow request with timed_out set, and offline()
  // turns that into the slow-answer text; an error without timed_out becomes kUnreachable.
  auto http = account::client(300ms);
  ASSERT_TRUE(http) << http.error();
  auto sent = http->send(account::Method::get, service.origin() + "/api/whoami/", "t", std::nullopt);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().timed_out);
  EXPECT_EQ(account::offline(sent.error()), "tarnwick.com took too long to answer.");
  EXPECT_EQ(account::offline({false, "Connection refused"}), kUnreachable);
}

namespace {

// A one-shot HTTP "site" that sends `answer` to the first connection, then closes it.
class RawSite {
 public:
  explicit RawSite(std::string answer) {
    auto listener = tarn_signin::open_listener();
    port = listener->port;
    // The listening socket is moved into the thread; accept is retried every 5ms while it fails
    // with EAGAIN, for at most 20s, so a client that never connects cannot hang the test.
    thread_ = std::thread([socket = std::move(listener->socket), answer = std::move(answer)] {
      int connection = -1;
      const auto give_up = std::chrono::steady_clock::now() + 20s;
      while ((connection = ::accept(socket.get(), nullptr, nullptr)) < 0 && errno == EAGAIN &&
             std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(5ms);
      }
      if (connection < 0) return;
      // One recv of up to 4096 bytes, whose content is ignored, then the canned answer;
      // MSG_NOSIGNAL keeps a peer that already closed from raising SIGPIPE.
      char request[4096];
      (void)::recv(connection, request, sizeof request, 0);
      (void)::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(connection);
    });
  }
  // Joining here makes each loop case wait for its site's thread before the next one starts.
  ~RawSite() { thread_.join(); }
  std::uint16_t port = 0;

 private:
  std::thread thread_;
};

}  // namespace

TEST(AccountReplies, ABodyCutShortStillGivesTheStatus) {
  struct Case {
    std::string name;
    std::string answer;
    std::optional<std::uint16_t> status;  // nothing: no answer at all
  };
  // When the status line arrives whole, the reply carries that status with a null body, however
  // short the body is; a cut head or no bytes at all is reported as unreachable.
  const std::vector<Case> cases = {
      {"body shorter than announced", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":", 200},
      {"401 cut short", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 50\r\n\r\n{", 401},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-Len", std::nullopt},
      {"nothing at all", "", std::nullopt},
  };
  for (const auto& c : cases) {
    support::TempDir dir;
    const fs::path file = dir / "settings.json";
    RawSite site(c.answer);
    support::write_file(
        file, json{{"accountToken", "t"}, {"accountSite", "http://127.0.0.1:" + std::to_string(site.port)}}.dump());
    auto reply = account::destinations_at(file);
    if (c.status) {
      ASSERT_TRUE(reply) << c.name << ": " << reply.error();
      EXPECT_EQ(reply->status, *c.status) << c.name;
      EXPECT_TRUE(reply->body.is_null()) << c.name;
    } else {
      ASSERT_FALSE(reply) << c.name;
      EXPECT_EQ(reply.error(), kUnreachable) << c.name;
    }
  }
}

TEST(AccountReplies, WriteStatusThenBodyWithSortedKeys) {
  // Status is written before body, and body keys are sorted at every depth; a default Reply writes
  // status 0 and body null.
  EXPECT_EQ((account::Reply{200, json{{"b", 1}, {"a", {{"z", 1}, {"y", 2}}}}}).to_json_text(),
            R"({"status":200,"body":{"a":{"y":2,"z":1},"b":1}})");
  EXPECT_EQ((account::Reply{}).to_json_text(), R"({"status":0,"body":null})");
}

TEST(AccountSettings, SiteAndSignedInFollowTheStoredValues) {
  const std::string builtin(tarn_signin::kBuiltInAccountSite);
  struct SiteCase {
    json site;
    std::string expected;
  };
  for (const auto& c : std::vector<SiteCase>{{json(), builtin},
                                             {json(5), builtin},
                                             {json::object(), builtin},
                                             {json::array({"https://x.test"}), builtin},
                                             {json(" / "), builtin},
                                             {json("https://x.test/"), "https://x.test"},
                                             {json("http://x.test"), kRefused}}) {
    settings::Map map;
    if (!c.site.is_null()) map["accountSite"] = c.site;
    const auto site = account::site_of(map);
    EXPECT_EQ(site ? *site : site.error(), c.expected) << c.site;
  }

  support::TempDir dir;
  const fs::path file = dir / "settings.json";
  EXPECT_FALSE(account::signed_in_at(file));
  // signed_in_at needs the file to read as an object whose accountToken is a non-empty string; the
  // first entry lacks its closing brace, so it reads as no token.
  for (const auto& [bytes, expected] : std::vector<std::pair<std::string, bool>>{{"{\"accountToken\": \"t\"", false},
                                                                                 {"{\"accountToken\": \"\"}", false},
                                                                                 {"{\"accountToken\": 5}", false},
                                                                                 {"{\"accountToken\": [\"t\"]}", false},
                                                                                 {"[\"accountToken\"]", false},
                                                                                 {"{\"accountToken\": \"t\"}", true}}) {
    support::write_file(file, bytes);
    EXPECT_EQ(account::signed_in_at(file), expected) << bytes;
  }

  // Pointing XDG_CONFIG_HOME into the temporary folder makes the app-level settings calls use a
  // file there.
  support::ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "config").string());
  shell::Context ctx;
  ctx.identifier = "org.tarnwick.list";
  shell::App app{ctx};
  EXPECT_FALSE(account::signed_in(app));
  ASSERT_TRUE(settings::set(app, "accountToken", "t"));
  EXPECT_TRUE(account::signed_in(app));
}

TEST(AccountClientBuild, ClientsCanBeBuiltFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> built = 0;
  // Eight threads build a client at once, and every one of them must succeed.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (account::client(account::kRequestLimit)) ++built;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(built.load(), 8);
}

TEST(AccountBlocking, AJobThatEndsAbnormallyFailsWithTheRuntimesTextAndNothingElse) {
  using tarn_signin::account::Result;
  // blocking<T> turns a thrown exception into a failure carrying only its what() text, passes a
  // job's own unexpected through unchanged, and returns a value as it is.
  auto thrown = shell::rt::spawn(tarn_signin::account::blocking<int>([]() -> Result<int> {
                  throw std::runtime_error("the account file vanished");
                })).join();
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), "the account file vanished");
  auto failed = shell::rt::spawn(tarn_signin::account::blocking<void>([]() -> Result<void> {
                  return std::unexpected(std::string("its own failure"));
                })).join();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "its own failure");
  auto fine = shell::rt::spawn(tarn_signin::account::blocking<int>([]() -> Result<int> { return 3; })).join();
  EXPECT_EQ(fine, 3);
}
