// The sign-in and account commands through the router, as the page calls them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/loopback.hpp"

#include <future>
#include <nlohmann/json.hpp>

#include "router.hpp"
#include "shell/app.hpp"
#include "signin_state.hpp"
#include "support/local_service.hpp"
#include "support/scratch.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Holds one command reply: ok is the success flag the responder received and text is its raw
// reply. value() parses text as JSON, so calling it on a plain error message throws.
struct Answer {
  bool ok = false;
  std::string text;
  json value() const { return json::parse(text); }
};

// The identifier names the folder under XDG_CONFIG_HOME where the commands keep their files;
// folder() builds the same path, so the two strings must agree.
shell::Context test_context() {
  shell::Context ctx;
  ctx.identifier = "org.tarnwick.list";
  return ctx;
}

// Each test gets a fresh temporary directory, XDG_CONFIG_HOME pointed into it, and an app holding
// an empty pending sign-in state.
class SignInCommands : public ::testing::Test {
 protected:
  // The sign-in commands, and the listener check in the wait test, reach this object through
  // app.state<corvane::PendingSignInState>().
  SignInCommands() { app.manage(std::make_shared<corvane::PendingSignInState>()); }

  // Routes one command and blocks until its responder fires. The promise sits behind a shared_ptr
  // owned by the responder, so it stays alive even if the reply arrives late or on another thread.
  // A missing route or a reply slower than 20 s is recorded as a failure named after the command.
  Answer call(const std::string& name, json args = json::object()) {
    auto answer = std::make_shared<std::promise<Answer>>();
    auto future = answer->get_future();
    shell::Invocation invocation;
    invocation.name = name;
    invocation.args = std::move(args);
    invocation.app = &app;
    invocation.responder = shell::Responder([answer](bool ok, std::string text) {
      answer->set_value({ok, std::move(text)});
    });
    EXPECT_TRUE(corvane::route_command(invocation)) << name;
    EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready) << name;
    return future.get();
  }

  // These paths mirror where the commands keep their settings and the offline list copy; the tests
  // read and write them directly.
  fs::path folder() const { return config / "org.tarnwick.list"; }
  fs::path settings_file() const { return folder() / "settings.json"; }
  fs::path cache_file() const { return folder() / "list-cache.json"; }

  // The folder is created first because each test starts with an empty temporary directory.
  void write_settings(const json& members) {
    fs::create_directories(folder());
    support::write_file(settings_file(), members.dump());
  }

  // Members are built in declaration order, so the directory exists before config is derived from
  // it, and the environment variable is set before the app is constructed. They are destroyed in
  // reverse: the app first, then the variable, then the directory.
  support::TempDir dir;
  fs::path config = dir / "config";
  support::ScopedEnv xdg{"XDG_CONFIG_HOME", config.string()};
  shell::App app{test_context()};
};

// Plays the browser on the loopback port: the answer page, or nothing when nobody accepts.
std::optional<std::string> visit(std::uint16_t port, const std::string& target) {
  // support::browse returns kNoConnection when nothing accepts; mapping that to nullopt lets a
  // test write EXPECT_FALSE(visit(...)) for a closed listener.
  std::string page = support::browse(port, support::get(target));
  if (page == support::kNoConnection) return std::nullopt;
  return page;
}

}  // namespace

TEST_F(SignInCommands, AwaitWithoutABeginFails) {
  auto answer = call("await_sign_in");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, "the sign-in was not started");
}

// A second begin opens a fresh port and closes the first listener. The await runs on its own
// thread and takes the listener out of the shared state before it blocks, so a concurrent await
// reports nothing started.
TEST_F(SignInCommands, TheSecondBeginReplacesTheFirstAndTheWaitUsesIt) {
  const auto first = call("begin_sign_in").value().get<std::uint16_t>();
  const auto second = call("begin_sign_in").value().get<std::uint16_t>();
  EXPECT_NE(first, second);
  EXPECT_FALSE(visit(first, "/callback?code=x&state=y")) << "the replaced listener still accepts";

  // std::launch::async forces a separate thread; await blocks until a browser arrives, so it
  // cannot run on the test thread.
  auto waiting = std::async(std::launch::async, [&] { return call("await_sign_in"); });
  // The wait took the listener: a second await finds nothing.
  ASSERT_TRUE(support::wait_until([&] {
    // The state is read under its own lock so this poll does not race with the command thread that
    // moves the listener out.
    std::lock_guard guard(app.state<corvane::PendingSignInState>().lock);
    return !app.state<corvane::PendingSignInState>().pending.listener.has_value();
  }));
  EXPECT_EQ(call("await_sign_in").text, "the sign-in was not started");

  // %20 in the query is decoded, so the reply carries "the code" with a space.
  auto page = visit(second, "/callback?code=the%20code&state=s1");
  ASSERT_TRUE(page);
  auto answer = waiting.get();
  ASSERT_TRUE(answer.ok) << answer.text;
  // The reply keeps the field order code, state, error and writes the absent error as null.
  EXPECT_EQ(answer.text, R"({"code":"the code","state":"s1","error":null})");
}

