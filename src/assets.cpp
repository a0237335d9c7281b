/*
 * Serves the embedded front end from tables generated at build time. Each file stays
 * Brotli-compressed in the program's data: the table keeps only spans into those arrays and
 * decodes a file afresh on every get, so no decoded copy is kept between requests. Script hashes
 * apply to every page, and page_hashes appends a page's own list after them.
 */
#include "assets.hpp"

#include <brotli/decode.h>

#include <memory>

namespace corvane {

namespace generated {
extern const AssetData kAssets[];
extern const std::size_t kAssetCount;
extern const char* const kScriptHashes[];
extern const std::size_t kScriptHashCount;
}  // namespace generated

// Works in 64 KiB rounds, appending what each round produced; a 150 KiB file takes three rounds of
// 64, 64 and 22 KiB. The whole input is handed over at once, so a decoder still asking for input
// means the stream was cut short.
std::optional<std::string> brotli_decode(std::span<const unsigned char> compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  // A decoder that could not be created yields nothing, the same answer as a damaged stream.
  if (!state) return std::nullopt;
  std::string out;
  const std::uint8_t* next_in = compressed.data();
  std::size_t avail_in = compressed.size();
  std::uint8_t buffer[64 * 1024];
  for (;;) {
    std::uint8_t* next_out = buffer;
    std::size_t avail_out = sizeof buffer;
    BrotliDecoderResult result =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Appended before the result is checked, so the output of the final, successful round is kept.
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - avail_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // The stream must be consumed to its last byte.
      if (avail_in != 0) return std::nullopt;
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // an error, or the stream ended early
  }
}

AssetTable::AssetTable(std::span<const generated::AssetData> files, std::vector<std::string> script_hashes,
                       std::map<std::string, std::vector<std::string>, std::less<>> page_hashes)
    : script_hashes_(std::move(script_hashes)), page_hashes_(std::move(page_hashes)) {
  // A duplicate key keeps its first entry, since map emplace does not replace.
  for (const auto& f : files) files_.emplace(f.key, std::span<const unsigned char>(f.data, f.size));
}

AssetTable AssetTable::embedded() {
  std::vector<std::string> hashes(generated::kScriptHashes, generated::kScriptHashes + generated::kScriptHashCount);
  // The start page carries no inline script or style, so it adds no hash of its own.
  return AssetTable(std::span(generated::kAssets, generated::kAssetCount), std::move(hashes), {{"/index.html", {}}});
}

std::optional<std::string> AssetTable::get(std::string_view path) const {
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  // Decoded on each call; a key that is absent and a damaged stream both give nothing.
  return brotli_decode(it->second);
}

std::vector<std::string> AssetTable::page_hashes(std::string_view path) const {
  // A page with no entry of its own gets the script hashes alone.
  std::vector<std::string> out = script_hashes_;
  if (auto it = page_hashes_.find(path); it != page_hashes_.end())
    out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

std::vector<std::string> AssetTable::keys() const {
  std::vector<std::string> out;
  for (const auto& [key, bytes] : files_) out.push_back(key);
  return out;
}

std::size_t AssetTable::compressed_size(std::string_view path) const {
  auto it = files_.find(path);
  // An absent path reads as 0, as would an empty compressed entry.
  return it == files_.end() ? 0 : it->second.size();
}

}  // namespace corvane
