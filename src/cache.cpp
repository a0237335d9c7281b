#include "cache.hpp"

#include "tarn_text/text.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "api.hpp"
#include "session.hpp"
#include "tarn_signin/held_file.hpp"
#include "tarn_signin/settings.hpp"
#include "tarn_signin/signin.hpp"

namespace corvane {
namespace cache {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Marks the digest as an offline-cache account tag; never change it, or every stored copy
// becomes foreign.
constexpr std::string_view kTagPrefix = "corvane.list-cache.v1\n";

using tarn_text::system_error_text;

void remove_quietly(const fs::path& path) { ::unlink(path.c_str()); }

// A temporary file that another instance is filling is not left over.
void remove_left_over(const fs::path& file) { tarn_signin::held_file::remove_unless_held(temporary_path(file)); }

// How each byte is written inside a JSON string: 0 as it is, 1 after a reverse solidus as the
// letter given, 2 as \u00XX.
struct Escapes {
  unsigned char kind[256] = {};
  char letter[256] = {};
  constexpr Escapes() {
    for (int c = 0; c < 0x20; ++c) kind[c] = 2;
    for (const auto& [c, l] :
         {std::pair{'"', '"'}, {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'}, {'\n', 'n'}, {'\r', 'r'}, {'\t', 't'}}) {
      kind[static_cast<unsigned char>(c)] = 1;
      letter[static_cast<unsigned char>(c)] = l;
    }
  }
};
constexpr Escapes kEscapes;

// Appends `text` as a JSON string. Entries run to megabytes of JSON, a fifth of it quotation
// marks, so the size is counted first and the bytes written straight into place.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t extra = 0;
  for (const char c : text) {
    const unsigned kind = kEscapes.kind[static_cast<unsigned char>(c)];
    extra += kind == 1 ? 1 : kind == 2 ? 5 : 0;
  }
  const std::size_t start = out.size();
  out.resize(start + text.size() + extra + 2);
  char* p = out.data() + start;
  *p++ = '"';
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (kEscapes.kind[u]) {
      case 0:
        *p++ = c;
        break;
      case 1:
        *p++ = '\\';
        *p++ = kEscapes.letter[u];
        break;
      default:
        *p++ = '\\';
        *p++ = 'u';
        *p++ = '0';
        *p++ = '0';
        *p++ = kHex[u >> 4];
        *p++ = kHex[u & 0x0F];
    }
  }
  *p = '"';
}

// {"tokenTag":…,"entry":…}, straight from the texts the write was given.
std::string stored_json_text(std::string_view tag, std::string_view entry) {
  std::string out;
  out.reserve(tag.size() + entry.size() + entry.size() / 4 + 32);
  out += "{\"tokenTag\":";
  append_json_string(out, tag);
  out += ",\"entry\":";
  append_json_string(out, entry);
  out += '}';
  return out;
}

// Reads the stored record without building a document: only the two members are kept, every
// other value is skipped however large or deep it is.
class StoredReader final : public nlohmann::json_sax<json> {
 public:
  std::optional<Stored> result() {
    if (failed_) return std::nullopt;
    if (top_ == Top::object && tag_ && entry_) return Stored{std::move(*tag_), std::move(*entry_)};
    if (top_ == Top::array && items_ == 2) return Stored{std::move(*tag_), std::move(*entry_)};
    return std::nullopt;
  }

  bool null() override { return value(nullptr); }
  bool boolean(bool) override { return value(nullptr); }
  bool number_integer(number_integer_t) override { return value(nullptr); }
  bool number_unsigned(number_unsigned_t) override { return value(nullptr); }
  bool number_float(number_float_t, const string_t&) override { return value(nullptr); }
  bool string(string_t& text) override { return value(&text); }
  bool binary(binary_t&) override { return fail(); }

