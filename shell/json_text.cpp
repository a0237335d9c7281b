#include "json_text.hpp"

#include <cstring>

namespace shell::json_text {
namespace {

bool framing_ok(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return false;
  // Raw control characters are never JSON, and the parser would read a NUL as the end.
  return std::memchr(bytes.data(), '\0', bytes.size()) == nullptr;
}

}  // namespace

bool nesting_within_limit(std::string_view bytes) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : bytes) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

nlohmann::json parse(std::string_view bytes) {
  if (!framing_ok(bytes) || !nesting_within_limit(bytes)) return nlohmann::json::value_t::discarded;
  return nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
}

nlohmann::json parse_shallow(std::string_view bytes, bool& too_deep) {
  too_deep = false;
  if (!framing_ok(bytes)) return nlohmann::json::value_t::discarded;
  if (nesting_within_limit(bytes)) return nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  // The parser itself keeps its own stack; only the document it builds must stay shallow.
  // `depth` counts the containers around the value being read, the outermost one included.
  bool deep = false;
  nlohmann::json value = nlohmann::json::parse(
      bytes,
      [&deep](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
        if (depth < kMaxDepth) return true;
        deep = true;
        return false;
      },
      /*allow_exceptions=*/false);
  too_deep = deep && !value.is_discarded();
  return value;
}

}  // namespace shell::json_text
