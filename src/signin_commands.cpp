/*
 * Bodies for the loopback sign-in and the account commands. begin_sign_in stores a listener in the
 * app's PendingSignInState under its mutex, and await_sign_in or cancel_sign_in takes it out, so
 * each listener is waited on or closed at most once. Awaiting without a begin fails. The account
 * commands forward to tarn_signin::account and turn its results into an Outcome.
 */
#include "signin_commands.hpp"

#include <mutex>

#include "cache.hpp"
#include "signin_state.hpp"
#include "tarn_signin/account_commands.hpp"
#include "tarn_signin/settings.hpp"
#include "tarn_signin/signin.hpp"

namespace corvane {

namespace rt = shell::rt;

rt::Task<Outcome> begin_sign_in(shell::App& app) {
  auto listener = tarn_signin::open_listener();
  if (!listener) co_return std::unexpected(listener.error());
  const auto port = listener->port;
  auto& state = app.state<PendingSignInState>();
  {
    std::lock_guard guard(state.lock);
    // Replacing an earlier listener closes it: its port stops accepting at once.
    state.pending.listener = std::move(*listener);
  }
  co_return std::to_string(port);
}

rt::Task<Outcome> await_sign_in(shell::App& app) {
  std::optional<tarn_signin::Listener> listener;
  {
    auto& state = app.state<PendingSignInState>();
    std::lock_guard guard(state.lock);
    // The slot is emptied while the lock is held, so a second await or a cancel finds nothing; the
    // long wait then runs outside the lock.
    listener = std::exchange(state.pending.listener, std::nullopt);
  }
  if (!listener) co_return std::unexpected("the sign-in was not started");
  // A shared_ptr makes the closure copyable while it still holds a single descriptor, which the
  // job moves out when it runs.
  auto wait = rt::try_blocking([socket = std::make_shared<tarn_signin::Fd>(std::move(listener->socket))]() mutable {
    return tarn_signin::wait_for_callback(std::move(*socket));
  });
  auto finished = co_await std::move(wait);
  // Two layers of failure: the outer one is the blocking job ending abnormally, prefixed with
  // kSignInTaskFailed; the inner one is the wait's own error, passed on unchanged.
  if (!finished) co_return std::unexpected(std::string(kSignInTaskFailed) + finished.error());
  auto& callback = *finished;
  if (!callback) co_return std::unexpected(callback.error());
  co_return callback->to_json_text();
}

void cancel_sign_in(shell::App& app) {
  auto& state = app.state<PendingSignInState>();
  std::lock_guard guard(state.lock);
  state.pending.listener.reset();
}

rt::Task<Outcome> account_exchange(shell::App& app, std::string code, std::string verifier) {
  auto done = co_await tarn_signin::account::exchange(app, std::move(code), std::move(verifier));
  if (!done) co_return std::unexpected(done.error());
  co_return "null";
}

rt::Task<Outcome> account_whoami(shell::App& app) {
  auto reply = co_await tarn_signin::account::whoami(app);
  if (!reply) co_return std::unexpected(reply.error());
  co_return reply->to_json_text();
}

rt::Task<Outcome> account_destinations(shell::App& app) {
  auto reply = co_await tarn_signin::account::destinations(app);
  if (!reply) co_return std::unexpected(reply.error());
  co_return reply->to_json_text();
}

rt::Task<Outcome> account_sign_out(shell::App& app) {
  // The cache path is resolved before signing out, so a failure here leaves the account signed in
  // and the cache untouched.
  const auto cache = cache_file(app);
  if (!cache) co_return std::unexpected(cache.error());
  auto signed_out = co_await tarn_signin::account::sign_out(app);
  // Cleared even when sign-out failed; a sign-out error then takes precedence over a clearing
  // error in the reply.
  auto cleared = cache::clear_at(*cache);
  if (!signed_out) co_return std::unexpected(signed_out.error());
  if (!cleared) co_return std::unexpected(cleared.error());
  co_return "null";
}

}  // namespace corvane
