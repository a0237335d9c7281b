// The About record as the page receives it: the reply of `about_info` through the router.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <regex>

#include "router.hpp"
#include "shell/app.hpp"
#include "tarn_about/about.hpp"

namespace {

using ordered = nlohmann::ordered_json;

const std::vector<std::string> kKeys = {"app",    "version",    "suiteVersion", "release",  "build",
                                        "commit", "commitDate", "modified",     "gitState", "built",
                                        "target", "profile",    "framework"};

std::vector<std::string> keys_of(const ordered& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// The responder fills this promise once; a second set_value would throw std::future_error, so
// replying twice to one call would fail the test.
TEST(AboutInfo, RepliesWithTheThirteenFactsInOrder) {
  shell::Context ctx;
  ctx.identifier = "org.tarnwick.list";
  ctx.version = "0.8.1";
  shell::App app{ctx};

  std::promise<std::pair<bool, std::string>> answer;
  shell::Invocation call;
  call.name = "about_info";
  call.args = nlohmann::json::object();
  call.app = &app;
  call.responder = shell::Responder([&answer](bool ok, std::string text) { answer.set_value({ok, std::move(text)}); });
  ASSERT_TRUE(corvane::route_command(call));
  auto future = answer.get_future();
  // Answered synchronously, before route_command returns.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  const auto [ok, text] = future.get();
  ASSERT_TRUE(ok) << text;

  const ordered reply = ordered::parse(text);
  // ordered_json keeps keys in the order the text gave them, so this compares order as well as
  // membership against kKeys.
  EXPECT_EQ(keys_of(reply), kKeys);
  // dump() with no indent writes the same keys compactly, so equal text means the reply has no
  // white space and no other layout.
  EXPECT_EQ(text, reply.dump()) << "one compact object";
  EXPECT_EQ(reply["app"], "List");
  EXPECT_EQ(reply["version"], "0.8.1");
  EXPECT_EQ(reply["framework"], app.shell_version());
  // "modified" is the one boolean; every other fact must stay a string, even when it is empty.
  for (const auto& key : kKeys) {
    if (key == "modified") {
      EXPECT_TRUE(reply[key].is_boolean()) << reply[key];
    } else {
      EXPECT_TRUE(reply[key].is_string()) << key << ": " << reply[key];
    }
  }
  // The stamped facts this very test binary was built with.
  EXPECT_EQ(reply["suiteVersion"], "0.8.1");
  EXPECT_TRUE(std::regex_match(reply["built"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << reply["built"];
  EXPECT_TRUE(std::regex_match(reply["target"].get<std::string>(), std::regex(R"([a-z0-9_]+-unknown-linux-gnu)")))
      << reply["target"];
}

TEST(AboutInfo, EmptyTextsStayStringsAndForeignBytesStayValidJson) {
  tarn_about::About empty;
  // A default About still writes all thirteen keys in kKeys order, with empty strings and modified
  // false rather than nulls or missing members.
  EXPECT_EQ(empty.to_json_text(),
            R"({"app":"","version":"","suiteVersion":"","release":"","build":"","commit":"","commitDate":"",)"
            R"("modified":false,"gitState":"","built":"","target":"","profile":"","framework":""})");

  // A git failure quoted in a local 8-bit encoding, with the characters JSON must escape.
  tarn_about::About failed;
  failed.modified = true;
  // The lone \xe9 bytes are not valid UTF-8; the expected text has each one replaced by U+FFFD (EF
  // BF BD), while the quote, backslash and newline are escaped and read back unchanged.
  failed.git_state = "git failed: fatal: \"C:\\x\"\n\xe9t\xe9";
  const ordered reply = ordered::parse(failed.to_json_text());
  EXPECT_EQ(reply["gitState"], "git failed: fatal: \"C:\\x\"\n\xef\xbf\xbdt\xef\xbf\xbd");
  EXPECT_EQ(reply["modified"], true);
  EXPECT_EQ(keys_of(reply), kKeys);
}

}  // namespace
