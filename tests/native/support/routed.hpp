// Runs one command through the real router and waits for its answer, as the page's bridge would.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "router.hpp"
#include "shell/app.hpp"
#include "shell/command.hpp"
#include "shell/runtime.hpp"

namespace support {

struct Answer {
  bool ok = false;
  std::string text;
};

inline Answer route(shell::App& app, const std::string& name, nlohmann::json args) {
  auto [done, handle] = shell::rt::pending<Answer>();
  shell::Invocation call;
  call.name = name;
  call.args = std::move(args);
  call.app = &app;
  call.responder = shell::Responder([done](bool ok, std::string text) { done.complete({ok, std::move(text)}); });
  EXPECT_TRUE(corvane::route_command(call));
  return handle.join();
}

}  // namespace support
