// Reading JSON that arrives from outside the process: bridge calls from the page, files in the
// configuration folder and replies from the network. The JSON library would stop at a NUL byte
// as if the text ended there, skip a byte-order mark, and copy or compare a document by
// recursion, so everything outside is read through these rules instead.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace shell::json_text {

// Deeper documents are refused: copying a document recurses once per level, so a hostile
// text must not be able to exhaust the stack.
inline constexpr int kMaxDepth = 128;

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

}  // namespace shell::json_text
