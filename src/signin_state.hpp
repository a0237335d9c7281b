// The sign-in in progress between `begin_sign_in` and `await_sign_in`.
#pragma once

#include <mutex>
#include <optional>

#include "tarn_signin/signin.hpp"

namespace corvane {

struct PendingSignIn {
  // The listening socket of a started sign-in; replacing or clearing it closes it at once.
  std::optional<tarn_signin::Listener> listener;
};

// Registered as managed state: the one PendingSignIn behind its process-wide mutex.
struct PendingSignInState {
  std::mutex lock;
  PendingSignIn pending;
};

}  // namespace corvane