  bool start_object(std::size_t) override { return open(Top::object); }
  bool start_array(std::size_t) override { return open(Top::array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (depth_ != 1) return true;
    if (!keys_.insert(name).second) return fail();
    key_ = name;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return fail(); }

 private:
  enum class Top { none, object, array };

  bool fail() {
    failed_ = true;
    return false;
  }

  bool wanted_member() const { return key_ == "tokenTag" || key_ == "entry"; }

  // A value that is not a string where one of the two texts belongs fails the record.
  bool open(Top kind) {
    if (depth_ == 0) {
      top_ = kind;
    } else if (depth_ == 1 && (top_ == Top::array || wanted_member())) {
      return fail();
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  bool value(string_t* text) {
    if (depth_ == 0) return fail();
    if (depth_ > 1) return true;
    if (top_ == Top::array) {
      if (!text || ++items_ > 2) return fail();
      (items_ == 1 ? tag_ : entry_) = std::move(*text);
      return true;
    }
    if (!wanted_member()) return true;
    if (!text) return fail();
    (key_ == "tokenTag" ? tag_ : entry_) = std::move(*text);
    return true;
  }

  int depth_ = 0;
  Top top_ = Top::none;
  bool failed_ = false;
  int items_ = 0;
  std::set<std::string> keys_;
  std::string key_;
  std::optional<std::string> tag_;
  std::optional<std::string> entry_;
};

enum class ReadOutcome { ok, missing, failed };

// The file's bytes, at most `cap` + 1 of them. Opened without blocking and read only when it is
// a regular file: a pipe or device in its place must not hold the main thread.
ReadOutcome read_capped(const fs::path& path, std::uint64_t cap, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? ReadOutcome::missing : ReadOutcome::failed;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return ReadOutcome::failed;
  }
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(info.st_size), cap + 1)));
  char chunk[1 << 16];
  for (;;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, cap + 1 - out.size()));
    if (want == 0) break;
    const ssize_t got = ::read(fd, chunk, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return ReadOutcome::failed;
    }
    if (got == 0) break;
    out.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return ReadOutcome::ok;
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error_text(errno));
    }
    if (wrote == 0) return std::unexpected(std::string("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

}  // namespace

std::string Stored::to_json_text() const { return stored_json_text(token_tag, entry); }

std::optional<Stored> Stored::parse(std::string_view text) {
  // A byte-order mark is no JSON, though the parser would skip it; nor is a NUL, where the
  // parser would stop as if the text ended.
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) return std::nullopt;
  StoredReader reader;
  if (!json::sax_parse(text, &reader, json::input_format_t::json, /*strict=*/true)) return std::nullopt;
  return reader.result();
}

std::string token_tag(std::string_view text) {
  std::string input(kTagPrefix);
  input += text;
  gchar* digest =
      g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(input.data()), input.size());
  std::string out(digest);
  g_free(digest);
  return out;
}

fs::path temporary_path(const fs::path& file) {
  fs::path part = file;
  part += ".part";
  return part;
}

std::optional<std::string> read_at(const fs::path& file, const std::optional<std::string>& expected) {
  std::lock_guard guard(IO);
  remove_left_over(file);
  // Too large to be ours: left where it is, unread, until a write replaces it or a clear.
  struct stat info {};
  if (::stat(file.c_str(), &info) == 0 && static_cast<std::uint64_t>(info.st_size) > kFileLimit) return std::nullopt;

  std::string text;
  switch (read_capped(file, kFileLimit, text)) {
    case ReadOutcome::missing:
      return std::nullopt;
    case ReadOutcome::failed:
      remove_quietly(file);
      return std::nullopt;
    case ReadOutcome::ok:
      break;
  }
  // Grown past the limit since the size was asked, or not UTF-8 at all.
  if (text.size() > kFileLimit || !tarn_text::valid_utf8(text)) {
    remove_quietly(file);
    return std::nullopt;
  }
  auto stored = Stored::parse(text);
  text = std::string();
  if (!stored || !expected || stored->token_tag != *expected || stored->entry.size() > kEntryLimit) {
    remove_quietly(file);
    return std::nullopt;
  }
  return std::move(stored->entry);
}

