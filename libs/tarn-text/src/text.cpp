/*
 * Decodes UTF-8 one code point at a time in next_code_point and builds validation, lossy repair
 * and trimming on that single decoder, so all of them agree on where an ill-formed sequence ends.
 * The White_Space and control classes are plain range tests on code points.
 */
#include "tarn_text/text.hpp"

#include <algorithm>
#include <cstring>

namespace tarn_text {

char32_t next_code_point(std::string_view bytes, std::size_t& pos, bool* ill_formed) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  // Callers must pass a pos below bytes.size(); every loop in this file checks that before
  // calling.
  const unsigned char lead = byte(pos);
  if (ill_formed) *ill_formed = false;
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t length = 0;
  char32_t value = 0;
  // Allowed range of the second byte narrows for some lead bytes (no overlongs, no
  // surrogates, nothing above U+10FFFF).
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // Continuation bytes and the lead bytes C0, C1 and F5 to FF start no sequence, so only that
    // one byte is consumed.
    ++pos;
    if (ill_formed) *ill_formed = true;
    return U'\uFFFD';
  }
  std::size_t i = pos + 1;
  for (std::size_t k = 1; k < length; ++k, ++i) {
    const unsigned char lo = k == 1 ? low : 0x80;
    const unsigned char hi = k == 1 ? high : 0xBF;
    if (i >= bytes.size() || byte(i) < lo || byte(i) > hi) {
      // pos stops at the offending byte, not past it, so that byte is decoded afresh. For example,
      // E2 82 41 yields U+FFFD and then 'A'.
      pos = i;
      if (ill_formed) *ill_formed = true;
      return U'\uFFFD';
    }
    value = (value << 6) | (byte(i) & 0x3F);
  }
  pos = i;
  return value;
}

bool valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    bool bad = false;
    next_code_point(bytes, pos, &bad);
    if (bad) return false;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t at = pos;
    bool bad = false;
    next_code_point(bytes, pos, &bad);
    if (bad) {
      // Each ill-formed subpart becomes one U+FFFD, encoded as EF BF BD; well-formed sequences are
      // copied byte for byte.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(at, pos - at));
    }
  }
  return out;
}

std::string system_error_text(int error) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not live in `buffer`.
  return ::strerror_r(error, buffer, sizeof buffer);
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  // Texts of different lengths compare unequal, because ranges::equal checks the sizes first.
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string_view trim(std::string_view bytes) {
  std::size_t begin = 0;
  while (begin < bytes.size()) {
    std::size_t next = begin;
    bool bad = false;
    const char32_t c = next_code_point(bytes, next, &bad);
    // An ill-formed sequence counts as non-white space, so the leading trim stops there.
    if (bad || !is_white_space(c)) break;
    begin = next;
  }
  // Walk forwards to find where the trailing run of white space starts: decoding backwards
  // through possibly ill-formed bytes is not worth the trouble for short texts.
  std::size_t end = begin;
  std::size_t pos = begin;
  while (pos < bytes.size()) {
    bool bad = false;
    const char32_t c = next_code_point(bytes, pos, &bad);
    // end moves past each non-white or ill-formed character, so it lands just after the last one.
    // A text that is all white space leaves end equal to begin and yields an empty view.
    if (bad || !is_white_space(c)) end = pos;
  }
  return bytes.substr(begin, end - begin);
}

}  // namespace tarn_text
