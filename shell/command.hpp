// One named command call from the page, and the one-shot channel its answer goes back by.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace shell {

class App;
class Window;

// Carries exactly one answer back to the page's `invoke`. Thread-safe: a body may answer from
// any thread; the shell delivers on the GTK main thread. A responder dropped without an
// answer rejects the call, so a page promise can never hang on a forgotten path.
class Responder {
 public:
  // `deliver(ok, text)`: ok → `text` is the reply's JSON text; not ok → the message.
  using Deliver = std::function<void(bool ok, std::string text)>;

  // `deliver_text(text)`: the reply is `text` itself, a JSON string value sent unescaped.
  using DeliverText = std::function<void(std::string text)>;

  Responder();
  explicit Responder(Deliver deliver);
  Responder(Deliver deliver, DeliverText deliver_text);
  Responder(Responder&&) noexcept;
  Responder& operator=(Responder&&) noexcept;
  ~Responder();

  void resolve(const nlohmann::json& value);
  // A reply already written as JSON text, for records whose field order is fixed.
  void resolve_json(std::string json_text);
  // A reply that is one text (UTF-8). The shell hands it to the page as it is, sparing a text
  // of megabytes the escaping here and the parsing there; a responder without that way sends
  // its JSON text.
  void resolve_text(std::string text);
  void reject(std::string message);
  // Resolve with null or reject with the message.
  void answer(const std::expected<void, std::string>& result);

  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  struct State;
  void send(bool ok, std::string text);
  std::unique_ptr<State> state_;
};

struct Invocation {
  std::string name;
  // The call's named arguments; nothing when the page sent a bytes payload.
  std::optional<nlohmann::json> args;
  // Argument keys whose text held an unpaired surrogate, which has no UTF-8 form: reading one
  // fails with the argument error.
  std::set<std::string, std::less<>> ill_formed;
  App* app = nullptr;
  Window* window = nullptr;
  Responder responder;
};

// The handler installed by the program: true when it recognised the name (and has answered
// or will answer), false to let the shell answer "Command {} not found".
using CommandHandler = std::function<bool(Invocation&)>;

// The program's bound on a command's message, asked before the call is parsed: the refusal
// text when a call of `name` whose whole message is `size` bytes long is more than the command
// could accept, else nothing.
using CommandLimit = std::function<std::optional<std::string>(std::string_view name, std::size_t size)>;

// A name the page sent (a command's, an operation's, an event's) as a refusal quotes it: whole,
// unless it is long, as only a forged call's can be (megabytes, at times), and then its start
// followed by "…".
std::string quoted_name(std::string_view name);

// Reading named arguments, with the shell's refusal texts.
namespace args {

std::string missing_key(std::string_view command, std::string_view key);
std::string type_mismatch(std::string_view command, std::string_view key, const nlohmann::json& got,
                          std::string_view expected);
std::string bytes_payload(std::string_view command, std::string_view key);
// A call whose arguments nest deeper than the bridge reads.
std::string nested_too_deep(std::string_view command);
// An argument whose text holds an unpaired surrogate.
std::string unpaired_surrogate(std::string_view command, std::string_view key);

std::expected<std::string, std::string> text(const Invocation& call, std::string_view key);
// The same text, read in place: valid while the call's arguments are, for texts of megabytes.
std::expected<std::string_view, std::string> text_view(const Invocation& call, std::string_view key);
std::expected<std::optional<std::string>, std::string> optional_text(const Invocation& call, std::string_view key);
std::expected<nlohmann::json, std::string> value(const Invocation& call, std::string_view key);
std::expected<std::optional<nlohmann::json>, std::string> optional_value(const Invocation& call, std::string_view key);
std::expected<double, std::string> number(const Invocation& call, std::string_view key);

}  // namespace args
}  // namespace shell
