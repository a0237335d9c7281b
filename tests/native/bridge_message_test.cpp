// The bridge's messages from their bytes to the router's answer: the framing, calls whose texts
// hold unpaired surrogates (which JSON.stringify writes as escapes that no UTF-8 text can hold),
// and calls too long for their command, refused by their length before they are read.
#include "shell/bridge_message.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cache.hpp"
#include "router.hpp"
#include "shell/app.hpp"
#include "shell/runtime.hpp"
#include "signin_state.hpp"
#include "support/scratch.hpp"
#include "tarn_signin/settings.hpp"

namespace bridge_message = shell::bridge_message;
using nlohmann::json;

namespace {

constexpr std::string_view kKey = "k3y";
const std::string kReplacement = "\xEF\xBF\xBD";

std::string message(std::string_view call_text) { return std::string(kKey) + "\n" + std::string(call_text); }

std::string command(std::string_view name, std::string_view args_json) {
  return R"({"id":7,"kind":"command","name":")" + std::string(name) + R"(","args":)" + std::string(args_json) + "}";
}

std::string surrogate_refusal(std::string_view command, std::string_view key) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: invalid unicode code point: a text with an unpaired surrogate";
}

class BridgeMessage : public ::testing::Test {
 protected:
  BridgeMessage() { app.manage(std::make_shared<corvane::PendingSignInState>()); }

  static shell::Context context() {
    shell::Context ctx;
    ctx.identifier = "org.tarnwick.list";
    ctx.version = "0.8.1";
    return ctx;
  }

  // The answer the page gets for one message, as "ok: <reply>" or "failure: <text>"; nothing
  // when the router does not know the name.
  std::optional<std::string> answer(const std::string& payload) {
    auto read = bridge_message::read(payload, kKey, SIZE_MAX, nullptr);
    EXPECT_TRUE(read.has_value()) << payload;
    if (!read) return "no call";
    auto [done, handle] = shell::rt::pending<std::string>();
    shell::Invocation call;
    call.name = read->name;
    call.args = std::move(read->args);
    call.ill_formed = std::move(read->ill_formed);
    call.app = &app;
    call.responder =
        shell::Responder([done](bool ok, std::string text) { done.complete((ok ? "ok: " : "failure: ") + text); });
    if (!corvane::route_command(call)) return std::nullopt;
    return handle.join();
  }

  support::TempDir dir;
  support::ScopedEnv xdg{"XDG_CONFIG_HOME", (dir / "config").string()};
  support::ScopedEnv path{"PATH", (dir / "no-programs").string()};
  shell::App app{context()};
};

}  // namespace

TEST_F(BridgeMessage, EveryCallWithAnUnpairedSurrogateIsAnswered) {
  struct Case {
    const char* name;
    std::string call_text;
    std::string answer;
  };
  const Case cases[] = {
      {"lone high half", command("get_setting", R"({"key":"ui.a\ud800"})"),
       "failure: " + surrogate_refusal("get_setting", "key")},
      {"lone low half, upper-case escape", command("get_setting", R"({"key":"\uDC00"})"),
       "failure: " + surrogate_refusal("get_setting", "key")},
      {"high half at the end of the text", command("open_in_browser", R"({"url":"https://a.test/\udbff"})"),
       "failure: " + surrogate_refusal("open_in_browser", "url")},
      {"high half before another high half", command("get_setting", R"({"key":"\ud83d\ud83d\ude00"})"),
       "failure: " + surrogate_refusal("get_setting", "key")},
      {"deep inside a value", command("set_setting", R"({"key":"ui.a","value":{"b":[1,"\udfff"]}})"),
       "failure: " + surrogate_refusal("set_setting", "value")},
      {"in the second argument", command("set_setting", R"({"key":"ui.a","value":"x\ud800y"})"),
       "failure: " + surrogate_refusal("set_setting", "value")},
      {"in the first argument of an asynchronous command", command("list_notify", R"({"title":"\ud800","body":"b"})"),
       "failure: " + surrogate_refusal("list_notify", "title")},
      // Keys that a command does not use are ignored, whatever they hold.
      {"in a key the command ignores", command("get_setting", R"({"key":"uiTheme","note":"\ud800"})"), "ok: null"},
      // A pair is one character, and an escaped backslash before "u" is no escape.
      {"a pair", command("get_setting", R"({"key":"\ud83d\ude00"})"),
       "failure: " + std::string(tarn_signin::settings::kWindowRefusal)},
      {"an escaped backslash", command("get_setting", R"({"key":"\\ud800"})"),
       "failure: " + std::string(tarn_signin::settings::kWindowRefusal)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answer(message(c.call_text)), c.answer);
  }
}

TEST_F(BridgeMessage, AnUnpairedSurrogateOutsideTheArgumentsIsMended) {
  auto read = bridge_message::read(message(command("get_\\ud800", "{}")), kKey, SIZE_MAX, nullptr);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->id, 7);
  EXPECT_EQ(read->name, "get_" + kReplacement);
  EXPECT_TRUE(read->ill_formed.empty());
  // Not a command: the shell answers that it was not found.
  EXPECT_EQ(answer(message(command("get_\\ud800", "{}"))), std::nullopt);
}

