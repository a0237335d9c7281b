// The embedded front end: every page file compressed with Brotli, one script-source hash per
// script file, and the per-page extra hashes. A constant of the program, read from any thread.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "asset_data.hpp"
#include "shell/context.hpp"

namespace corvane {

class AssetTable : public shell::AssetSource {
 public:
  AssetTable() = default;
  AssetTable(std::span<const generated::AssetData> files, std::vector<std::string> script_hashes,
             std::map<std::string, std::vector<std::string>, std::less<>> page_hashes);

  // The table compiled into this program.
  static AssetTable embedded();

  // Decoded bytes of a file, or nothing when the key is absent or its stream is damaged.
  std::optional<std::string> get(std::string_view path) const override;
  // The script hashes in table order, then the page's own.
  std::vector<std::string> page_hashes(std::string_view path) const override;

  std::vector<std::string> keys() const;
  const std::vector<std::string>& script_hashes() const { return script_hashes_; }
  std::size_t compressed_size(std::string_view path) const;

 private:
  std::map<std::string, std::span<const unsigned char>, std::less<>> files_;
  std::vector<std::string> script_hashes_;
  std::map<std::string, std::vector<std::string>, std::less<>> page_hashes_;
};

// Decodes one whole Brotli stream; nothing when it is damaged or has bytes after its end.
std::optional<std::string> brotli_decode(std::span<const unsigned char> compressed);

}  // namespace corvane