// Cancel succeeds even with nothing pending. After a begin, it answers JSON null, closes the port,
// and clears the pending entry, so a later await fails.
TEST_F(SignInCommands, CancelClosesThePendingListener) {
  EXPECT_TRUE(call("cancel_sign_in").ok) << "nothing pending is no failure";
  const auto port = call("begin_sign_in").value().get<std::uint16_t>();
  auto cancelled = call("cancel_sign_in");
  EXPECT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.text, "null");
  EXPECT_FALSE(visit(port, "/callback?code=x&state=y"));
  EXPECT_EQ(call("await_sign_in").text, "the sign-in was not started");
}

// The router checks for required arguments before the command runs; the exact text comes from that
// check.
TEST_F(SignInCommands, ExchangeWithoutAVerifierIsRefusedBeforeAnythingIsSent) {
  auto answer = call("account_exchange", {{"code", "abc"}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text,
            "invalid args `verifier` for command `account_exchange`: command account_exchange missing required key "
            "verifier");
}

// A zero-initialised sockaddr_in asks bind for port 0, so the system assigns a free port. The test
// reads it back with getsockname and then closes the socket, leaving an address that refuses
// connections.
TEST_F(SignInCommands, SignOutWithTheSiteUnreachableStillForgetsAndClearsTheOfflineCopy) {
  // A port nobody listens on: take one from the system and give it back.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  const std::string site = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  // After sign-out only accountSite and uiTheme remain: every account* key except the site is
  // removed, and unrelated settings are kept.
  write_settings({{"accountToken", "tok"},
                  {"accountState", {{"id", 1}}},
                  {"accountCache", {{"id", 1}}},
                  {"accountName", "Sam"},
                  {"accountSite", site},
                  {"uiTheme", "dark"}});
  support::write_file(cache_file(), "{}");
  // A leftover ".part" file beside the cache must be deleted along with the cache itself.
  support::write_file(fs::path(cache_file().string() + ".part"), "left over");

  auto answer = call("account_sign_out");
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(answer.text, "null");
  EXPECT_EQ(json::parse(support::read_file(settings_file())), (json{{"accountSite", site}, {"uiTheme", "dark"}}));
  EXPECT_FALSE(fs::exists(cache_file()));
  EXPECT_FALSE(fs::exists(cache_file().string() + ".part"));
}

// The cache and settings are written under the fixture's folder before XDG_CONFIG_HOME is
// redirected to a regular file. Sign-out then fails while preparing its folder, and the test
// checks that the original files are untouched.
TEST_F(SignInCommands, SignOutWithoutAConfigurationFolderFailsAtOnceAndLeavesTheCache) {
  write_settings({{"accountToken", "tok"}});
  support::write_file(cache_file(), "{}");
  // The configuration folder cannot be made where a file stands.
  const fs::path blocked = dir / "blocked";
  support::write_file(blocked, "a file");
  // This ScopedEnv is declared after the fixture's, so it is destroyed first when the test body
  // ends.
  support::ScopedEnv elsewhere{"XDG_CONFIG_HOME", blocked.string()};
  auto answer = call("account_sign_out");
  EXPECT_FALSE(answer.ok);
  EXPECT_TRUE(answer.text.starts_with("Failed to create app config dir: ")) << answer.text;
  EXPECT_TRUE(fs::exists(cache_file()));
  EXPECT_EQ(json::parse(support::read_file(settings_file()))["accountToken"], "tok");
}

// The full round against the local service: begin, await in the background, and let the authorise
// page redirect back to the loopback port. Then exchange the code with the verifier, confirm the
// sign-in through account_signed_in and account_whoami, and sign out.
TEST_F(SignInCommands, TheFullRoundAgainstTheAccountSite) {
  support::LocalService service;
  service.seed_demo_account();
  write_settings({{"accountSite", service.account_site()}});
  EXPECT_EQ(call("account_signed_in").text, "false");

  const auto port = call("begin_sign_in").value().get<std::uint16_t>();
  auto waiting = std::async(std::launch::async, [&] { return call("await_sign_in"); });
  // The browser: the authorise page sends it back to the loopback port with a code.
  const std::string verifier(43, 'v');
  const std::string challenge = "7w_YNF9DSfIdPf_pRjSq646_kPr-2-o9NAl16JGghdM";  // base64url(SHA-256(verifier))
  auto authorise = service.request("GET", "/account/authorize/?redirect=" + std::string("http%3A%2F%2F127.0.0.1%3A") +
                                              std::to_string(port) +
                                              "%2Fcallback&device=test&app=page&challenge=" + challenge + "&state=st");
  ASSERT_EQ(authorise.status, 302);
  const std::string location = authorise.headers.at("location");
  // Only the path and query from the Location header are sent to the listener. If "/callback" were
  // missing, find would return npos and substr would throw.
  ASSERT_TRUE(visit(port, location.substr(location.find("/callback"))));
  auto callback = waiting.get();
  ASSERT_TRUE(callback.ok) << callback.text;
  const auto code = callback.value()["code"].get<std::string>();
  EXPECT_EQ(callback.value()["state"], "st");

  // The verifier sent here is the one the challenge in the authorise request was derived from.
  auto exchanged = call("account_exchange", {{"code", code}, {"verifier", verifier}});
  ASSERT_TRUE(exchanged.ok) << exchanged.text;
  EXPECT_EQ(call("account_signed_in").text, "true");
  auto me = call("account_whoami");
  ASSERT_TRUE(me.ok) << me.text;
  EXPECT_EQ(me.value()["status"], 200);

  EXPECT_TRUE(call("account_sign_out").ok);
  EXPECT_EQ(call("account_signed_in").text, "false");
}
