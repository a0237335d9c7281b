// The shape of the build-time data that embed_assets generates.
#pragma once

#include <cstddef>

namespace corvane::generated {

struct AssetData {
  const char* key;
  const unsigned char* data;
  std::size_t size;
};

}  // namespace corvane::generated
