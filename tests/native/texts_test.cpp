// The messages a person reads, written out here letter for letter. Other tests compare with the
// code's own constants, so a changed word there would pass them; this table catches it. Where
// a rule produces the text cheaply, the text is taken from the rule, not from the constant.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api.hpp"
#include "cache.hpp"
#include "notifications.hpp"
#include "session.hpp"
#include "shell/app.hpp"
#include "shell/command.hpp"
#include "signin_commands.hpp"
#include "support/scratch.hpp"
#include "tarn_signin/settings.hpp"
#include "tarn_signin/signin.hpp"

using nlohmann::json;
namespace settings = tarn_signin::settings;
namespace api = corvane::api;

namespace {

// Yields the error text of a failed result, or a fixed marker when it succeeded. An unexpected
// success then shows as a mismatched row instead of reading error() from a value.
template <class T>
std::string failure(const std::expected<T, std::string>& result) {
  return result ? std::string("<no failure>") : result.error();
}

// The same identifier that the scripted dialogs use by default.
shell::Context context() {
  shell::Context ctx;
  ctx.identifier = "org.tarnwick.list";
  return ctx;
}

}  // namespace

// With a fresh configuration folder and no sign-in, the cache write below is expected to refuse
// with the signed-out text.
TEST(UserTexts, AreExactlyTheseWords) {
  support::TempDir dir;
  // Anything the app resolves from XDG_CONFIG_HOME lands in the temporary folder, and the variable
  // is restored when the test ends.
  support::ScopedEnv xdg{"XDG_CONFIG_HOME", (dir / "config").string()};
  shell::App app{context()};

  // ASSERT stops the test if no listener could be opened, since its socket is moved into the wait
  // below.
  auto listener = tarn_signin::open_listener();
  ASSERT_TRUE(listener);
  // A zero-millisecond deadline makes the wait end at once, so the sign-in deadline row can
  // compare its refusal text without delaying the test.
  const auto timed_out = tarn_signin::wait_for_callback(std::move(listener->socket), {std::chrono::milliseconds(0)});

  // busy is already set, so the row below expects bounded to refuse with its busy text. The empty
  // outcome from the given callback is not what is compared.
  std::atomic<bool> busy{true};
  const auto busy_outcome =
      corvane::notifications::bounded(busy, std::chrono::seconds(1), [] { return corvane::notifications::Outcome{}; });

  struct Row {
    const char* what;
    std::string produced;
    std::string expected;
  };
  // Rows built from a rule call the real function with input it must refuse. Rows built from a
  // constant only pin that constant's words, and prefix constants are joined with "{}" as a sample
  // detail to show where it follows.
  const std::vector<Row> rows = {
      // Shell refusals.
      {"missing key", shell::args::missing_key("get_setting", "key"),
       "invalid args `key` for command `get_setting`: command get_setting missing required key key"},
      {"bytes payload", shell::args::bytes_payload("list_request", "method"),
       "invalid args `method` for command `list_request`: command list_request expected a value for key method but "
       "the IPC call used a bytes payload"},
      // Settings store and browser opener.
      {"window refusal", failure(settings::window_get(app, "accountToken")),
       "That setting is not available to the window."},
      {"insecure browser address", failure(settings::open_in_browser("ftp://example.test/")),
       "Only a secure web address can be opened"},
      // Account site and sign-in.
      {"insecure account site", failure(tarn_signin::account_site_from("http://example.test")),
       "The account site is not a secure address, so nothing was sent."},
      {"sign-in deadline", failure(timed_out), "Sign-in timed out. Nothing was changed."},
      {"sign-in task failed", std::string(corvane::kSignInTaskFailed) + "{}", "the sign-in task failed: {}"},
      // List gateway.
      {"method", failure(api::method("TRACE")), "Corvane only sends GET, POST, PUT, PATCH and DELETE requests"},
      {"address invalid", failure(api::service_base("not an address")), "The List API address is invalid"},
      {"address insecure", failure(api::service_base("http://example.test/api")),
       "The List API address must use HTTPS or a local development address"},
      {"path outside", failure(api::request_url("https://example.test/api/", "admin/")),
       "Corvane refused a path outside its API"},
      {"id", failure(api::id(json("0"))), "A valid task or attachment ID is required"},
      {"path invalid", api::kPathInvalid, "The API path is invalid"},
      {"request too large", api::kRequestTooLarge, "The request is too large"},
      {"entity tag", api::kEntityTagInvalid, "The entity tag is invalid"},
      {"unreachable", api::kSendFailure, "Could not reach Corvane. Your changes have not been replayed."},
      {"response too large", api::kResponseTooLarge, "The server response is too large"},
      {"signed out", corvane::kSignInFirst, "Sign in with Tarnwick first"},
      // Offline cache.
      {"cache signed out", failure(corvane::cache::list_cache_write(app, "{}", std::nullopt)),
       "Sign in with Tarnwick first"},
      {"cache too large", corvane::cache::kTooLarge, "List's saved task data is too large to keep"},
      {"cache tag changed", corvane::cache::kTagChanged, "The sign-in changed while this was read"},
      // Notifications.
      {"notification text", failure(corvane::notifications::validate("", "body")),
       "The notification text is invalid or too long"},
      {"notification busy", failure(busy_outcome), "A previous notification is still waiting for the operating system"},
      {"notification stopped", corvane::notifications::kDeliveryStopped + "{}", "Notification delivery stopped: {}"},
  };
  // Each mismatch names its row, so a changed word points straight at its message.
  for (const auto& row : rows) EXPECT_EQ(row.produced, row.expected) << row.what;
}
