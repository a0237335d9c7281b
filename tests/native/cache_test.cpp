/*
 * Tests the cache module's file routines and the four `list_cache_*` commands routed through
 * `corvane::route_command`. The `CacheFile` tests give each case a fresh temporary folder and
 * check the exact JSON text written, the owner-only mode, the `.part` temporary file that must
 * never outlive a write, the size limits, and which damaged or foreign copies a read refuses and
 * deletes. The `CacheCommands` tests point `XDG_CONFIG_HOME` at a temporary home and store a token
 * and an API address through the settings. They then route each command and capture the
 * responder's answer. The tag that `list_cache_tag` returns must be handed back to
 * `list_cache_write`, and a read under a different sign-in removes the copy.
 */
#include "cache.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "router.hpp"
#include "session.hpp"
#include "shell/app.hpp"
#include "support/scratch.hpp"
#include "tarn_signin/settings.hpp"

namespace cache = corvane::cache;
namespace fs = std::filesystem;
namespace settings = tarn_signin::settings;
using nlohmann::json;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// Both tags have the form `token_tag` produces (64 lower-case hex digits), so a read accepts
// either one; `kOtherTag` stands for another account's copy.
const std::string kTag = std::string(64, 'a');
const std::string kOtherTag = std::string(64, 'b');

// Keeps the setuid, setgid and sticky bits as well as the permissions; a failed `stat` gives 0, so
// a missing file also fails a 0600 check.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

class CacheFile : public ::testing::Test {
 protected:
  // `part()` is the temporary sibling the write is expected to use; several tests plant a
  // left-over file there and expect it gone afterwards.
  fs::path file() const { return folder.path() / "list-cache.json"; }
  fs::path part() const { return folder.path() / "list-cache.json.part"; }
  support::TempDir folder;
};

TEST_F(CacheFile, WrittenFileIsTheCompactRecordWithModeOwnerOnly) {
  // A left-over temporary file with a wide mode must not lend its mode to the new file.
  support::write_file(part(), "left over");
  ::chmod(part().c_str(), 0666);
  const std::string entry = std::string("{\"a\":\"q\\\"\"}\n\t\x01\x1f caf\xc3\xa9 \x7f /") + '\0';
  ASSERT_TRUE(cache::write_at(file(), kTag, entry));
  EXPECT_EQ(support::read_file(file()),
            "{\"tokenTag\":\"" + kTag +
                "\",\"entry\":\"{\\\"a\\\":\\\"q\\\\\\\"\\\"}\\n\\t\\u0001\\u001f caf\xc3\xa9 \x7f /\\u0000\"}");
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_EQ(cache::read_at(file(), kTag), entry);
}

TEST_F(CacheFile, CreatesMissingFolders) {
  const fs::path nested = folder.path() / "a" / "b" / "list-cache.json";
  ASSERT_TRUE(cache::write_at(nested, kTag, "entry"));
  EXPECT_EQ(cache::read_at(nested, kTag), "entry");
}

// `kEntryLimit` is inclusive: exactly that many bytes are kept, and one more is refused with
// `kTooLarge`, leaving the previous file byte for byte while still removing the left-over
// temporary file.
TEST_F(CacheFile, EntryOf64MiBIsKeptAndOneByteMoreLeavesTheOldFile) {
  const std::string largest(cache::kEntryLimit, 'x');
  ASSERT_TRUE(cache::write_at(file(), kTag, largest));
  EXPECT_EQ(cache::read_at(file(), kTag), largest);

  const std::string before = support::read_file(file());
  support::write_file(part(), "left over");
  const auto refused = cache::write_at(file(), kTag, std::string(cache::kEntryLimit + 1, 'x'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), cache::kTooLarge);
  EXPECT_EQ(support::read_file(file()), before);
  EXPECT_FALSE(fs::exists(part()));
}

