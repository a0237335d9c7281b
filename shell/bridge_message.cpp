#include "bridge_message.hpp"

#include <limits>
#include <vector>

#include "command.hpp"
#include "json_text.hpp"

namespace shell::bridge_message {
namespace {

using nlohmann::json;

// The page library writes its head in far fewer bytes; a call is read for its head no further,
// so that long values in or before a forged head cost nothing either.
constexpr std::size_t kHeadBytes = 4096;

struct Head {
  std::optional<long long> id;
  std::optional<std::string> kind;
  std::optional<std::string> name;
  // The member after the head, or the end of the object, was reached: nothing of the head was cut.
  bool whole = false;

  bool known() const { return id && kind && name && whole; }
};

// Reads the members "id", "kind" and "name" at the start of the call's object and stops at
// the first other member, so the cost does not grow with the arguments that follow.
class HeadReader {
 public:
  Head head;

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(json::number_integer_t value) {
    if (key_ == "id") head.id = value;
    return scalar();
  }
  bool number_unsigned(json::number_unsigned_t value) {
    if (key_ == "id" && value <= static_cast<json::number_unsigned_t>(std::numeric_limits<long long>::max())) {
      head.id = static_cast<long long>(value);
    }
    return scalar();
  }
  bool number_float(json::number_float_t, const json::string_t&) {
    if (key_ == "id") head.id.reset();
    return scalar();
  }
  bool string(json::string_t& value) {
    if (key_ == "kind") head.kind = value;
    if (key_ == "name") head.name = value;
    if (key_ == "id") head.id.reset();
    return scalar();
  }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return ++depth_ == 1; }
  bool key(json::string_t& key) {
    if (key != "id" && key != "kind" && key != "name") {
      head.whole = depth_ == 1;
      return false;
    }
    key_ = key;
    return true;
  }
  bool end_object() {
    head.whole = depth_ == 1;
    return false;
  }
  bool start_array(std::size_t) { return false; }
  bool end_array() { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // A member of another type than the head's ends the head (a later duplicate is the parser's).
  bool scalar() { return depth_ == 1; }
  int depth_ = 0;
  std::string key_;
};

Head read_head(std::string_view text) {
  HeadReader reader;
  json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json, /*strict=*/false);
  return reader.head;
}

// Parses a call text that JSON.stringify wrote from strings with unpaired surrogates, mended
// (`mended`), noting under which argument keys the mended texts lie. `strings` holds the
// ordinals of the string tokens that were mended; the parser reports every key and string value
// in the order of the text, so counting them finds each again.
json parse_mended(const json_text::Mended& mended, bool& too_deep, std::set<std::string, std::less<>>& ill_formed) {
  if (!json_text::well_framed(mended.text)) return json::value_t::discarded;
  if (!json_text::nesting_within_limit(mended.text)) return json_text::parse_shallow(mended.text, too_deep);
  std::size_t ordinal = 0;
  std::size_t next = 0;
  std::string top_key;
  std::string arg_key;
  return json::parse(
      mended.text,
      [&](int depth, json::parse_event_t event, json& parsed) {
        const bool is_key = event == json::parse_event_t::key;
        if (is_key && depth == 1) top_key = parsed.get<std::string>();
        if (is_key && depth == 2) arg_key = parsed.get<std::string>();
        if (!is_key && !(event == json::parse_event_t::value && parsed.is_string())) return true;
        while (next < mended.strings.size() && mended.strings[next] < ordinal) ++next;
        if (next < mended.strings.size() && mended.strings[next] == ordinal && depth >= 2 && top_key == "args") {
          ill_formed.insert(arg_key);
        }
        ++ordinal;
        return true;
      },
      /*allow_exceptions=*/false);
}

std::string too_large(std::string_view kind, std::string_view name) {
  const std::string call = kind == "command" ? std::string(name) : std::string(kind) + "." + std::string(name);
  return "The call to " + quoted_name(call) + " is too large to be read";
}

}  // namespace

std::optional<Call> read(std::string_view payload, std::string_view key, std::size_t bound, const Admission& admit) {
  const auto newline = payload.find('\n');
  if (newline == std::string_view::npos || payload.substr(0, newline) != key) return std::nullopt;
  std::string_view call_text = payload.substr(newline + 1);
  // The page library sends one long text argument (the offline copy, megabytes) after the
  // call's JSON and a line feed, unescaped, and names its key in "raw": parsing it out of the
  // JSON cost more than everything else the call does. JSON text holds no raw line feed.
  std::optional<std::string_view> raw_text;
  if (const auto split = call_text.find('\n'); split != std::string_view::npos) {
    raw_text = call_text.substr(split + 1);
    call_text = call_text.substr(0, split);
  }

  Call call;
  const Head head = read_head(call_text.substr(0, kHeadBytes));
  const auto refused = [&](std::string refusal) {
    call.id = *head.id;
    call.kind = *head.kind;
    call.name = *head.name;
    call.refusal = std::move(refusal);
    return call;
  };
  std::optional<std::string> refusal;
  if (head.known() && admit) refusal = admit(*head.kind, *head.name, payload.size());
  if (payload.size() > bound) {
    // Longer than any call may be: refused by its length alone, whatever it names. Without its
    // head first, nothing short of parsing it says whom to answer.
    if (!head.known()) return std::nullopt;
    return refused(refusal ? std::move(*refusal) : too_large(*head.kind, *head.name));
  }
  if (refusal) return refused(std::move(*refusal));

  // JSON.stringify writes a lone surrogate as its escape, which no UTF-8 text can hold: such a
  // call is still a call, and is answered; its argument is refused where it is read. Mended
  // before the text is parsed, which the parser would refuse only at the surrogate, after
  // reading everything before it.
  // Bounded before anything copies it: a forged call nested a hundred thousand levels deep
  // would otherwise end the process in the recursive copy of its arguments.
  json request;
  if (auto mended = json_text::mend_unpaired_surrogates(call_text)) {
    request = parse_mended(*mended, call.too_deep, call.ill_formed);
  } else {
    request = json_text::parse_shallow(call_text, call.too_deep);
  }
  if (!request.is_object() || !request.contains("id") || !request["id"].is_number_integer()) return std::nullopt;
  // A text after the call belongs in its arguments, under the key the call names; either one
  // without the other is no call of our library.
  if (request.contains("raw") != raw_text.has_value()) return std::nullopt;
  // Typed reads only: a member of an unexpected type must not throw.
  if (!request.contains("kind") || !request["kind"].is_string()) return std::nullopt;
  if (raw_text && (!request["raw"].is_string() || !request.contains("args") || !request["args"].is_object())) {
    return std::nullopt;
  }
  call.id = request["id"].get<long long>();
  call.kind = request["kind"].get<std::string>();
  call.name = request.contains("name") && request["name"].is_string() ? request["name"].get<std::string>() : "";
  // Asked again with what the parser read: a forged call may put its head elsewhere, or twice.
  if (admit) {
    if (auto refusal = admit(call.kind, call.name, payload.size())) {
      call.refusal = std::move(refusal);
      return call;
    }
  }
  if (raw_text) request["args"][request["raw"].get<std::string>()] = std::string(*raw_text);
  if (request.value("bytes", json()) != true) {
    call.args = request.contains("args") ? std::move(request["args"]) : json::object();
  }
  return call;
}

}  // namespace shell::bridge_message
