// Attachments: files move between the user's disk and a task's attachments on the List
// service only here; the page never sees a file's path or contents.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/runtime.hpp"

namespace shell {
class App;
}

namespace corvane::attachments {

inline constexpr const char* kChooseSmallerFile = "Choose a file of 25 MB or less";

// Asks for one file, reads it (at most 25 MiB) and sends it to the task `todo_id`; answers
// with the reply envelope's JSON text, or null when the user cancelled.
shell::rt::Task<std::expected<std::string, std::string>> list_attachment_upload(shell::App& app,
                                                                                nlohmann::json todo_id);

// Fetches an attachment's contents, asks where to save them (proposing `name`, else
// `suggested_name`, else "attachment", made safe) and writes them; answers with the saved path
// as a JSON text, or null when the user cancelled.
shell::rt::Task<std::expected<std::string, std::string>> list_attachment_download(
    shell::App& app, nlohmann::json attachment_id, std::optional<std::string> name,
    std::optional<std::string> suggested_name);

}  // namespace corvane::attachments
