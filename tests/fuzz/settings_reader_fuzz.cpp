// The settings reader on any file content: it answers a map or nothing; a map it answers is
// written back by the writer and read again unchanged; text that is not wholly JSON reads empty.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "check.hpp"
#include "tarn_signin/settings.hpp"

namespace settings = tarn_signin::settings;

namespace {

void write(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path file = fuzz_folder() / "settings.json";
  write(file, bytes);
  const settings::Map map = settings::read_at(file);
  if (bytes.starts_with("\xEF\xBB\xBF") || bytes.find('\0') != std::string_view::npos) FUZZ_CHECK(map.empty());
  if (map.empty()) return 0;

  auto text = settings::serialise(map);
  if (!text) return 0;  // strings that are not UTF-8 cannot be written back, and are not
  write(file, *text);
  FUZZ_CHECK(settings::read_at(file) == map);
  return 0;
}
