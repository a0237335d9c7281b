// The numbered states the crash writer stores, and how the test recognises a whole one.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace crash_state {

inline const std::string kTag(64, 'c');

// Long enough that a write takes more than one system call's worth of bytes.
inline std::string pad(unsigned long long n) {
  std::string out;
  const std::string piece = std::to_string(n) + ",";
  while (out.size() < 200000) out += piece;
  return out;
}

inline std::string entry(unsigned long long n) { return std::to_string(n) + ":" + pad(n); }

// The state number a settings map holds when it is one whole state.
inline std::optional<unsigned long long> settings_state(const nlohmann::json& map) {
  if (!map.is_object() || !map.contains("ui.n") || !map["ui.n"].is_number_unsigned()) return std::nullopt;
  const auto n = map["ui.n"].get<unsigned long long>();
  if (map.size() != 3 || map.value("accountToken", "") != "token-" + std::to_string(n) ||
      map.value("ui.pad", "") != pad(n)) {
    return std::nullopt;
  }
  return n;
}

inline std::optional<unsigned long long> cache_state(const std::string& entry_text) {
  const auto colon = entry_text.find(':');
  if (colon == std::string::npos || colon == 0 || colon > 19) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    if (entry_text[i] < '0' || entry_text[i] > '9') return std::nullopt;
  }
  const auto n = std::stoull(entry_text.substr(0, colon));
  if (entry_text != entry(n)) return std::nullopt;
  return n;
}

}  // namespace crash_state