TEST(BridgeFraming, WhatIsACallOfOurLibrary) {
  struct Case {
    const char* name;
    std::string payload;
    bool is_call;
  };
  const Case cases[] = {
      {"a call", message(command("about_info", "{}")), true},
      {"another key", "other\n" + command("about_info", "{}"), false},
      {"no key at all", command("about_info", "{}"), false},
      {"no id", message(R"({"kind":"command","name":"about_info"})"), false},
      {"an id that is no whole number", message(R"({"id":1.5,"kind":"command","name":"about_info"})"), false},
      {"no kind", message(R"({"id":1,"name":"about_info"})"), false},
      {"not JSON", message(R"({"id":1,"kind":"command","name":"about_info",)"), false},
      {"a raw text named but not sent",
       message(R"({"id":1,"kind":"command","name":"list_cache_write","args":{},"raw":"text"})"), false},
      {"a raw text the call does not name", message(command("list_cache_write", "{}")) + "\ntext", false},
      // The JSON library would read up to the NUL and skip the mark, also in a text it mends.
      {"a NUL after a call with a lone surrogate",
       message(command("get_setting", R"({"key":"\ud800"})")) + std::string(1, '\0') + "x", false},
      {"a byte-order mark before a call with a lone surrogate",
       message("\xEF\xBB\xBF" + command("get_setting", R"({"key":"\ud800"})")), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bridge_message::read(c.payload, kKey, SIZE_MAX, nullptr).has_value(), c.is_call);
  }

  auto raw = bridge_message::read(
      message(R"({"id":3,"kind":"command","name":"list_cache_write","args":{"tag":null},"raw":"text"})") + "\nab\ncd",
      kKey, SIZE_MAX, nullptr);
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw->args, (json{{"tag", nullptr}, {"text", "ab\ncd"}}));

  auto bytes = bridge_message::read(message(R"({"id":4,"kind":"command","name":"about_info","bytes":true})"), kKey,
                                    SIZE_MAX, nullptr);
  ASSERT_TRUE(bytes);
  EXPECT_FALSE(bytes->args.has_value());
}

// A forged call of hundreds of megabytes must not hold the GTK main thread while it is parsed,
// copied and measured: its length alone decides.
TEST(BridgeFraming, ACallTooLongForItsCommandIsRefusedBeforeItIsRead) {
  const std::string too_large(tarn_signin::settings::kTooLarge);
  const std::string value(tarn_signin::settings::kValueLimit + 64 * 1024, 'x');
  int asked = 0;
  const bridge_message::Admission admit = [&](std::string_view kind, std::string_view name, std::size_t size) {
    ++asked;
    return kind == "command" ? corvane::oversized_call(name, size) : std::nullopt;
  };
  struct Case {
    const char* name;
    std::string payload;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      // As the page library sends a long text: after the call, unescaped.
      {"a long text after the call",
       message(R"({"id":9,"kind":"command","name":"set_setting","args":{"key":"ui.a"},"raw":"value"})") + "\n" + value,
       too_large},
      // Never parsed: the text is not even JSON after its head.
      {"a long value inside the call, cut short",
       message(R"({"id":9,"kind":"command","name":"set_setting","args":{"key":"ui.a","value":")" + value), too_large},
      // A head elsewhere than first is only found by parsing; it is still refused before it is used.
      {"the head last",
       message(R"({"args":{"key":"ui.a","value":")" + value + R"("},"id":9,"kind":"command",)" +
               R"("name":"set_setting"})"),
       too_large},
      {"the same length for a command without a limit",
       message(R"({"id":9,"kind":"command","name":"get_setting","args":{"key":"ui.a","value":")" + value + "\"}}"),
       std::nullopt},
      {"a setting within the limit",
       message(R"({"id":9,"kind":"command","name":"set_setting","args":{"key":"ui.a","value":"small"}})"),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asked = 0;
    auto read = bridge_message::read(c.payload, kKey, corvane::message_bound(), admit);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->id, 9);
    EXPECT_EQ(read->refusal, c.refusal);
    EXPECT_GE(asked, 1);
    if (c.refusal) {
      EXPECT_EQ(read->args, std::nullopt);
    }
  }
}

