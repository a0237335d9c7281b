/*
 * Runs the account commands (code exchange, whoami, destinations, sign-out) as awaitable tasks.
 * Each command wraps its `*_at` function in a closure from `at_settings`. When the closure runs,
 * it finds the settings path and returns early with that error if the lookup fails; otherwise it
 * calls the function with the path. The task hands the closure to `blocking<T>` and `co_await`s
 * its result.
 */
#include "tarn_signin/account_commands.hpp"

#include "tarn_signin/settings.hpp"

namespace tarn_signin::account {
namespace {

// The closure resolves the settings path itself, on the blocking thread, so the worker never
// touches the disk.
template <class T, class F>
std::function<Result<T>()> at_settings(const shell::App& app, F call) {
  // `app` is captured by reference, so the `App` must outlive the job until `blocking` has run it.
  return [&app, call = std::move(call)]() -> Result<T> {
    auto path = settings::settings_path(app);
    if (!path) return std::unexpected(path.error());
    return call(*path);
  };
}

}  // namespace

shell::rt::Task<Result<void>> exchange(const shell::App& app, std::string code, std::string verifier) {
  // The code and verifier are moved into the closure, so they stay alive with the job after this
  // coroutine's own parameters are gone.
  auto job = at_settings<void>(app, [code = std::move(code), verifier = std::move(verifier)](const auto& path) {
    return exchange_at(path, code, verifier);
  });
  co_return co_await blocking<void>(std::move(job));
}

shell::rt::Task<Result<Reply>> whoami(const shell::App& app) {
  auto job = at_settings<Reply>(app, [](const auto& path) { return whoami_at(path); });
  co_return co_await blocking<Reply>(std::move(job));
}

shell::rt::Task<Result<Reply>> destinations(const shell::App& app) {
  auto job = at_settings<Reply>(app, [](const auto& path) { return destinations_at(path); });
  co_return co_await blocking<Reply>(std::move(job));
}

shell::rt::Task<Result<void>> sign_out(const shell::App& app) {
  auto job = at_settings<void>(app, [](const auto& path) { return sign_out_at(path, kSignOutLimit); });
  co_return co_await blocking<void>(std::move(job));
}

}  // namespace tarn_signin::account