TEST_F(CacheFile, FailedWriteLeavesThePreviousFileWholeAndNoTemporaryFile) {
  ASSERT_TRUE(cache::write_at(file(), kTag, "previous"));
  const std::string before = support::read_file(file());

  // The disk fills up half-way through the temporary file.
  ::signal(SIGXFSZ, SIG_IGN);
  // With a 1 MiB file-size limit, the 2 MiB write fails part-way with EFBIG. SIGXFSZ is ignored
  // first so that the failure comes back as an error rather than killing the test process.
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = kMiB;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto failed = cache::write_at(file(), kTag, std::string(2 * kMiB, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "File too large");
  EXPECT_EQ(support::read_file(file()), before);
  EXPECT_FALSE(fs::exists(part()));

  // The temporary name taken by a folder: the system's text, nothing else touched.
  fs::create_directories(part() / "inside");
  const auto blocked = cache::write_at(file(), kTag, "new");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Is a directory");
  EXPECT_EQ(support::read_file(file()), before);
}

// A link in the temporary file's place must not send the copy of the account's tasks, or the
// emptying before it, to the file it names; the failed write removes the link.
TEST_F(CacheFile, LinkInTheTemporaryFilesPlaceSendsNothingElsewhere) {
  ASSERT_TRUE(cache::write_at(file(), kTag, "previous"));
  const std::string before = support::read_file(file());
  support::write_file(folder / "elsewhere", "not the cache's");
  fs::create_symlink(folder / "elsewhere", part());

  const auto refused = cache::write_at(file(), kTag, "new");
  ASSERT_FALSE(refused);
  // The expected text is the system's message for ELOOP; the target file keeps its content and the
  // cache file its previous record.
  EXPECT_EQ(refused.error(), "Too many levels of symbolic links");
  EXPECT_EQ(support::read_file(folder / "elsewhere"), "not the cache's");
  EXPECT_EQ(support::read_file(file()), before);
  EXPECT_FALSE(fs::is_symlink(part()));
  // Because the failed write removed the link, the next write goes through.
  ASSERT_TRUE(cache::write_at(file(), kTag, "new"));
  EXPECT_EQ(cache::read_at(file(), kTag), "new");
}

// `content` becomes the whole file; a kept file must also still exist afterwards, and every
// refused one must have been deleted.
struct ReadCase {
  std::string name;
  std::string content;
  bool kept;  // read back as the entry "E"
};

TEST_F(CacheFile, ReadKeepsOnlyAWellFormedCopyForTheExpectedTag) {
  const std::string tag = "\"tokenTag\":\"" + kTag + "\"";
  // The rules these cases pin down are: the tag matches exactly and case-sensitively, and the
  // entry is a string. A two-element array of tag and entry is also a record. Duplicate member
  // names, a byte-order mark, trailing text and invalid UTF-8 anywhere are refused, while 5000
  // levels of nesting in an ignored member are still accepted.
  const std::vector<ReadCase> cases = {
      {"written form", "{" + tag + ",\"entry\":\"E\"}", true},
      {"members in the other order", "{\"entry\":\"E\"," + tag + "}", true},
      {"white space around", " \n{ " + tag + " , \"entry\" : \"E\" }\n ", true},
      {"an extra member", "{" + tag + ",\"entry\":\"E\",\"version\":2}", true},
      {"an extra deep member",
       "{\"x\":" + std::string(5000, '[') + std::string(5000, ']') + "," + tag + ",\"entry\":\"E\"}", true},
      {"an escaped entry", "{" + tag + ",\"entry\":\"\\u0045\"}", true},
      {"an array of the two texts", "[\"" + kTag + "\",\"E\"]", true},
      {"another tag", "{\"tokenTag\":\"" + kOtherTag + "\",\"entry\":\"E\"}", false},
      {"the tag in capitals", "{\"tokenTag\":\"" + std::string(64, 'A') + "\",\"entry\":\"E\"}", false},
      {"a tag that is a number", "{\"tokenTag\":42,\"entry\":\"E\"}", false},
      {"an entry that is an object", "{" + tag + ",\"entry\":{}}", false},
      {"the tag twice", "{" + tag + "," + tag + ",\"entry\":\"E\"}", false},
      {"the entry twice", "{" + tag + ",\"entry\":\"E\",\"entry\":\"E\"}", false},
      {"another member twice", "{" + tag + ",\"entry\":\"E\",\"x\":1,\"x\":1}", false},
      {"no entry", "{" + tag + "}", false},
      {"an array of one text", "[\"" + kTag + "\"]", false},
      {"an array of three texts", "[\"" + kTag + "\",\"E\",\"E\"]", false},
      {"an array holding a number", "[\"" + kTag + "\",1]", false},
      {"a text", "\"E\"", false},
      {"malformed JSON", "{" + tag + ",\"entry\":\"E\"", false},
      {"trailing text", "{" + tag + ",\"entry\":\"E\"} x", false},
      {"a byte-order mark", "\xef\xbb\xbf{" + tag + ",\"entry\":\"E\"}", false},
      {"invalid UTF-8 in another member", "{" + tag + ",\"entry\":\"E\",\"x\":\"\xff\"}", false},
      {"invalid UTF-8 in the entry", "{" + tag + ",\"entry\":\"E\xc3\"}", false},
      {"an empty file", "", false},
  };
  for (const auto& c : cases) {
    support::write_file(file(), c.content);
    EXPECT_EQ(cache::read_at(file(), kTag), c.kept ? std::optional<std::string>("E") : std::nullopt) << c.name;
    EXPECT_EQ(fs::exists(file()), c.kept) << c.name;
    if (c.kept) {
      // The same file read without an expected tag or for another account is removed too.
      EXPECT_EQ(cache::read_at(file(), std::nullopt), std::nullopt) << c.name;
      EXPECT_FALSE(fs::exists(file())) << c.name;
    }
  }
}

TEST_F(CacheFile, MissingFileReadsAsNothingAndCreatesNothing) {
  // The read also removes a left-over temporary file, even when there is no cache file.
  support::write_file(part(), "left over");
  EXPECT_EQ(cache::read_at(file(), kTag), std::nullopt);
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(part()));
}

