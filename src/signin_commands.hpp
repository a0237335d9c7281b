// The bodies of the sign-in and account commands.
#pragma once

#include "router.hpp"
#include "shell/app.hpp"
#include "shell/runtime.hpp"

namespace corvane {

// The lead-in of `await_sign_in`'s failure when its blocking wait ended abnormally.
inline constexpr std::string_view kSignInTaskFailed = "the sign-in task failed: ";

// Opens a loopback listener and keeps it as the pending sign-in; the reply is the port.
shell::rt::Task<Outcome> begin_sign_in(shell::App& app);
// Takes the pending listener and waits, on the blocking pool, for the browser to come back.
shell::rt::Task<Outcome> await_sign_in(shell::App& app);
// Closes a pending listener, if any.
void cancel_sign_in(shell::App& app);

shell::rt::Task<Outcome> account_exchange(shell::App& app, std::string code, std::string verifier);
shell::rt::Task<Outcome> account_whoami(shell::App& app);
shell::rt::Task<Outcome> account_destinations(shell::App& app);
// Signs out at the account site, then clears the offline copy whatever the outcome.
shell::rt::Task<Outcome> account_sign_out(shell::App& app);

}  // namespace corvane
