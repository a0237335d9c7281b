// The text rules every module shares: one table per rule, with the edges where a hand-written
// copy tends to differ (vertical tab, NEL, the C1 range, ill-formed bytes).
#include "tarn_text/text.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

namespace text = tarn_text;

namespace {

// A truncated sequence with a valid start counts once, while bytes that can begin no valid
// sequence, such as an overlong lead, a surrogate or 0xFF, each get their own replacement.
TEST(LossyUtf8, OneReplacementPerMaximalSubpart) {
  const std::string r = "\xef\xbf\xbd";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"a\xc3", "a" + r},
      {"\xf0\x9f\x98", r},                  // a cut-off four-byte sequence is one subpart
      {"\xe0\x80\x80", r + r + r},          // overlong: no valid prefix at all
      {"\xed\xa0\x80", r + r + r},          // a surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xff\xfe", r + r},
      {"\xc3(", r + "("},
  };
  for (const auto& [bytes, expected] : cases) {
    EXPECT_EQ(text::lossy_utf8(bytes), expected) << bytes;
    // Valid input is exactly the input that the lossy pass leaves unchanged, so each row checks
    // valid_utf8 as well. The row ending in a lone lead byte comes out changed, so it must count
    // as invalid.
    EXPECT_EQ(text::valid_utf8(bytes), bytes == expected) << bytes;
  }
}

TEST(CharacterClasses, WhiteSpaceIsTheUnicodePropertyAndControlsAreC0DelAndC1) {
  struct Case {
    char32_t c;
    bool white_space;
    bool control;
  };
  // 0x1C is a control but not white space and 0x85 is both. 0x180E, 0x200B and 0xFEFF are neither,
  // so a rule that treats format characters as spaces fails here.
  const std::vector<Case> cases = {
      {U'\t', true, true},    {U'\n', true, true},    {0x0B, true, true},    {0x0C, true, true},
      {U'\r', true, true},    {0x1C, false, true},    {U' ', true, false},   {0x00, false, true},
      {0x1F, false, true},    {0x7F, false, true},    {0x80, false, true},   {0x85, true, true},
      {0x9F, false, true},    {0xA0, true, false},    {0xAD, false, false},  {0x1680, true, false},
      {0x180E, false, false}, {0x2000, true, false},  {0x200A, true, false}, {0x200B, false, false},
      {0x2028, true, false},  {0x2029, true, false},  {0x202F, true, false}, {0x205F, true, false},
      {0x3000, true, false},  {0xFEFF, false, false}, {U'a', false, false},  {U'\uFFFD', false, false},
  };
  for (const auto& c : cases) {
    // char32_t cannot be streamed as text, so the failing code point is cast and shown in hex.
    EXPECT_EQ(text::is_white_space(c.c), c.white_space) << std::hex << static_cast<unsigned>(c.c);
    EXPECT_EQ(text::is_control(c.c), c.control) << std::hex << static_cast<unsigned>(c.c);
  }
}

// A stray byte keeps its place, yet the spaces on either side of it are still removed.
TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEndsAndStopsAtIllFormedBytes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {" \t\n", ""},
      {"\vkde\v", "kde"},
      {"\xc2\x85GNOME\xe3\x80\x80", "GNOME"},
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // a zero-width space is not white space
      {" a b ", "a b"},
      {" \xff ", "\xff"},
      {"\xe2\x80 ", "\xe2\x80"},  // a cut-off sequence is kept, never read past
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(text::trim(in), out) << in;
}

TEST(SplitWhiteSpace, HandsOverTheRunsBetweenWhiteSpace) {
  std::vector<std::string> pieces;
  // Leading spaces, a multi-byte space between words and the closing CR LF all separate runs, and
  // no empty piece is handed over.
  text::split_white_space("  GET\xe2\x80\x83/x?a=1 \xc2\xa0HTTP/1.1\r\n",
                          [&](std::string_view piece) { pieces.emplace_back(piece); });
  EXPECT_EQ(pieces, (std::vector<std::string>{"GET", "/x?a=1", "HTTP/1.1"}));
}

// @ and ` differ only in bit 0x20, as do [ and {, just as A and a do. A fold that only sets that
// bit would wrongly match them.
TEST(AsciiCase, OnlyAsciiLettersFoldAndLengthsMustMatch) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"ETag", "etag", true},          {"%2E%2e", "%2e%2E", true}, {"", "", true},
      {"kde", "KDE ", false},          {"@", "`", false},          {"[", "{", false},
      {"\xc3\x89", "\xc3\xa9", false},  // É and é: not ASCII, so not folded
  };
  for (const auto& c : cases) EXPECT_EQ(text::ascii_iequal(c.a, c.b), c.equal) << c.a << " / " << c.b;
  EXPECT_EQ(text::ascii_lower('Q'), 'q');
  EXPECT_EQ(text::ascii_lower('@'), '@');
  EXPECT_EQ(text::ascii_lower('\xc9'), '\xc9');
}

// The neighbours of each digit range are refused: / and :, @ and `, g and G. 0xB0 is 0x30 with the
// high bit set, so a check that dropped that bit would read it as 0.
TEST(HexDigit, BothCasesAndNothingElse) {
  const std::vector<std::pair<char, int>> cases = {
      {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15}, {'g', -1},
      {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {' ', -1}, {'\xb0', -1},
  };
  for (const auto& [c, value] : cases) EXPECT_EQ(text::hex_digit(c), value) << c;
}

TEST(SystemErrorText, TheSystemsOwnWords) {
  // An error number that no system defines must still give some text.
  EXPECT_EQ(text::system_error_text(ENOENT), "No such file or directory");
  EXPECT_FALSE(text::system_error_text(123456).empty());
}

}  // namespace