TEST_F(CacheFile, OversizeFileIsLeftUnreadUntilAWriteReplacesIt) {
  { std::ofstream out(file(), std::ios::binary); }
  // A file over `kFileLimit` is neither read nor deleted, so it stays at its size until a write
  // replaces it.
  fs::resize_file(file(), cache::kFileLimit + 1);
  EXPECT_EQ(cache::read_at(file(), kTag), std::nullopt);
  ASSERT_TRUE(fs::exists(file()));
  EXPECT_EQ(fs::file_size(file()), cache::kFileLimit + 1);

  ASSERT_TRUE(cache::write_at(file(), kTag, "fresh"));
  EXPECT_EQ(cache::read_at(file(), kTag), "fresh");
}

TEST_F(CacheFile, FileOfExactlyTheReadLimitIsReadAndRemovedWhenDamaged) {
  { std::ofstream out(file(), std::ios::binary); }
  // The limit is inclusive: a file of exactly `kFileLimit` bytes is read, and because it is all
  // zero bytes it is not JSON, so it is deleted.
  fs::resize_file(file(), cache::kFileLimit);
  EXPECT_EQ(cache::read_at(file(), kTag), std::nullopt);
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(CacheFile, SomethingOtherThanAFileInItsPlaceNeverHangsTheRead) {
  // Opening a FIFO for reading blocks until a writer appears, so this test would hang if the read
  // opened it that way; instead the FIFO is expected to be removed.
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_EQ(cache::read_at(file(), kTag), std::nullopt);
  EXPECT_FALSE(fs::exists(file()));

  // A folder is left in place by the read, and clearing it fails with the system's text.
  fs::create_directories(file() / "inside");
  EXPECT_EQ(cache::read_at(file(), kTag), std::nullopt);
  EXPECT_TRUE(fs::is_directory(file()));
  const auto cleared = cache::clear_at(file());
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error(), "Is a directory");
}

TEST_F(CacheFile, ClearRemovesTheFileAndTheTemporaryFile) {
  // Clearing when nothing exists still succeeds.
  EXPECT_TRUE(cache::clear_at(file()));
  ASSERT_TRUE(cache::write_at(file(), kTag, "entry"));
  support::write_file(part(), "left over");
  EXPECT_TRUE(cache::clear_at(file()));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(part()));
}

TEST_F(CacheFile, ConcurrentReadsAndWritesNeverSeeOrBreakAHalfWrittenFile) {
  const std::string a(kMiB, 'a');
  const std::string b(kMiB, 'b');
  ASSERT_TRUE(cache::write_at(file(), kTag, a));
  std::atomic<int> failed_writes{0};
  std::atomic<int> bad_reads{0};
  std::vector<std::thread> threads;
  // Threads with even `t` write and threads with odd `t` read, 20 rounds each. The writers switch
  // content through `(i + t) % 4 < 2`: for t=0, rounds 0–1 write `a` and rounds 2–3 write `b`; for
  // t=2, rounds 0–1 give 2 and 3, so they write `b`. Every read must return one whole entry, never
  // nothing.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (t % 2 == 0) {
          if (!cache::write_at(file(), kTag, (i + t) % 4 < 2 ? a : b)) ++failed_writes;
        } else {
          const auto entry = cache::read_at(file(), kTag);
          if (!entry || (*entry != a && *entry != b)) ++bad_reads;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failed_writes, 0);
  EXPECT_EQ(bad_reads, 0);
}

