// Text helpers for the whole program: UTF-8 decoding, the Unicode character classes the
// program's rules are written in, ASCII case and hex digits, and the system's error texts.
// The library depends on nothing but the standard library, so every other library may use it.
//
// Every function accepts arbitrary bytes: the request line comes from the network and keys
// and values from the page, so nothing here may assume valid UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarn_text {

// Decodes the code point at `pos` and advances `pos` past it. An ill-formed sequence yields
// U+FFFD and advances past its maximal subpart (the Unicode substitution practice), so the
// caller always makes progress.
char32_t next_code_point(std::string_view bytes, std::size_t& pos, bool* ill_formed = nullptr);

bool valid_utf8(std::string_view bytes);

// The bytes as text, with every ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// C0 controls, DEL and the C1 controls.
bool is_control(char32_t c);

// The ASCII letter in lower case; every other byte unchanged.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal apart from the case of ASCII letters (bytes outside ASCII must match exactly).
bool ascii_iequal(std::string_view a, std::string_view b);

// The value of a hexadecimal digit in either case, or -1 for any other byte.
constexpr int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The system's text for an errno value.
std::string system_error_text(int error);

// Without White_Space characters at either end.
std::string_view trim(std::string_view bytes);

// Hands each maximal run of non-White_Space characters to `piece`.
template <class F>
void split_white_space(std::string_view bytes, F&& piece) {
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < bytes.size()) {
    const std::size_t at = pos;
    if (is_white_space(next_code_point(bytes, pos))) {
      if (start != std::string_view::npos) piece(bytes.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) piece(bytes.substr(start));
}

}  // namespace tarn_text
