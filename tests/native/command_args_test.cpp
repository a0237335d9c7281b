/*
 * Tests the argument readers of shell commands, the Responder that answers a call, and the cut
 * that quoted_name makes to a long command name. Each reader case builds an Invocation named "cmd"
 * with call_with, reads key "k", and turns the std::expected outcome into one string with shown,
 * so every table row compares a single text. The Responder test records every answer through
 * callbacks into vectors and compares the whole sequence at the end, so the order of its scoped
 * blocks is the order of the expected entries.
 */
#include "shell/command.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

using nlohmann::json;
using namespace shell;

namespace {

// An empty args stands for a call that carried a bytes payload, which each reader refuses with the
// kBytes text.
Invocation call_with(std::optional<json> args) {
  Invocation call;
  call.name = "cmd";
  call.args = std::move(args);
  return call;
}

// A reader's outcome as one comparable text: "ok <json>", "none" or the refusal.
template <class T>
std::string shown(const std::expected<T, std::string>& read) {
  if (!read) return read.error();
  // The optional readers can succeed with nothing, shown as "none"; a value goes through json
  // dump, so the number reader's double 3 prints as "3.0" and 18446744073709551615 as
  // 1.8446744073709552e+19.
  if constexpr (std::is_same_v<T, std::optional<std::string>> || std::is_same_v<T, std::optional<json>>) {
    return *read ? "ok " + json(**read).dump() : "none";
  } else {
    return "ok " + json(*read).dump();
  }
}

using Reader = std::function<std::string(const Invocation&)>;

// Every reader is bound to the key "k", which the expected messages below name.
const Reader kText = [](const Invocation& c) { return shown(args::text(c, "k")); };
const Reader kOptionalText = [](const Invocation& c) { return shown(args::optional_text(c, "k")); };
const Reader kValue = [](const Invocation& c) { return shown(args::value(c, "k")); };
const Reader kOptionalValue = [](const Invocation& c) { return shown(args::optional_value(c, "k")); };
const Reader kNumber = [](const Invocation& c) { return shown(args::number(c, "k")); };

const std::string kMissing = "invalid args `k` for command `cmd`: command cmd missing required key k";
const std::string kBytes =
    "invalid args `k` for command `cmd`: command cmd expected a value for key k but the IPC call used a bytes payload";
// Builds a type refusal from the JSON kind received and the kind wanted, e.g. mismatch("integer",
// "a string").
std::string mismatch(const char* got, const char* expected) {
  return std::string("invalid args `k` for command `cmd`: invalid type: ") + got + ", expected " + expected;
}

}  // namespace

TEST(ArgumentReaders, KindsAgainstEveryShapeOfArgument) {
  struct Case {
    const char* reader_name;
    Reader reader;
    std::optional<json> args;
    std::string expected;
  } cases[] = {
      {"text", kText, json{{"k", "v"}, {"other", 1}}, "ok \"v\""},
      {"text", kText, json{{"k", ""}}, "ok \"\""},
      {"text", kText, json::object(), kMissing},
      {"text", kText, json{{"K", "v"}}, kMissing},
      {"text", kText, json{{"k", nullptr}}, mismatch("null", "a string")},
      {"text", kText, json{{"k", 5}}, mismatch("integer", "a string")},
      {"text", kText, json{{"k", 1.5}}, mismatch("floating point", "a string")},
      {"text", kText, json{{"k", true}}, mismatch("boolean", "a string")},
      {"text", kText, json{{"k", json::array()}}, mismatch("sequence", "a string")},
      {"text", kText, json{{"k", json::object()}}, mismatch("map", "a string")},
      {"text", kText, std::nullopt, kBytes},
      {"optional text", kOptionalText, json::object(), "none"},
      {"optional text", kOptionalText, json{{"k", nullptr}}, "none"},
      {"optional text", kOptionalText, json{{"k", "v"}}, "ok \"v\""},
      {"optional text", kOptionalText, json{{"k", 5}}, mismatch("integer", "a string")},
      {"optional text", kOptionalText, std::nullopt, kBytes},
      {"value", kValue, json{{"k", nullptr}}, "ok null"},
      {"value", kValue, json{{"k", {1, "two"}}}, "ok [1,\"two\"]"},
      {"value", kValue, json::object(), kMissing},
      {"value", kValue, std::nullopt, kBytes},
      {"optional value", kOptionalValue, json{{"k", nullptr}}, "none"},
      {"optional value", kOptionalValue, json::object(), "none"},
      {"optional value", kOptionalValue, json{{"k", false}}, "ok false"},
      {"optional value", kOptionalValue, json{{"k", 0}}, "ok 0"},
      {"optional value", kOptionalValue, std::nullopt, kBytes},
      {"number", kNumber, json{{"k", 3}}, "ok 3.0"},
      {"number", kNumber, json{{"k", -2.25}}, "ok -2.25"},
      {"number", kNumber, json{{"k", 18446744073709551615u}}, "ok 1.8446744073709552e+19"},
      {"number", kNumber, json{{"k", "3"}}, mismatch("string", "a number")},
      {"number", kNumber, json{{"k", nullptr}}, mismatch("null", "a number")},
      {"number", kNumber, json::object(), kMissing},
      {"number", kNumber, std::nullopt, kBytes},
      // Arguments that are not an object at all.
      {"text", kText, json::array({"v"}), mismatch("sequence", "a map of arguments")},
      {"optional text", kOptionalText, json(nullptr), mismatch("null", "a map of arguments")},
  };
  // A fresh call per case; a failure names the reader and the arguments, or "bytes" when there
  // were none.
  for (const auto& c : cases) {
    const Invocation call = call_with(c.args);
    EXPECT_EQ(c.reader(call), c.expected) << c.reader_name << " of " << (c.args ? c.args->dump() : "bytes");
  }
}