TEST(TokenTag, SixtyFourLowerCaseHexDigitsFixedPerText) {
  const std::string tag = cache::token_tag("https://tarnwick.com/api/\ntoken");
  EXPECT_EQ(tag.size(), 64u);
  EXPECT_TRUE(std::ranges::all_of(tag, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  EXPECT_EQ(cache::token_tag("https://tarnwick.com/api/\ntoken"), tag);
  EXPECT_NE(cache::token_tag("https://tarnwick.com/api/\ntoken2"), tag);
  EXPECT_NE(cache::token_tag(""), tag);
}

// ---- The four commands ---------------------------------------------------------------------

struct Answer {
  bool ok = false;
  std::string text;
};

// The settings folder is `XDG_CONFIG_HOME` plus the app identifier; `SetUp` stores a token and an
// address so that `list_cache_tag` yields a string.
class CacheCommands : public ::testing::Test {
 protected:
  static shell::Context context() {
    shell::Context c;
    c.identifier = "org.tarnwick.list";
    return c;
  }

  void SetUp() override {
    set("accountToken", "ann-token");
    set("listApiBase", "http://127.0.0.1:8000/api");
  }

  // An ASSERT inside a helper returns only from the helper, so a failed `set` lets the test carry
  // on.
  void set(const std::string& key, const json& value) { ASSERT_TRUE(settings::set(app, key, value)); }

  fs::path folder() const { return home.path() / "org.tarnwick.list"; }
  fs::path file() const { return folder() / "list-cache.json"; }

  // Synchronous commands answer before the router returns.
  Answer route(const std::string& name, json args = json::object()) {
    Answer answer;
    bool answered = false;
    shell::Invocation call;
    call.name = name;
    call.args = std::move(args);
    call.app = &app;
    // The responder captures locals by reference. That is only sound because these commands answer
    // before `route_command` returns, which `answered` confirms.
    call.responder = shell::Responder([&](bool ok, std::string text) {
      answer = {ok, std::move(text)};
      answered = true;
    });
    EXPECT_TRUE(corvane::route_command(call));
    EXPECT_TRUE(answered) << name;
    return answer;
  }

  std::string current_tag() {
    const Answer tag = route("list_cache_tag");
    EXPECT_TRUE(tag.ok);
    // When there is no session the tag's text is `null`, and the helper returns an empty string,
    // which a write then sends as a stale tag.
    return json::parse(tag.text).is_string() ? json::parse(tag.text).get<std::string>() : "";
  }

  Answer write(const std::string& text, const json& tag) {
    return route("list_cache_write", {{"text", text}, {"tag", tag}});
  }

  support::TempDir home;
  support::ScopedEnv config{"XDG_CONFIG_HOME", home.path().string()};
  shell::App app{context()};
};

TEST_F(CacheCommands, TagTiesTheCopyToOneTokenAtOneAddress) {
  const std::string tag = current_tag();
  EXPECT_EQ(tag, cache::token_tag("http://127.0.0.1:8000/api/\nann-token"));
  EXPECT_EQ(current_tag(), tag);
  set("listApiBase", "http://127.0.0.1:8000/api///");  // the same address once normalised
  EXPECT_EQ(current_tag(), tag);
  set("listApiBase", "http://localhost:8000/api");
  EXPECT_NE(current_tag(), tag);
  set("listApiBase", "http://127.0.0.1:8000/api");
  set("accountToken", "ben-token");
  EXPECT_NE(current_tag(), tag);

  for (const json& token : {json(nullptr), json(""), json(7)}) {
    set("accountToken", token);
    EXPECT_EQ(route("list_cache_tag").text, "null") << token.dump();
  }
  set("accountToken", "ann-token");
  set("listApiBase", "ftp://127.0.0.1/api");
  EXPECT_EQ(route("list_cache_tag").text, "null");
}

TEST_F(CacheCommands, WriteThenReadGivesTheEntryBack) {
  EXPECT_EQ(route("list_cache_read").text, "null");
  EXPECT_FALSE(fs::exists(file()));

  const Answer written = write("{\"todos\":[]}", current_tag());
  EXPECT_TRUE(written.ok);
  // A successful write answers the JSON text `null`.
  EXPECT_EQ(written.text, "null");
  const Answer read = route("list_cache_read");
  EXPECT_TRUE(read.ok);
  EXPECT_EQ(read.text, json("{\"todos\":[]}").dump());

  // The reply is the JSON library's own text of the entry, whatever the entry holds.
  std::string every_control;
  // The reply must equal the JSON library's own dump of the entry, so all 32 controls, quote,
  // backslash, slash, DEL, a four-byte character and U+2028 must come back exactly as escaped by
  // that dump.
  for (int c = 0; c < 0x20; ++c) every_control += static_cast<char>(c);
  for (const std::string& entry :
       {every_control + "\"\\/\x7f", std::string("caf\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x80\xa8")}) {
    ASSERT_TRUE(write(entry, current_tag()).ok);
    const Answer again = route("list_cache_read");
    EXPECT_TRUE(again.ok);
    EXPECT_EQ(again.text, json(entry).dump());
  }
}

TEST_F(CacheCommands, WriteChecksTheSignInBeforeTouchingTheFile) {
  const std::string tag = current_tag();
  ASSERT_TRUE(write("first", tag).ok);
  support::write_file(folder() / "list-cache.json.part", "left over");
  const std::string before = support::read_file(file());

  std::string upper = tag;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Tags are compared exactly: an upper-cased copy of the right tag, an all-zero tag, null and a
  // missing tag all count as a changed sign-in.
  for (const json& stale : {json(nullptr), json(upper), json(std::string(64, '0'))}) {
    const Answer refused = write("second", stale);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, cache::kTagChanged) << stale.dump();
  }
  const Answer missing = route("list_cache_write", {{"text", "second"}});
  EXPECT_EQ(missing.text, cache::kTagChanged);

  set("accountToken", nullptr);
  // Once signed out, even the old valid tag gets `kSignInFirst`, so the session is checked before
  // the tag.
  for (const json& any : {json(nullptr), json(tag)}) {
    const Answer refused = write("second", any);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, corvane::kSignInFirst);
  }
  // Refused before the write routine: the file and the left-over temporary file are untouched.
  EXPECT_EQ(support::read_file(file()), before);
  EXPECT_TRUE(fs::exists(folder() / "list-cache.json.part"));

  // A wrong argument type is refused by argument parsing, with the same message form the bridge
  // uses.
  const Answer wrong_type = route("list_cache_write", {{"text", 5}, {"tag", tag}});
  EXPECT_FALSE(wrong_type.ok);
  EXPECT_TRUE(wrong_type.text.starts_with("invalid args `text` for command `list_cache_write`: ")) << wrong_type.text;
}

