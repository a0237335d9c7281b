/*
 * Implements the one-shot answer channel and the readers of a call's named arguments. A Responder
 * keeps its callbacks in a heap State guarded by a mutex, and every way of answering ends in send.
 * Send takes the plain callback out under the lock, so the first answer from any thread is
 * delivered and any later one does nothing. A responder destroyed or overwritten while it still
 * holds its callback rejects the call. The argument readers all go through lookup, which gives the
 * refusal for a bytes payload, a non-object or an ill-formed key; each refusal text is framed by
 * invalid.
 */
#include "command.hpp"

#include <mutex>

#include "json_text.hpp"

namespace shell {

// On the heap, so a moved responder keeps the same lock and callbacks. A moved-from responder has
// no state, and every method on it returns at once.
struct Responder::State {
  std::mutex lock;
  Deliver deliver;
  DeliverText deliver_text;
};

Responder::Responder(Deliver deliver) : state_(std::make_unique<State>()) { state_->deliver = std::move(deliver); }

Responder::Responder(Deliver deliver, DeliverText deliver_text) : Responder(std::move(deliver)) {
  state_->deliver_text = std::move(deliver_text);
}

Responder::Responder() = default;
Responder::Responder(Responder&&) noexcept = default;

// The state it already holds is rejected if still unanswered, so that call is not left waiting.
// Self-assignment is skipped, since it would reject the call this responder still carries.
Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (state_ && state_->deliver) send(false, "The command ended without an answer");
    state_ = std::move(other.state_);
  }
  return *this;
}

Responder::~Responder() {
  if (state_ && state_->deliver) send(false, "The command ended without an answer");
}

void Responder::send(bool ok, std::string text) {
  if (!state_) return;
  Deliver deliver;
  {
    // Taking both callbacks out under the lock makes the answer one-shot: a second send finds
    // deliver empty. The callback runs after the lock is released, so it may use the responder
    // again without deadlocking on the non-recursive mutex.
    std::lock_guard guard(state_->lock);
    deliver = std::exchange(state_->deliver, nullptr);
    state_->deliver_text = nullptr;
  }
  if (deliver) deliver(ok, std::move(text));
}

void Responder::resolve_text(std::string text) {
  if (!state_) return;
  DeliverText deliver_text;
  {
    std::lock_guard guard(state_->lock);
    // Only while unanswered: the plain way is taken with it.
    if (state_->deliver) {
      deliver_text = std::exchange(state_->deliver_text, nullptr);
      if (deliver_text) state_->deliver = nullptr;
    }
  }
  // Without a text way, or once answered, this falls back to resolve with an escaped JSON string.
  // If already answered, send finds nothing to deliver and the text is dropped.
  if (deliver_text) {
    deliver_text(std::move(text));
  } else {
    resolve(nlohmann::json(std::move(text)));
  }
}

