// The offline cache's record reader on any file content: a record it accepts is written back by
// the writer and read again unchanged, and the file reader returns an entry only for a record
// the text parser accepts with the expected tag.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "cache.hpp"
#include "check.hpp"

namespace cache = corvane::cache;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto stored = cache::Stored::parse(text);
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) FUZZ_CHECK(!stored);
  if (stored) {
    const auto again = cache::Stored::parse(stored->to_json_text());
    FUZZ_CHECK(again && again->token_tag == stored->token_tag && again->entry == stored->entry);
  }

  const std::filesystem::path file = fuzz_folder() / "list-cache.json";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  const std::string expected = stored ? stored->token_tag : std::string(64, 'a');
  const auto entry = cache::read_at(file, expected);
  if (entry) FUZZ_CHECK(stored && *entry == stored->entry);
  return 0;
}
