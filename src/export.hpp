// Text export and safe file names: moving text out of the program into a file the user picks.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "shell/runtime.hpp"

namespace shell {
class App;
}

namespace corvane {

inline constexpr std::size_t kFileNameLimit = 100;             // characters
inline constexpr std::size_t kExportLimit = 32 * 1024 * 1024;  // bytes of UTF-8
inline constexpr const char* kDefaultFileName = "corvane-file";
inline constexpr const char* kTooMuchText = "that is too much text to save as one file";

// A name that is safe to offer in a save dialog or to send as an upload's file name: the last
// path component, without control characters and <>:"|?*, trimmed of white space, then dots,
// then white space, cut to 100 characters last; "corvane-file" when nothing is left.
std::string suggested_file_name(std::string_view proposed);

// The `save_text_file` command: asks where to save `contents` (offering the safe form of
// `suggested_name`), writes it there and answers with the path as a JSON text, or null when
// the user cancelled.
shell::rt::Task<std::expected<std::string, std::string>> save_text_file(shell::App& app, std::string suggested_name,
                                                                        std::string contents);

}  // namespace corvane
