// The safe file name rule on any proposed name: always a usable name of valid UTF-8, at most
// 100 characters, one path component with no control character and none of <>:"|?*, and no
// white space at its start (nor at its end, unless the cut to 100 characters put it there).
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "export.hpp"
#include "tarn_text/text.hpp"

namespace text = tarn_text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view proposed(reinterpret_cast<const char*>(data), size);
  const std::string name = corvane::suggested_file_name(proposed);
  FUZZ_CHECK(!name.empty());
  FUZZ_CHECK(text::valid_utf8(name));
  FUZZ_CHECK(name.find_first_of("/\\<>:\"|?*") == std::string::npos);
  std::size_t characters = 0;
  char32_t first = 0;
  char32_t last = 0;
  for (std::size_t pos = 0; pos < name.size(); ++characters) {
    const char32_t c = text::next_code_point(name, pos);
    FUZZ_CHECK(!text::is_control(c));
    if (characters == 0) first = c;
    last = c;
  }
  FUZZ_CHECK(characters >= 1 && characters <= corvane::kFileNameLimit);
  FUZZ_CHECK(!text::is_white_space(first));
  // The cut to 100 characters comes last, so only a cut name may end in white space.
  if (characters < corvane::kFileNameLimit) FUZZ_CHECK(!text::is_white_space(last));
  return 0;
}
