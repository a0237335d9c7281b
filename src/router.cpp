/*
 * Maps each command name from the page to a body through one static table. A synchronous body
 * answers through the call's responder before route_command returns. An asynchronous one becomes a
 * detached runtime task, and run_async turns its Outcome into a JSON reply or a rejection.
 * Argument readers either give the value or end the command with the shell's argument error. A
 * second table of per-command byte limits lets the shell refuse oversized messages before parsing,
 * and command_table lists every route with its kind.
 */
#include "router.hpp"

#include <glib-object.h>

#include <algorithm>
#include <functional>
#include <map>

#include "api.hpp"
#include "attachments.hpp"
#include "cache.hpp"
#include "export.hpp"
#include "notifications.hpp"
#include "shell/app.hpp"
#include "shell/runtime.hpp"
#include "signin_commands.hpp"
#include "signin_state.hpp"
#include "tarn_about/about.hpp"
#include "tarn_platform/caption.hpp"
#include "tarn_signin/account.hpp"
#include "tarn_signin/settings.hpp"

namespace corvane {
namespace {

namespace rt = shell::rt;
using shell::Invocation;

// Answers with the argument failure and tells the caller to stop, or gives the value.
template <class T>
bool take(Invocation& call, std::expected<T, std::string> read, T& out) {
  // The call is answered here on failure, so the caller must return at once without answering it a
  // second time.
  if (!read) {
    call.responder.reject(std::move(read.error()));
    return false;
  }
  out = std::move(*read);
  return true;
}

// For coroutine bodies, which answer only through their Outcome: the error text comes back through
// `failure` for the body to co_return.
template <class T>
std::optional<T> read_or_fail(std::expected<T, std::string> read, std::string& failure) {
  if (!read) {
    failure = std::move(read.error());
    return std::nullopt;
  }
  return std::move(*read);
}

using SyncBody = void (*)(Invocation&);
using AsyncBody = rt::Task<Outcome> (*)(const Invocation&);

// Takes the Invocation by value so the detached task owns the call and its responder after
// route_command has returned; the body gets a reference into this frame.
rt::Task<void> run_async(Invocation call, AsyncBody body) {
  Outcome outcome = co_await body(call);
  if (outcome) {
    call.responder.resolve_json(std::move(*outcome));
  } else {
    call.responder.reject(std::move(outcome.error()));
  }
}

// ---- Synchronous commands ----------------------------------------------------------------

void about_info(Invocation& call) {
  const auto& ctx = call.app->context();
  call.responder.resolve_json(tarn_about::about("List", ctx.version, call.app->shell_version()).to_json_text());
}

// Fixed answers: these two titlebar queries resolve with the same constant on every call.
void titlebar_default(Invocation& call) { call.responder.resolve(true); }
void titlebar_max_hovered(Invocation& call) { call.responder.resolve(false); }

void titlebar_set_max_button(Invocation& call) {
  // Each coordinate is read only to check that it is a number; the values are discarded, and the
  // first bad one rejects the call.
  double value = 0;
  for (const char* key : {"x", "y", "width", "height"}) {
    if (!take(call, shell::args::number(call, key), value)) return;
  }
  call.responder.resolve(nullptr);
}

void titlebar_appearance(Invocation& call) {
  call.responder.resolve_json(tarn_platform::caption::appearance().to_json_text());
}

void cancel_sign_in(Invocation& call) {
  corvane::cancel_sign_in(*call.app);
  call.responder.resolve(nullptr);
}

void get_setting(Invocation& call) {
  std::string key;
  if (!take(call, shell::args::text(call, "key"), key)) return;
  auto value = tarn_signin::settings::window_get(*call.app, key);
  if (value) {
    call.responder.resolve(*value);
  } else {
    call.responder.reject(std::move(value.error()));
  }
}

void set_setting(Invocation& call) {
  std::string key;
  nlohmann::json value;
  if (!take(call, shell::args::text(call, "key"), key)) return;
  if (!take(call, shell::args::value(call, "value"), value)) return;
  call.responder.answer(tarn_signin::settings::window_set(*call.app, key, value));
}

void open_in_browser(Invocation& call) {
  std::string url;
  if (!take(call, shell::args::text(call, "url"), url)) return;
  call.responder.answer(tarn_signin::settings::open_in_browser(url));
}

void account_signed_in(Invocation& call) { call.responder.resolve(tarn_signin::account::signed_in(*call.app)); }

void list_cache_write(Invocation& call) {
  // Read in place: the text is the whole offline copy.
  std::string_view text;
  std::optional<std::string> tag;
  if (!take(call, shell::args::text_view(call, "text"), text)) return;
  if (!take(call, shell::args::optional_text(call, "tag"), tag)) return;
  call.responder.answer(cache::list_cache_write(*call.app, text, tag));
}

void list_cache_tag(Invocation& call) { call.responder.resolve(cache::list_cache_tag(*call.app)); }

void list_cache_read(Invocation& call) {
  auto entry = cache::list_cache_read(*call.app);
  if (entry && entry->is_string()) {
    // Megabytes of valid UTF-8 (the read checks it): handed over as it is where the shell can.
    call.responder.resolve_text(std::move(entry->get_ref<std::string&>()));
  } else if (entry) {
    call.responder.resolve(*entry);
  } else {
    call.responder.reject(std::move(entry.error()));
  }
}

void list_cache_clear(Invocation& call) { call.responder.answer(cache::list_cache_clear(*call.app)); }

void titlebar_install(Invocation& call) {
  // Rejects when the call names no window or that window has no GTK handle; only then are the
  // caption controls installed.
  if (!call.window) {
    call.responder.reject("the calling window is unknown");
    return;
  }
  auto gtk = call.window->gtk_window();
  if (!gtk) {
    call.responder.reject(gtk.error());
    return;
  }
  tarn_platform::caption::install_controls(gtk->get());
  call.responder.resolve(nullptr);
}

// ---- Asynchronous commands ---------------------------------------------------------------

rt::Task<Outcome> begin_sign_in(const Invocation& call) { return corvane::begin_sign_in(*call.app); }
rt::Task<Outcome> await_sign_in(const Invocation& call) { return corvane::await_sign_in(*call.app); }
rt::Task<Outcome> account_whoami(const Invocation& call) { return corvane::account_whoami(*call.app); }
rt::Task<Outcome> account_destinations(const Invocation& call) { return corvane::account_destinations(*call.app); }
rt::Task<Outcome> account_sign_out(const Invocation& call) { return corvane::account_sign_out(*call.app); }

rt::Task<Outcome> account_exchange(const Invocation& call) {
  // Arguments are read in order, and the first missing or malformed one ends the task with its
  // error before any exchange starts.
  std::string failure;
  auto code = read_or_fail(shell::args::text(call, "code"), failure);
  if (!code) co_return std::unexpected(failure);
  auto verifier = read_or_fail(shell::args::text(call, "verifier"), failure);
  if (!verifier) co_return std::unexpected(failure);
  co_return co_await corvane::account_exchange(*call.app, std::move(*code), std::move(*verifier));
}

rt::Task<Outcome> list_request(const Invocation& call) {
  std::string failure;
  auto method = read_or_fail(shell::args::text(call, "method"), failure);
  if (!method) co_return std::unexpected(failure);
  auto path = read_or_fail(shell::args::text(call, "path"), failure);
  if (!path) co_return std::unexpected(failure);
  // An absent optional argument still reads successfully, so only a malformed body or ifNoneMatch
  // stops the request here.
  auto body = read_or_fail(shell::args::optional_value(call, "body"), failure);
  if (!body) co_return std::unexpected(failure);
  auto if_none_match = read_or_fail(shell::args::optional_text(call, "ifNoneMatch"), failure);
  if (!if_none_match) co_return std::unexpected(failure);
  co_return co_await corvane::list_request(*call.app, std::move(*method), std::move(*path), std::move(*body),
                                           std::move(*if_none_match));
}

rt::Task<Outcome> list_notify(const Invocation& call) {
  std::string failure;
  auto title = read_or_fail(shell::args::text(call, "title"), failure);
  if (!title) co_return std::unexpected(failure);
  auto body = read_or_fail(shell::args::text(call, "body"), failure);
  if (!body) co_return std::unexpected(failure);
  auto delivered = co_await notifications::list_notify(std::move(*title), std::move(*body));
  if (!delivered) co_return std::unexpected(std::move(delivered.error()));
  // A delivered notification has nothing to report, so the reply is the JSON text null.
  co_return "null";
}

rt::Task<Outcome> list_attachment_upload(const Invocation& call) {
  std::string failure;
  auto todo = read_or_fail(shell::args::value(call, "todoId"), failure);
  if (!todo) co_return std::unexpected(failure);
  co_return co_await attachments::list_attachment_upload(*call.app, std::move(*todo));
}

rt::Task<Outcome> list_attachment_download(const Invocation& call) {
  std::string failure;
  auto attachment = read_or_fail(shell::args::value(call, "attachmentId"), failure);
  if (!attachment) co_return std::unexpected(failure);
  auto name = read_or_fail(shell::args::optional_text(call, "name"), failure);
  if (!name) co_return std::unexpected(failure);
  auto suggested = read_or_fail(shell::args::optional_text(call, "suggestedName"), failure);
  if (!suggested) co_return std::unexpected(failure);
  co_return co_await attachments::list_attachment_download(*call.app, std::move(*attachment), std::move(*name),
                                                           std::move(*suggested));
}

rt::Task<Outcome> save_text_file(const Invocation& call) {
  std::string failure;
  auto suggested = read_or_fail(shell::args::text(call, "suggestedName"), failure);
  if (!suggested) co_return std::unexpected(failure);
  auto contents = read_or_fail(shell::args::text(call, "contents"), failure);
  if (!contents) co_return std::unexpected(failure);
  co_return co_await corvane::save_text_file(*call.app, std::move(*suggested), std::move(*contents));
}

// Each table entry sets exactly one of the two pointers; route_command tests sync first and treats
// an entry without it as asynchronous.
struct Route {
  SyncBody sync = nullptr;
  AsyncBody async = nullptr;
};

// Built once on first use; std::less<> allows heterogeneous lookup, so find can take a string_view
// name without building a std::string key.
const std::map<std::string, Route, std::less<>>& routes() {
  static const std::map<std::string, Route, std::less<>> table = {
      {"about_info", {about_info, nullptr}},
      {"get_setting", {get_setting, nullptr}},
      {"set_setting", {set_setting, nullptr}},
      {"open_in_browser", {open_in_browser, nullptr}},
      {"account_signed_in", {account_signed_in, nullptr}},
      {"begin_sign_in", {nullptr, begin_sign_in}},
      {"await_sign_in", {nullptr, await_sign_in}},
      {"cancel_sign_in", {cancel_sign_in, nullptr}},
      {"account_exchange", {nullptr, account_exchange}},
      {"account_whoami", {nullptr, account_whoami}},
      {"account_destinations", {nullptr, account_destinations}},
      {"account_sign_out", {nullptr, account_sign_out}},
      {"list_request", {nullptr, list_request}},
      {"list_cache_tag", {list_cache_tag, nullptr}},
      {"list_cache_read", {list_cache_read, nullptr}},
      {"list_cache_write", {list_cache_write, nullptr}},
      {"list_cache_clear", {list_cache_clear, nullptr}},
      {"list_notify", {nullptr, list_notify}},
      {"list_attachment_upload", {nullptr, list_attachment_upload}},
      {"list_attachment_download", {nullptr, list_attachment_download}},
      {"save_text_file", {nullptr, save_text_file}},
      {"titlebar_default", {titlebar_default, nullptr}},
      {"titlebar_max_hovered", {titlebar_max_hovered, nullptr}},
      {"titlebar_appearance", {titlebar_appearance, nullptr}},
      {"titlebar_install", {titlebar_install, nullptr}},
      {"titlebar_set_max_button", {titlebar_set_max_button, nullptr}},
  };
  return table;
}

// Every message is somewhat longer than the largest argument it carries: its head, the other
// arguments and the JSON around them.
constexpr std::size_t kMessageSlack = 64 * 1024;

// One command's cap: `bytes` bounds the whole message, not the argument, and `refusal` is the text
// returned when it is exceeded.
struct MessageLimit {
  std::string_view name;
  std::size_t bytes;
  std::string_view refusal;
};

// The commands that take a text or value of megabytes, each with the largest message that can
// carry what it accepts and the refusal it gives for more.
constexpr MessageLimit kMessageLimits[] = {
    {"set_setting", tarn_signin::settings::kValueLimit + kMessageSlack, tarn_signin::settings::kTooLarge},
    {"list_cache_write", cache::kEntryLimit + kMessageSlack, cache::kTooLarge},
    {"list_request", api::kBodyLimit + kMessageSlack, api::kRequestTooLarge},
    {"save_text_file", kExportLimit + kMessageSlack, kTooMuchText},
};

}  // namespace

// The largest of the four limits, so a message under it may still exceed its own command's limit;
// oversized_call checks that per name.
std::size_t message_bound() {
  std::size_t longest = 0;
  for (const auto& limit : kMessageLimits) longest = std::max(longest, limit.bytes);
  return longest;
}

// A name without an entry has no limit of its own and always passes, and a size equal to the limit
// is still accepted.
std::optional<std::string> oversized_call(std::string_view name, std::size_t message_size) {
  for (const auto& limit : kMessageLimits) {
    if (limit.name == name && message_size > limit.bytes) return std::string(limit.refusal);
  }
  return std::nullopt;
}

bool route_command(Invocation& call) {
  auto it = routes().find(call.name);
  if (it == routes().end()) return false;
  if (it->second.sync) {
    // Runs on the GTK main thread, inside the web view's message handler: a failure that
    // escapes a body fails its call, as one in a blocking job does, never the process.
    try {
      it->second.sync(call);
    } catch (...) {
      // catch (...) also takes exceptions not derived from std::exception; failure_text turns
      // whatever was thrown into the rejection text.
      call.responder.reject(rt::failure_text(std::current_exception()));
    }
  } else {
    // Detached: nobody awaits or cancels a command body; it answers when it ends.
    rt::spawn(run_async(std::move(call), it->second.async));
  }
  return true;
}

const std::vector<CommandInfo>& command_table() {
  // Built once from routes(), so the entries follow the map's sorted key order rather than the
  // literal's order; each name views a key of the static map and lives as long as it.
  static const std::vector<CommandInfo> table = [] {
    std::vector<CommandInfo> out;
    for (const auto& [name, route] : routes()) out.push_back({name, route.async != nullptr});
    return out;
  }();
  return table;
}

}  // namespace corvane
