#include "json_text.hpp"

#include <cstring>

#include "tarn_text/text.hpp"

namespace shell::json_text {
bool well_framed(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return false;
  // Raw control characters are never JSON, and the parser would read a NUL as the end.
  return std::memchr(bytes.data(), '\0', bytes.size()) == nullptr;
}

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
  if (!well_framed(bytes) || !nesting_within_limit(bytes)) return nlohmann::json::value_t::discarded;
  return nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
}

nlohmann::json parse_shallow(std::string_view bytes, bool& too_deep) {
  too_deep = false;
  if (!well_framed(bytes)) return nlohmann::json::value_t::discarded;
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

namespace {

// The code unit of a "\uXXXX" escape starting at `at`, or nothing.
std::optional<unsigned> escaped_unit(std::string_view bytes, std::size_t at) {
  if (at + 6 > bytes.size() || bytes[at] != '\\' || bytes[at + 1] != 'u') return std::nullopt;
  unsigned unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = tarn_text::hex_digit(bytes[i]);
    if (digit < 0) return std::nullopt;
    unit = unit * 16 + static_cast<unsigned>(digit);
  }
  return unit;
}

bool is_high(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::optional<Mended> mend_unpaired_surrogates(std::string_view bytes) {
  std::optional<Mended> out;
  bool in_string = false;
  std::size_t strings = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (!in_string) {
      if (c == '"') {
        in_string = true;
        ++strings;
      }
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    const auto unit = escaped_unit(bytes, i);
    if (!unit) {
      ++i;  // the escaped character
      continue;
    }
    if (is_high(*unit)) {
      if (const auto low = escaped_unit(bytes, i + 6); low && is_low(*low)) {
        i += 11;
        continue;
      }
    } else if (!is_low(*unit)) {
      i += 5;
      continue;
    }
    if (!out) out = Mended{std::string(bytes), {}};
    out->text.replace(i, 6, "\\ufffd");
    if (out->strings.empty() || out->strings.back() != strings - 1) out->strings.push_back(strings - 1);
    i += 5;
  }
  return out;
}

}  // namespace shell::json_text
