// The List reply rule on any body: empty is null, a body that is wholly JSON is that value, and
// everything else is {"detail": text}; whatever comes back can be written as JSON.
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api.hpp"
#include "check.hpp"

using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const json value = corvane::api::body_value(bytes);
  (void)value.dump(-1, ' ', false, json::error_handler_t::replace);
  if (bytes.empty()) {
    FUZZ_CHECK(value.is_null());
    return 0;
  }
  const bool detail = value.is_object() && value.size() == 1 && value.contains("detail") && value["detail"].is_string();
  if (bytes.find('\0') != std::string_view::npos || bytes.starts_with("\xEF\xBB\xBF")) FUZZ_CHECK(detail);
  if (!detail) FUZZ_CHECK(json::accept(bytes) && json::parse(bytes) == value);
  return 0;
}
