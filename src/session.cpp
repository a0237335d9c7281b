/*
 * Builds a Session from the settings as they are at the moment of the call. A missing, non-text or
 * empty accountToken fails with kSignInFirst before the address is looked at. unchanged rebuilds
 * the session and compares both fields, so a long operation can notice a sign-out or a switched
 * account.
 */
#include "session.hpp"

#include "api.hpp"
#include "tarn_signin/settings.hpp"

namespace corvane {

std::expected<Session, std::string> session(const shell::App& app) {
  const tarn_signin::settings::Map settings = tarn_signin::settings::read(app);
  const auto token = settings.find("accountToken");
  if (token == settings.end() || !token->second.is_string() || token->second.get_ref<const std::string&>().empty()) {
    return std::unexpected(std::string(kSignInFirst));
  }
  const auto configured = settings.find("listApiBase");
  // A listApiBase that is present but not text falls back silently to the built-in address instead
  // of failing.
  const std::string text = configured != settings.end() && configured->second.is_string()
                               ? configured->second.get<std::string>()
                               : api::default_base();
  auto base = api::service_base(text);
  if (!base) return std::unexpected(std::move(base.error()));
  return Session{std::move(*base), token->second.get<std::string>()};
}

std::expected<void, std::string> unchanged(const shell::App& app, const Session& started) {
  auto now = session(app);
  if (!now) return std::unexpected(std::move(now.error()));
  if (*now != started) return std::unexpected(std::string(kSignInChanged));
  return {};
}

}  // namespace corvane
