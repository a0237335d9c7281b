// The single handler for the page's named commands: recognises the 26 names, reads their
// arguments, answers the small ones at once on the GTK main thread and starts the others as
// tasks on the async runtime.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/command.hpp"

namespace corvane {

// True when the name is one of the program's commands (whatever the call's outcome); false
// leaves the call unanswered for the shell's "Command {} not found".
bool route_command(shell::Invocation& call);

// The refusal for a call of the command `name` whose whole message is `message_size` bytes
// long, when that is more than the command could accept; nothing otherwise. The shell asks
// before it parses the call.
std::optional<std::string> oversized_call(std::string_view name, std::size_t message_size);

// The longest message any call may be: the longest a command above accepts. The shell refuses
// every longer message, whatever it names, by its length alone.
std::size_t message_bound();

// The command names, with whether each runs asynchronously.
struct CommandInfo {
  std::string_view name;
  bool async;
};
const std::vector<CommandInfo>& command_table();

// A command's result: its reply as JSON text, or the message of its failure.
using Outcome = std::expected<std::string, std::string>;

}  // namespace corvane
