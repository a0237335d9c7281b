// The sign-in listener's request-line parser: any bytes from the network give well-formed text
// fields, and the Callback's JSON reads back to the same fields.
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "check.hpp"
#include "tarn_signin/signin.hpp"
#include "tarn_text/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const tarn_signin::Callback callback = tarn_signin::parse_request_line(line);
  const nlohmann::json back = nlohmann::json::parse(callback.to_json_text());
  for (const auto& [name, field] :
       {std::pair{"code", &callback.code}, std::pair{"state", &callback.state}, std::pair{"error", &callback.error}}) {
    if (*field) {
      FUZZ_CHECK(tarn_text::valid_utf8(**field));
      FUZZ_CHECK(back.at(name) == **field);
    } else {
      FUZZ_CHECK(back.at(name).is_null());
    }
  }
  return 0;
}