std::expected<void, std::string> write_inner(const fs::path& file, std::string_view tag, std::string_view entry) {
  if (entry.size() > kEntryLimit) return std::unexpected(std::string(kTooLarge));
  const std::string text = stored_json_text(tag, entry);

  std::error_code error;
  fs::create_directories(file.parent_path(), error);
  if (error) return std::unexpected(error.message());

  // The temporary name is the same for every instance of the program, and the IO lock is this
  // process's own: an instance takes the file only when it holds it, so that two writers never
  // fill one file at once and neither renames the other's file away. Until then it is opened
  // without being emptied.
  const fs::path part = temporary_path(file);
  tarn_signin::Fd fd;
  for (int attempt = 0;; ++attempt) {
    // Neither a pipe in its place may hold the thread nor a link send the bytes elsewhere.
    fd.reset(::open(part.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(system_error_text(errno));
    const auto held = tarn_signin::held_file::hold(fd.get(), part);
    if (!held) return std::unexpected(system_error_text(held.error()));
    if (*held == tarn_signin::held_file::Hold::held) break;
    // Renamed into place by the writer that held it, or swept: the name is taken afresh, as
    // long as other writers do not keep it for themselves.
    if (attempt == 100) return std::unexpected(system_error_text(EWOULDBLOCK));
  }
  if (::ftruncate(fd.get(), 0) != 0) return std::unexpected(system_error_text(errno));
  ::fchmod(fd.get(), 0600);  // an existing file keeps its mode through O_CREAT; a failure here is not fatal
  if (auto wrote = write_all(fd.get(), text); !wrote) return wrote;
  if (::fsync(fd.get()) != 0) return std::unexpected(system_error_text(errno));
  // Renamed while still open, and so still held: a sweep must not find it free in between.
  if (::rename(part.c_str(), file.c_str()) != 0) return std::unexpected(system_error_text(errno));
  return {};
}

std::expected<void, std::string> write_at(const fs::path& file, std::string_view tag, std::string_view entry) {
  std::lock_guard guard(IO);
  auto written = write_inner(file, tag, entry);
  if (!written) remove_left_over(file);
  return written;
}

void clear_temporary(const fs::path& file) {
  std::lock_guard guard(IO);
  remove_left_over(file);
}

std::expected<void, std::string> clear_at(const fs::path& file) {
  std::lock_guard guard(IO);
  remove_left_over(file);
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return std::unexpected(system_error_text(errno));
  return {};
}

json list_cache_tag(const shell::App& app) {
  auto tag = cache_tag(app);
  return tag ? json(std::move(*tag)) : json(nullptr);
}

std::expected<json, std::string> list_cache_read(const shell::App& app) {
  auto file = cache_file(app);
  if (!file) return std::unexpected(std::move(file.error()));
  auto entry = read_at(*file, cache_tag(app));
  return entry ? json(std::move(*entry)) : json(nullptr);
}

std::expected<void, std::string> list_cache_write(const shell::App& app, std::string_view text,
                                                  const std::optional<std::string>& tag) {
  // Checked before the lock: the tag reads the settings file.
  const auto current = cache_tag(app);
  if (!current) return std::unexpected(std::string(kSignInFirst));
  if (!tag || *tag != *current) return std::unexpected(std::string(kTagChanged));
  auto file = cache_file(app);
  if (!file) return std::unexpected(std::move(file.error()));
  return write_at(*file, *current, text);
}

std::expected<void, std::string> list_cache_clear(const shell::App& app) {
  auto file = cache_file(app);
  if (!file) return std::unexpected(std::move(file.error()));
  return clear_at(*file);
}

}  // namespace cache

std::expected<std::filesystem::path, std::string> cache_file(const shell::App& app) {
  auto settings = tarn_signin::settings::settings_path(app);
  if (!settings) return std::unexpected(std::move(settings.error()));
  return settings->parent_path() / cache::kFileName;
}

std::optional<std::string> cache_tag(const shell::App& app) {
  auto current = session(app);
  if (!current) return std::nullopt;
  return cache::token_tag(current->base + "\n" + current->token);
}

}  // namespace corvane
