// The router over its whole command table: every one of the 26 names is recognised, and each is
// answered on the calling thread before the router returns (synchronous) or later from a task
// (asynchronous), as the command table fixes. The calls carry no arguments, so no command gets
// as far as acting: each one fails on its first argument or on the absent sign-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "router.hpp"
#include "shell/app.hpp"
#include "signin_commands.hpp"
#include "signin_state.hpp"
#include "support/scratch.hpp"

using nlohmann::json;

namespace {

const std::set<std::string> kSynchronous = {
    "about_info",       "get_setting",          "set_setting",         "open_in_browser",  "account_signed_in",
    "cancel_sign_in",   "list_cache_tag",       "list_cache_read",     "list_cache_write", "list_cache_clear",
    "titlebar_default", "titlebar_max_hovered", "titlebar_appearance", "titlebar_install", "titlebar_set_max_button",
};
const std::set<std::string> kAsynchronous = {
    "begin_sign_in",    "await_sign_in", "account_exchange", "account_whoami",         "account_destinations",
    "account_sign_out", "list_request",  "list_notify",      "list_attachment_upload", "list_attachment_download",
    "save_text_file",
};

struct Delivery {
  std::mutex lock;
  bool answered = false;
  std::thread::id thread;
  std::promise<void> done;
};

class Router : public ::testing::Test {
 protected:
  Router() { app.manage(std::make_shared<corvane::PendingSignInState>()); }

  shell::Context context() {
    shell::Context ctx;
    ctx.identifier = "org.tarnwick.list";
    ctx.version = "0.8.1";
    return ctx;
  }

  // Routes one call; gives whether it was recognised and what was known when the router returned.
  struct Routed {
    bool recognised = false;
    bool answered_before_return = false;
    std::shared_ptr<Delivery> delivery;
  };
  Routed route(const std::string& name, json args = json::object()) {
    auto delivery = std::make_shared<Delivery>();
    shell::Invocation call;
    call.name = name;
    call.args = std::move(args);
    call.app = &app;
    call.responder = shell::Responder([delivery](bool, std::string) {
      std::lock_guard guard(delivery->lock);
      delivery->answered = true;
      delivery->thread = std::this_thread::get_id();
      delivery->done.set_value();
    });
    Routed out;
    out.delivery = delivery;
    out.recognised = corvane::route_command(call);
    std::lock_guard guard(delivery->lock);
    out.answered_before_return = delivery->answered;
    return out;
  }

  support::TempDir dir;
  support::ScopedEnv xdg{"XDG_CONFIG_HOME", (dir / "config").string()};
  support::ScopedEnv path{"PATH", (dir / "no-programs").string()};
  shell::App app{context()};
};

}  // namespace

TEST_F(Router, TheTableHoldsExactlyTheTwentySixNamesWithTheirKinds) {
  std::set<std::string> sync;
  std::set<std::string> async;
  for (const auto& info : corvane::command_table()) (info.async ? async : sync).insert(std::string(info.name));
  EXPECT_EQ(sync, kSynchronous);
  EXPECT_EQ(async, kAsynchronous);
  EXPECT_EQ(kSynchronous.size() + kAsynchronous.size(), 26u);
}

TEST_F(Router, EachNameIsRecognisedAndAnsweredWhereItsKindSays) {
  for (const auto& name : kSynchronous) {
    SCOPED_TRACE(name);
    const auto routed = route(name);
    EXPECT_TRUE(routed.recognised);
    ASSERT_TRUE(routed.answered_before_return);
    EXPECT_EQ(routed.delivery->thread, std::this_thread::get_id());
  }
  for (const auto& name : kAsynchronous) {
    SCOPED_TRACE(name);
    const auto routed = route(name);
    EXPECT_TRUE(routed.recognised);
    ASSERT_EQ(routed.delivery->done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // Possibly before the router returned, but never from the calling thread.
    EXPECT_NE(routed.delivery->thread, std::this_thread::get_id());
  }
  corvane::cancel_sign_in(app);
}

TEST_F(Router, NamesThatAreNotCommandsAreLeftUnanswered) {
  for (const std::string name : {"About_info", "about_info ", "about_inf", "", "list_request2", "get_setting\n"}) {
    SCOPED_TRACE(name);
    const auto routed = route(name);
    EXPECT_FALSE(routed.recognised);
    EXPECT_FALSE(routed.answered_before_return);
  }
}
