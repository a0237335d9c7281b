// Reading JSON that arrives from outside the process: bridge calls from the page, files in the
// configuration folder and replies from the network. The JSON library would stop at a NUL byte
// as if the text ended there, skip a byte-order mark, and copy or compare a document by
// recursion, so everything outside is read through these rules instead.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace shell::json_text {

// Deeper documents are refused: copying a document recurses once per level, so a hostile
// text must not be able to exhaust the stack.
inline constexpr int kMaxDepth = 128;

// Whether the text may be handed to the JSON library at all: no byte-order mark, no NUL byte.
bool well_framed(std::string_view bytes);

// Whether the brackets of a JSON text, counted outside strings, nest at most kMaxDepth deep.
// Malformed texts are left to the parser.
bool nesting_within_limit(std::string_view bytes);

// The whole text as one JSON document, or a discarded value when it is not one: a leading
// byte-order mark, a NUL byte anywhere, anything after the value (white space aside) and
// nesting deeper than kMaxDepth all make it not JSON.
nlohmann::json parse(std::string_view bytes);

// Like `parse`, but a document that is well-formed apart from its depth is still read, with
// everything below kMaxDepth levels left out, and `too_deep` set. For the bridge, which must
// still learn whom to refuse.
nlohmann::json parse_shallow(std::string_view bytes, bool& too_deep);

// A JSON text whose escaped unpaired surrogates ("\ud800" with no low half after it, or a low
// half alone) are each replaced by the escape of U+FFFD, which keeps every other byte where it
// was. `strings` lists, in order, the ordinals of the string tokens (keys and values alike,
// counted from 0 in the order of the text) that held one.
struct Mended {
  std::string text;
  std::vector<std::size_t> strings;
};

// Nothing when the text escapes no unpaired surrogate. JSON.stringify writes one for a lone
// surrogate in a page's string, and the parser refuses the whole text for it.
std::optional<Mended> mend_unpaired_surrogates(std::string_view bytes);

}  // namespace shell::json_text
