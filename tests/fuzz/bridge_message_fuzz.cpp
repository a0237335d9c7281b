// The bridge's framing up to the router, on any bytes after the key: a message is a call or
// nothing, a call never fails to be answered, each argument reads as a value or as the shell's
// argument error, a message over the bound is refused unread, and the mending of unpaired
// surrogates keeps every other byte in place.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "check.hpp"
#include "shell/bridge_message.hpp"
#include "shell/command.hpp"
#include "shell/json_text.hpp"
#include "tarn_text/text.hpp"

namespace {

namespace args = shell::args;

constexpr std::string_view kKey = "key";
// Small, so that inputs reach past it.
constexpr std::size_t kBound = 512;

// Whatever the reading gives: the value, or a refusal in the shell's own words.
template <class T>
void check_read(const std::expected<T, std::string>& read) {
  if (!read) FUZZ_CHECK(read.error().starts_with("invalid args `"));
}

// Reads each argument the way the router's commands do, then answers once.
void route(shell::Invocation& call) {
  for (const char* key : {"key", "value", "text", "title", "x"}) {
    const bool ill_formed =
        call.ill_formed.contains(key) && call.args && call.args->is_object() && call.args->contains(key);
    const auto text = args::text(call, key);
    check_read(text);
    check_read(args::text_view(call, key));
    check_read(args::optional_text(call, key));
    check_read(args::value(call, key));
    check_read(args::optional_value(call, key));
    check_read(args::number(call, key));
    if (ill_formed) FUZZ_CHECK(!text && text.error() == args::unpaired_surrogate(call.name, key));
  }
  call.responder.resolve(call.args.value_or(nullptr));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string payload = std::string(kKey) + "\n" + std::string(input);

  if (auto mended = shell::json_text::mend_unpaired_surrogates(input)) {
    FUZZ_CHECK(mended->text.size() == input.size());
    FUZZ_CHECK(!mended->strings.empty());
  }

  int admitted = 0;
  auto read = shell::bridge_message::read(
      payload, kKey, kBound,
      [&](std::string_view kind, std::string_view name, std::size_t length) -> std::optional<std::string> {
        ++admitted;
        FUZZ_CHECK(length == payload.size());
        if (kind == "command" && name == "long" && length > 64) return "too long";
        return std::nullopt;
      });

  // A well-formed call of the page library's kind within the bound is always read.
  if (input.find('\n') == std::string_view::npos && payload.size() <= kBound) {
    const nlohmann::json whole = shell::json_text::parse(input);
    if (whole.is_object() && whole.contains("id") && whole["id"].is_number_integer() && whole.contains("kind") &&
        whole["kind"].is_string() && !whole.contains("raw")) {
      FUZZ_CHECK(read.has_value());
      if (!read->refusal) FUZZ_CHECK(read->id == whole["id"].get<long long>());
      FUZZ_CHECK(!shell::json_text::mend_unpaired_surrogates(input));
    }
  }
  if (!read) return 0;
  FUZZ_CHECK(admitted >= 1);
  if (payload.size() > kBound) FUZZ_CHECK(read->refusal && !read->args);
  FUZZ_CHECK(tarn_text::valid_utf8(read->kind) && tarn_text::valid_utf8(read->name));
  if (read->refusal) {
    FUZZ_CHECK(*read->refusal == "too long" ||
               (payload.size() > kBound && read->refusal->ends_with(" is too large to be read")));
    return 0;
  }

  int answers = 0;
  shell::Invocation call;
  call.name = read->name;
  call.args = std::move(read->args);
  call.ill_formed = std::move(read->ill_formed);
  call.responder = shell::Responder([&answers](bool, std::string text) {
    ++answers;
    FUZZ_CHECK(!nlohmann::json::parse(text, nullptr, false).is_discarded());
  });
  route(call);
  FUZZ_CHECK(answers == 1);
  return 0;
}