TEST(Responder, AnswersOnceAndNeverLeavesTheCallHanging) {
  std::vector<std::pair<bool, std::string>> got;
  auto record = [&got](bool ok, std::string text) { got.emplace_back(ok, std::move(text)); };
  {
    Responder responder(record);
    // Only this first answer counts; the later reject is ignored. The keys come back sorted and
    // the é stays unescaped, as the first expected entry shows.
    responder.resolve(json{{"b", 1}, {"a", "\u00e9"}});
    responder.reject("too late");
  }
  { Responder dropped(record); }
  {
    Responder first(record);
    Responder second(record);
    first = std::move(second);  // the replaced responder's call is answered, not lost
    first.answer(std::unexpected(std::string("it failed")));
  }
  {
    Responder responder(record);
    // An empty braced value is a success holding a null json, recorded as the text "null".
    responder.answer({});
  }
  // A text reply: by the text way when there is one, once; else as its JSON text.
  std::vector<std::string> texts;
  auto record_text = [&texts](std::string text) { texts.push_back(std::move(text)); };
  {
    // With a text callback, resolve_text goes there instead of into got, and every later answer is
    // dropped.
    Responder responder(record, record_text);
    // The explicit length 6 keeps the trailing NUL, which must reach the text callback byte for
    // byte.
    responder.resolve_text(std::string("a\n\"b\"\0", 6));
    responder.resolve_text("too late");
    responder.reject("too late");
  }
  {
    Responder responder(record, record_text);
    responder.reject("refused");
    responder.resolve_text("too late");
  }
  {
    Responder responder(record);
    responder.resolve_text(std::string("a\n\"b\"\0", 6));
  }
  // One entry per block above, in block order; the dropped responder and the one replaced by the
  // move each add the "ended without an answer" refusal.
  const std::vector<std::pair<bool, std::string>> expected = {
      {true, "{\"a\":\"\u00e9\",\"b\":1}"},
      {false, "The command ended without an answer"},
      {false, "The command ended without an answer"},
      {false, "it failed"},
      {true, "null"},
      {false, "refused"},
      {true, "\"a\\n\\\"b\\\"\\u0000\""},
  };
  EXPECT_EQ(got, expected);
  EXPECT_EQ(texts, std::vector<std::string>{std::string("a\n\"b\"\0", 6)});
}

// A refusal quotes the name the page sent; a forged call's name of megabytes only by its start.
TEST(QuotedName, LongNamesAreCutAtACharacter) {
  // The cut keeps at most 200 bytes and then backs off to a character boundary: a two-byte
  // character at bytes 199 and 200 is dropped whole, one at 198 and 199 fits and stays.
  const std::string two_bytes = "\xC3\xA9";  // é
  struct Case {
    const char* name;
    std::string sent;
    std::string quoted;
  };
  const Case cases[] = {
      {"a short name", "about_inf ", "about_inf "},
      {"the longest quoted whole", std::string(200, 'n'), std::string(200, 'n')},
      {"one byte longer", std::string(201, 'n'), std::string(200, 'n') + "…"},
      {"a character across the cut", std::string(199, 'n') + two_bytes + "tail", std::string(199, 'n') + "…"},
      {"a character just before the cut", std::string(198, 'n') + two_bytes + "tail",
       std::string(198, 'n') + two_bytes + "…"},
      {"three hundred megabytes", std::string(300u << 20, 'n'), std::string(200, 'n') + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quoted_name(c.sent), c.quoted);
  }
  // The depth refusal quotes the command name through the same 200-byte cut, so a 1 MiB name shows
  // only its start.
  EXPECT_EQ(args::nested_too_deep(std::string(1u << 20, 'n')),
            "invalid args `args` for command `" + std::string(200, 'n') +
                "…`: the arguments are nested more than 128 levels deep");
}
