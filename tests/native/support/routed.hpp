// Runs one command through the real router and waits for its answer, as the page's bridge would.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "router.hpp"
#include "shell/app.hpp"
#include "shell/command.hpp"
#include "shell/runtime.hpp"

namespace support {

struct Answer {
  bool ok = false;
  std::string text;
};

// A command's result as one comparable text: the reply, or "failure: " and the message.
inline std::string failure(const std::string& text) { return "failure: " + text; }
inline std::string text_of(const std::expected<std::string, std::string>& result) {
  return result ? *result : failure(result.error());
}
// A path as the commands answer it: a JSON text.
inline std::string json_path(const std::filesystem::path& path) { return nlohmann::json(path.string()).dump(); }

// The names in a folder, sorted: what a save or download left behind.
inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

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