// One bound for every message, whatever it names and wherever its members stand: a longer one
// is refused by its length before any of it is parsed, and answered only when its head comes
// first. Messages that would not parse (cut short) or would be a call if parsed (the head last)
// show that they were not.
TEST(BridgeFraming, EveryMessageLongerThanTheBoundIsRefusedUnread) {
  // Longer than the head of a call is read for.
  constexpr std::size_t kBound = 64 * 1024;
  const bridge_message::Admission admit = [](std::string_view kind, std::string_view name, std::size_t size) {
    return kind == "command" ? corvane::oversized_call(name, size) : std::nullopt;
  };
  // `before`, then filler, then `after`: a message of `size` bytes in all.
  const auto filled = [](std::string_view before, std::string_view after, std::size_t size) {
    std::string out = message(before);
    out.append(size - out.size() - after.size(), 'x');
    return out + std::string(after);
  };
  const auto too_large = [](std::string_view call) {
    return "The call to " + std::string(call) + " is too large to be read";
  };
  struct Case {
    const char* name;
    std::string payload;
    bool is_call;
    std::optional<std::string> refusal;
  };
  const std::size_t over = kBound + 1;
  const std::string get = R"({"id":9,"kind":"command","name":"get_setting","args":{"key":")";
  const Case cases[] = {
      {"an unknown command", filled(R"({"id":9,"kind":"command","name":"no_such","args":{"v":")", "\"}}", over), true,
       too_large("no_such")},
      {"a command without a limit of its own", filled(get, "\"}}", over), true, too_large("get_setting")},
      {"a command over its own limit too",
       filled(R"({"id":9,"kind":"command","name":"set_setting","args":{"key":"ui.a","value":")", "\"}}",
              tarn_signin::settings::kValueLimit + 128 * 1024),
       true, std::string(tarn_signin::settings::kTooLarge)},
      {"a window operation", filled(R"({"id":9,"kind":"window","name":"close","args":{"v":")", "\"}}", over), true,
       too_large("window.close")},
      {"an event name", filled(R"({"id":9,"kind":"event","name":"listen","args":{"event":")", "\"}}", over), true,
       too_large("event.listen")},
      {"a long text after the call",
       filled(R"({"id":9,"kind":"command","name":"list_cache_write","args":{},"raw":"text"})"
              "\n",
              "", over),
       true, too_large("list_cache_write")},
      {"cut short after its head", filled(get, "", over), true, too_large("get_setting")},
      {"ending in a lone surrogate", filled(get, "\\ud800\"}}", over), true, too_large("get_setting")},
      {"the arguments first",
       filled(R"({"args":{"key":")", R"("},"id":9,"kind":"command","name":"get_setting"})", over), false, std::nullopt},
      {"the head split by the arguments",
       filled(R"({"id":9,"args":{"key":")", R"("},"kind":"command","name":"get_setting"})", over), false, std::nullopt},
      {"a name longer than a head is read", filled(R"({"id":9,"kind":"command","name":")", R"(","args":{}})", over),
       false, std::nullopt},
      // At the bound itself the message is read as usual.
      {"a call at the bound", filled(get, "\"}}", kBound), true, std::nullopt},
      {"a long text after a call at the bound",
       filled(R"({"id":9,"kind":"command","name":"list_cache_write","args":{},"raw":"text"})"
              "\n",
              "", kBound),
       true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = bridge_message::read(c.payload, kKey, kBound, admit);
    ASSERT_EQ(read.has_value(), c.is_call);
    if (!read) continue;
    EXPECT_EQ(read->id, 9);
    EXPECT_EQ(read->refusal, c.refusal);
    EXPECT_EQ(read->args.has_value(), !c.refusal);
  }
}

// The program's bound lets the longest message a command accepts through: the offline copy at its
// largest, after its call.
TEST(BridgeFraming, TheProgramsBoundAdmitsTheLargestCacheWrite) {
  const std::size_t bound = corvane::message_bound();
  const bridge_message::Admission admit = [](std::string_view kind, std::string_view name, std::size_t size) {
    return kind == "command" ? corvane::oversized_call(name, size) : std::nullopt;
  };
  const std::string head = message(R"({"id":5,"kind":"command","name":"list_cache_write","args":{"tag":)"
                                   R"("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},"raw":"text"})");
  const std::string text(corvane::cache::kEntryLimit, 'x');
  auto read = bridge_message::read(head + "\n" + text, kKey, bound, admit);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->refusal, std::nullopt);
  ASSERT_TRUE(read->args);
  EXPECT_EQ((*read->args)["text"].get_ref<const std::string&>().size(), text.size());

  // The same length to any other name is refused unread.
  std::string other = message(R"({"id":5,"kind":"command","name":"get_setting","args":{"key":")");
  other.resize(bound + 1, 'x');
  read = bridge_message::read(other, kKey, bound, admit);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->refusal, "The call to get_setting is too large to be read");
}

TEST(CommandLimits, EachLongCommandRefusesMoreThanItCouldAccept) {
  const std::size_t slack = 64 * 1024;
  struct Case {
    const char* command;
    std::size_t largest;
    const char* refusal;
  };
  const Case cases[] = {
      {"set_setting", tarn_signin::settings::kValueLimit + slack, "That setting is too large to keep."},
      {"list_cache_write", 64ull * 1024 * 1024 + slack, "List's saved task data is too large to keep"},
      {"list_request", 16 * 1024 * 1024 + slack, "The request is too large"},
      {"save_text_file", 32 * 1024 * 1024 + slack, "that is too much text to save as one file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(corvane::oversized_call(c.command, c.largest), std::nullopt);
    EXPECT_EQ(corvane::oversized_call(c.command, c.largest + 1), c.refusal);
  }
  for (const char* name : {"get_setting", "list_notify", "Set_setting", "no_such_command"}) {
    EXPECT_EQ(corvane::oversized_call(name, std::size_t(1) << 40), std::nullopt) << name;
  }
}
