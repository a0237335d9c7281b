// The account client's asynchronous wrappers: each runs one blocking account call on the
// runtime's blocking pool and gives its worker back while it waits.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "shell/app.hpp"
#include "shell/runtime.hpp"
#include "tarn_signin/account.hpp"

namespace tarn_signin::account {

template <class T>
using Result = std::expected<T, std::string>;

// Runs `job` on the blocking pool and awaits it. A job that ends abnormally fails with the
// runtime's description of the failure, without a lead-in.
template <class T>
shell::rt::Task<Result<T>> blocking(std::function<Result<T>()> job) {
  auto handle = shell::rt::try_blocking(std::move(job));
  auto outcome = co_await std::move(handle);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return std::move(*outcome);
}

shell::rt::Task<Result<void>> exchange(const shell::App& app, std::string code, std::string verifier);
shell::rt::Task<Result<Reply>> whoami(const shell::App& app);
shell::rt::Task<Result<Reply>> destinations(const shell::App& app);
shell::rt::Task<Result<void>> sign_out(const shell::App& app);

}  // namespace tarn_signin::account
