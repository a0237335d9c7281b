// The List API context of one operation: where the List service is and which account speaks
// to it. Built afresh from the settings file for every operation and never kept, so a sign-out,
// a new sign-in or a changed address is seen by the next operation at once.
#pragma once

#include <expected>
#include <string>

namespace shell {
class App;
}

namespace corvane {

struct Session {
  // The List API base address as the URL parser normalises it, always ending in "/". This text
  // is what is compared and what the offline cache's account tag hashes.
  std::string base;
  // The account's bearer token, non-empty, exactly as stored.
  std::string token;

  bool operator==(const Session&) const = default;
};

// From the settings: `accountToken` (a non-empty text, checked first) and `listApiBase` (a text,
// else the built-in address).
std::expected<Session, std::string> session(const shell::App& app);

// Fails unless the settings still give exactly the session an operation started with.
std::expected<void, std::string> unchanged(const shell::App& app, const Session& started);

inline constexpr const char* kSignInFirst = "Sign in with Tarnwick first";
inline constexpr const char* kSignInChanged = "The sign-in changed during this operation. Refresh before continuing.";

}  // namespace corvane
