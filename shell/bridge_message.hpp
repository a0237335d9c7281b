// The framing of one message from the page library to the native side: this process's bridge
// key, a line feed, the call as JSON ({"id", "kind", "name", "args"} in that order) and, when the
// call names one in "raw", a line feed and one long text argument, unescaped. GTK-free, so the
// whole way from the message's bytes to the command handler runs in tests and under a fuzzer.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace shell::bridge_message {

struct Call {
  long long id = 0;
  std::string kind;
  std::string name;
  // Nothing when the page sent a bytes payload.
  std::optional<nlohmann::json> args;
  // The arguments nest deeper than the bridge reads; whatever lies below was left out.
  bool too_deep = false;
  // Argument keys whose value holds a text with an unpaired surrogate (mended in `args`).
  std::set<std::string, std::less<>> ill_formed;
  // Refused before its arguments were read; the call is answered with this text alone.
  std::optional<std::string> refusal;
};

// Whether a call of this kind and name may be this long (the whole message, in bytes): its
// refusal text, or nothing to go on. Asked before the arguments are parsed whenever the call's
// head ("id", "kind", "name", as the page library writes it) comes first, so a message of
// megabytes costs no parsing, copying or checking of what it carries.
using Admission =
    std::function<std::optional<std::string>(std::string_view kind, std::string_view name, std::size_t size)>;

// The call in `payload`, or nothing when it is no call of our library: without `key`, without a
// whole-number id or a kind, or with a raw text that the call does not name (or the other way
// round). A call that has those is given back, so that it can be answered, with one exception: a
// message longer than `bound` bytes is never parsed, and is a call only when its head comes first
// (refused, then, with the admission's text or the bridge's own).
//
// The call's text is parsed at most once, whatever it holds.
std::optional<Call> read(std::string_view payload, std::string_view key, std::size_t bound, const Admission& admit);

}  // namespace shell::bridge_message