TEST_F(CacheCommands, ReadUnderAnotherSignInRemovesTheCopy) {
  ASSERT_TRUE(write("ann's tasks", current_tag()).ok);
  set("accountToken", "ben-token");
  // Reading under Ben's token deletes Ann's copy rather than only withholding it.
  EXPECT_EQ(route("list_cache_read").text, "null");
  EXPECT_FALSE(fs::exists(file()));

  ASSERT_TRUE(write("ben's tasks", current_tag()).ok);
  set("accountToken", nullptr);  // signed out: the copy goes at the next read
  EXPECT_EQ(route("list_cache_read").text, "null");
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(CacheCommands, ClearWorksWhateverTheSignIn) {
  ASSERT_TRUE(write("entry", current_tag()).ok);
  set("accountToken", nullptr);
  // Clearing needs no session and may be repeated on a missing file.
  EXPECT_EQ(route("list_cache_clear").text, "null");
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(route("list_cache_clear").text, "null");
}

TEST_F(CacheCommands, UnusableSettingsFolderFailsWithTheStoreMessage) {
  // The configuration folder's place is taken by a file.
  support::ScopedEnv moved{"XDG_CONFIG_HOME", (home.path() / "blocked").string()};
  support::write_file(home.path() / "blocked", "not a folder");
  for (const std::string name : {"list_cache_read", "list_cache_clear"}) {
    const Answer answer = route(name);
    EXPECT_FALSE(answer.ok) << name;
    EXPECT_TRUE(answer.text.starts_with("Failed to create app config dir: ")) << answer.text;
  }
  EXPECT_EQ(route("list_cache_tag").text, "null");  // no settings can be read, so no session
}

}  // namespace
