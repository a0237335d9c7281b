/*
 * Makes names safe to offer in a save dialog and saves page text to a file the user picks.
 * `suggested_file_name` keeps the last path component, drops forbidden code points, trims the ends
 * and re-encodes as UTF-8. `save_text_file` checks the size and builds the name first, then runs
 * the dialog and the write together on a blocking job, answering with the path as JSON text or
 * "null".
 */
#include "export.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "files.hpp"
#include "shell/app.hpp"
#include "tarn_platform/file_dialog.hpp"
#include "tarn_text/text.hpp"

namespace corvane {
namespace {

namespace rt = shell::rt;
namespace text = tarn_text;

// Control characters and <>:"|?* are dropped wherever they stand in the name, not only at its
// ends.
bool never_kept(char32_t c) {
  return text::is_control(c) || std::u32string_view(U"<>:\"|?*").find(c) != std::u32string_view::npos;
}

// Picks the byte count by range: U+00E9 is below 0x800, so it becomes 0xC0|(0xE9>>6) = 0xC3, then
// 0x80|(0xE9&0x3F) = 0xA9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Only runs at the two ends are removed; a dropped character in the middle stays, so "a . b" keeps
// its inner dot.
template <class Drop>
void trim_ends(std::u32string& s, Drop drop) {
  std::size_t first = 0;
  while (first < s.size() && drop(s[first])) ++first;
  std::size_t last = s.size();
  while (last > first && drop(s[last - 1])) --last;
  s = s.substr(first, last - first);
}

// Invalid UTF-8 is replaced during the dump instead of throwing.
std::string json_text(const std::string& value) {
  return nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string suggested_file_name(std::string_view proposed) {
  // Both separators count, so "dir\a.csv" and "dir/a.csv" both give "a.csv".
  const auto separator = proposed.find_last_of("/\\");
  if (separator != std::string_view::npos) proposed.remove_prefix(separator + 1);

  std::u32string kept;
  for (std::size_t pos = 0; pos < proposed.size();) {
    const char32_t c = text::next_code_point(proposed, pos);
    if (!never_kept(c)) kept += c;
  }
  trim_ends(kept, text::is_white_space);
  trim_ends(kept, [](char32_t c) { return c == U'.'; });
  trim_ends(kept, text::is_white_space);
  // The trimming runs once, so ". .. ." comes out as "..": a name that means a folder, not a file.
  if (kept.empty() || kept == U"." || kept == U"..") return kDefaultFileName;

  std::string out;
  // The cut counts code points, not bytes: 100 three-byte characters give 300 bytes.
  for (const char32_t c : kept.substr(0, kFileNameLimit)) append_utf8(out, c);
  return out;
}

rt::Task<std::expected<std::string, std::string>> save_text_file(shell::App& app, std::string suggested_name,
                                                                 std::string contents) {
  // Checked before any dialog opens, so an oversized export never asks the user anything.
  if (contents.size() > kExportLimit) co_return std::unexpected(std::string(kTooMuchText));
  std::string name = suggested_file_name(suggested_name);

  auto data = std::make_shared<const std::string>(std::move(contents));
  // The dialog and the write share one blocking job; `app` is captured by pointer.
  auto job = rt::try_blocking([app = &app, name, data]() -> std::expected<std::string, std::string> {
    auto builder = tarn_platform::file_dialog::file_dialog(*app);
    builder.set_file_name(name).add_filter("CSV", {"csv"}).add_filter("All files", {"*"});
    const auto answer = builder.blocking_save_file();
    tarn_platform::file_dialog::remember_folder(answer);
    // A cancelled dialog answers the JSON literal null, not an error.
    if (!answer) return "null";
    auto path = answer->into_path();
    if (!path) return std::unexpected(std::move(path.error()));
    const std::string shown = text::lossy_utf8(path->native());
    if (auto written = files::replace(*path, *data); !written) {
      return std::unexpected("could not write " + shown + ": " + written.error());
    }
    return json_text(shown);
  });
  auto outcome = co_await std::move(job);
  // A job that ended abnormally fails the command with the runtime's text, no lead-in.
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return std::move(*outcome);
}

}  // namespace corvane