void Responder::resolve(const nlohmann::json& value) {
  // With the replace handler, invalid UTF-8 in a string becomes U+FFFD instead of throwing, so
  // resolving never fails on a bad byte.
  send(true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}
void Responder::resolve_json(std::string json_text) { send(true, std::move(json_text)); }
void Responder::reject(std::string message) { send(false, std::move(message)); }
void Responder::answer(const std::expected<void, std::string>& result) {
  if (result) {
    // Sends the JSON text null.
    resolve(nullptr);
  } else {
    reject(result.error());
  }
}

namespace {

// Longer than any name of the program's commands, operations and events.
constexpr std::size_t kQuotedNameBytes = 200;

}  // namespace

std::string quoted_name(std::string_view name) {
  if (name.size() <= kQuotedNameBytes) return std::string(name);
  std::size_t end = kQuotedNameBytes;
  // Not inside a character: back to the first byte of the one that straddles the cut.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return std::string(name.substr(0, end)) + "…";
}

namespace args {
namespace {

std::string invalid(std::string_view command, std::string_view key, std::string_view reason) {
  std::string out = "invalid args `";
  out += key;
  out += "` for command `";
  out += command;
  out += "`: ";
  out += reason;
  return out;
}

// The words used in type_mismatch refusals: arrays are called sequences and objects maps.
const char* type_name(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "boolean";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer";
    case nlohmann::json::value_t::number_float:
      return "floating point";
    default:
      return "value";
  }
}

// The value under `key`, nothing when absent, or the refusal when the call carries no object.
std::expected<const nlohmann::json*, std::string> lookup(const Invocation& call, std::string_view key) {
  if (!call.args) return std::unexpected(bytes_payload(call.name, key));
  const nlohmann::json& object = *call.args;
  if (!object.is_object()) return std::unexpected(type_mismatch(call.name, key, object, "a map of arguments"));
  auto it = object.find(std::string(key));
  if (it == object.end()) return nullptr;
  // Checked only for a present key, after the absence test. A key marked ill-formed is refused
  // although args holds its mended text, so a handler never reads the U+FFFD replacement as what
  // the page sent.
  if (call.ill_formed.contains(key)) return std::unexpected(unpaired_surrogate(call.name, key));
  return &*it;
}

}  // namespace

std::string missing_key(std::string_view command, std::string_view key) {
  std::string reason = "command ";
  reason += command;
  reason += " missing required key ";
  reason += key;
  return invalid(command, key, reason);
}

std::string type_mismatch(std::string_view command, std::string_view key, const nlohmann::json& got,
                          std::string_view expected) {
  std::string reason = "invalid type: ";
  reason += type_name(got);
  reason += ", expected ";
  reason += expected;
  return invalid(command, key, reason);
}

std::string bytes_payload(std::string_view command, std::string_view key) {
  std::string reason = "command ";
  reason += command;
  reason += " expected a value for key ";
  reason += key;
  reason += " but the IPC call used a bytes payload";
  return invalid(command, key, reason);
}

// Only this text passes the command through quoted_name; the others quote it whole.
std::string nested_too_deep(std::string_view command) {
  return invalid(quoted_name(command), "args",
                 "the arguments are nested more than " + std::to_string(json_text::kMaxDepth) + " levels deep");
}

std::string unpaired_surrogate(std::string_view command, std::string_view key) {
  return invalid(command, key, "invalid unicode code point: a text with an unpaired surrogate");
}

std::expected<std::string, std::string> text(const Invocation& call, std::string_view key) {
  auto found = text_view(call, key);
  if (!found) return std::unexpected(std::move(found.error()));
  return std::string(*found);
}

std::expected<std::string_view, std::string> text_view(const Invocation& call, std::string_view key) {
  auto found = lookup(call, key);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(missing_key(call.name, key));
  if (!(*found)->is_string()) return std::unexpected(type_mismatch(call.name, key, **found, "a string"));
  // Points into the string inside call.args, so it is valid only while those arguments are
  // unchanged and the call lives.
  return std::string_view((*found)->get_ref<const std::string&>());
}

std::expected<std::optional<std::string>, std::string> optional_text(const Invocation& call, std::string_view key) {
  auto found = lookup(call, key);
  if (!found) return std::unexpected(found.error());
  // Absent and null are alike: a page sending null for an optional key is read as leaving it out.
  if (!*found || (*found)->is_null()) return std::optional<std::string>();
  if (!(*found)->is_string()) return std::unexpected(type_mismatch(call.name, key, **found, "a string"));
  return std::optional<std::string>((*found)->get<std::string>());
}

std::expected<nlohmann::json, std::string> value(const Invocation& call, std::string_view key) {
  auto found = lookup(call, key);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(missing_key(call.name, key));
  return **found;
}

std::expected<std::optional<nlohmann::json>, std::string> optional_value(const Invocation& call, std::string_view key) {
  auto found = lookup(call, key);
  if (!found) return std::unexpected(found.error());
  if (!*found || (*found)->is_null()) return std::optional<nlohmann::json>();
  return std::optional<nlohmann::json>(**found);
}

std::expected<double, std::string> number(const Invocation& call, std::string_view key) {
  auto found = lookup(call, key);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(missing_key(call.name, key));
  if (!(*found)->is_number()) return std::unexpected(type_mismatch(call.name, key, **found, "a number"));
  // Integers convert too, so 3 reads as 3.0.
  return (*found)->get<double>();
}

}  // namespace args
}  // namespace shell
