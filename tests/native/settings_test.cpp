/*
 * Tests the settings store and the browser opener. Window callers pass through allow-lists for
 * reading and writing, while native set and get reach any key. Writes read the file, change the
 * map, serialise it byte for byte in a sorted form, and rename a private .part file into place
 * while holding a lock file. Reads treat any damaged file as empty. The fixtures point
 * XDG_CONFIG_HOME, HOME or PATH into a temporary folder, so each test has its own files and a
 * scripted xdg-open.
 */
#include "tarn_signin/settings.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "shell/app.hpp"
#include "support/scratch.hpp"

namespace settings = tarn_signin::settings;
namespace fs = std::filesystem;
using nlohmann::json;
using support::ScopedEnv;
using support::TempDir;

namespace {

// Only the identifier is set; the settings folder below is named after it.
shell::Context context() {
  shell::Context ctx;
  ctx.identifier = "org.tarnwick.list";
  return ctx;
}

// The 07777 mask keeps the permission bits together with the setuid, setgid and sticky bits, so a
// private file reads exactly 0600.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Lists the temporary files writes leave behind; an empty result shows each write removed or
// renamed its own.
std::vector<std::string> part_files(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".part") names.push_back(entry.path().filename().string());
  }
  return names;
}

// A configuration folder of our own for each test: XDG_CONFIG_HOME points into a temp dir.
class SettingsStore : public ::testing::Test {
 protected:
  // Members are built in declaration order: the temp dir first, then XDG_CONFIG_HOME pointing into
  // it, then the App. The environment is therefore already set when the App is made.
  TempDir home;
  ScopedEnv xdg{"XDG_CONFIG_HOME", (home / "config").string()};
  shell::App app{context()};
  fs::path dir = home / "config" / "org.tarnwick.list";
  fs::path file = dir / "settings.json";
};

}  // namespace

// The window may read and write a fixed set of exact keys. accountSite is readable only, and
// accountToken and listApiBase are neither. Keys beginning "ui." are also allowed when followed by
// 1 to 64 characters drawn from ASCII letters, digits, ".", "_" and "-". The prefix is
// case-sensitive, and space, "/", non-ASCII and NUL are refused.
TEST(SettingsAllowList, DecidesByExactKey) {
  struct Case {
    std::string key;
    bool read;
    bool write;
  };
  // The key is three prefix characters plus 64, the longest accepted; the case that adds one more
  // is refused.
  const std::string ui64 = "ui." + std::string(64, 'a');
  const std::vector<Case> cases = {
      {"uiTheme", true, true},
      {"titlebar", true, true},
      {"viewPrefs", true, true},
      {"accountName", true, true},
      {"accountState", true, true},
      {"accountCache", true, true},
      {"accountSite", true, false},
      {"accountToken", false, false},
      {"listApiBase", false, false},
      {"ui.list.view", true, true},
      {"ui.x", true, true},
      {ui64, true, true},
      {"ui.A-z_0.9", true, true},
      {"ui.", false, false},
      {ui64 + "a", false, false},
      {"ui.list view", false, false},
      {"ui.list/view", false, false},
      {"ui.caf\xC3\xA9", false, false},
      {"UI.list.view", false, false},
      {"Ui.list.view", false, false},
      {"uitheme", false, false},
      {"uiTheme ", false, false},
      {"", false, false},
      {std::string("ui.a\0b", 6), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settings::window_may_read(c.key), c.read) << c.key;
    EXPECT_EQ(settings::window_may_write(c.key), c.write) << c.key;
  }
}

// Members are sorted by bytes, so "Z" comes before "titlebar", "ui" before "ui.list.view" before
// "uiTheme", and the UTF-8 key last. Indentation is two spaces, each array element sits on its own
// line, empty containers stay inline, and there is no final newline.
TEST(SettingsWrittenForm, MatchesTheFileFormatByteForByte) {
  struct Case {
    std::string name;
    json value;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty store", json::object(), "{}"},
      {"byte-wise member order, a prefix first, upper case before lower, non-ASCII last",
       json{{"uiTheme", 1}, {"titlebar", 2}, {"ui.list.view", 3}, {"ui", 4}, {"Z", 5}, {"\xC3\xA9", 6}},
       "{\n  \"Z\": 5,\n  \"titlebar\": 2,\n  \"ui\": 4,\n  \"ui.list.view\": 3,\n  \"uiTheme\": 1,\n"
       "  \"\xC3\xA9\": 6\n}"},
      {"nested objects ordered and indented, arrays one element a line, empty ones inline",
       json{{"accountState", {{"z", true}, {"a", {1, "x", nullptr}}, {"m", json::object()}, {"e", json::array()}}}},
       "{\n  \"accountState\": {\n    \"a\": [\n      1,\n      \"x\",\n      null\n    ],\n"
       "    \"e\": [],\n    \"m\": {},\n    \"z\": true\n  }\n}"},
      {"escapes only quote, reverse solidus and C0 controls; DEL, slash and non-ASCII verbatim",
       json{{"k", "\"\\/\b\f\n\r\t\x01\x1f\x7f\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"}},
       "{\n  \"k\": \"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"\n}"},
      {"NUL and a key that needs escaping", json{{"a\"b", std::string("\0", 1)}}, "{\n  \"a\\\"b\": \"\\u0000\"\n}"},
      {"numbers", json{{"f", 0.5}, {"i", -3}, {"u", 18446744073709551615ull}},
       "{\n  \"f\": 0.5,\n  \"i\": -3,\n  \"u\": 18446744073709551615\n}"},
  };
  for (const auto& c : cases) {
    // The JSON object is converted to the store's Map first. serialise returns either the bytes or
    // an error text.
    auto bytes = settings::serialise(c.value.get<settings::Map>());
    ASSERT_TRUE(bytes) << c.name << ": " << bytes.error();
    EXPECT_EQ(*bytes, c.expected) << c.name;
  }
}

// Both refusals come from serialise itself, so no caller can write a file the reader would reject.
TEST(SettingsWrittenForm, RefusesWhatItCannotWriteFaithfully) {
  // Invalid UTF-8 can only come from native callers; it must fail, not write a broken file.
  EXPECT_FALSE(settings::serialise({{"k", "\xFF"}}));
  json deep = 1;
  // Each pass wraps the previous value in a one-element array, giving 200 nested arrays under the
  // key. The error text must mention "nested".
  for (int i = 0; i < 200; ++i) deep = json::array({std::move(deep)});
  auto bytes = settings::serialise({{"k", deep}});
  ASSERT_FALSE(bytes);
  EXPECT_NE(bytes.error().find("nested"), std::string::npos);
}

// A read creates the folder as a side effect but never the file, and a missing key reads as JSON
// null.
TEST_F(SettingsStore, ReadingWithoutAFileAnswersNullAndCreatesOnlyTheFolder) {
  auto value = settings::window_get(app, "uiTheme");
  ASSERT_TRUE(value);
  EXPECT_TRUE(value->is_null());
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_FALSE(fs::exists(file));
}

// After one write the file holds exactly three lines, its mode is 0600, and no .part file remains.
TEST_F(SettingsStore, FirstWriteMakesAPrivateThreeLineFile) {
  ASSERT_TRUE(settings::window_set(app, "uiTheme", "dark"));
  EXPECT_EQ(support::read_file(file), "{\n  \"uiTheme\": \"dark\"\n}");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(settings::window_get(app, "uiTheme").value(), "dark");
  EXPECT_TRUE(part_files(dir).empty());
}

// The native set accepts "b", which the window could not write. The existing member is kept and
// re-serialised in sorted order, and the 0644 mode is tightened to 0600.
TEST_F(SettingsStore, ExistingFileWithLooseModeBecomesPrivateOnWrite) {
  fs::create_directories(dir);
  support::write_file(file, "{\"a\": 1}");
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(settings::set(app, "b", 2));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(support::read_file(file), "{\n  \"a\": 1,\n  \"b\": 2\n}");
}

// Setting null deletes the key. Even when the key was never there the file is still written, which
// is why "{}" appears.
TEST_F(SettingsStore, NullRemovesAKeyAndStillRewritesWhenItIsAbsent) {
  ASSERT_TRUE(settings::set(app, "gone", nullptr));
  EXPECT_EQ(support::read_file(file), "{}");

  ASSERT_TRUE(settings::set(app, "uiTheme", "light"));
  ASSERT_TRUE(settings::set(app, "titlebar", "integrated"));
  ASSERT_TRUE(settings::window_set(app, "uiTheme", nullptr));
  EXPECT_EQ(support::read_file(file), "{\n  \"titlebar\": \"integrated\"\n}");
}

// Each refusal gives the same message. accountSite can be read by the window but not written. The
// file's bytes stay identical through all of these calls.
TEST_F(SettingsStore, WindowRefusalsLeaveTheFileUntouched) {
  ASSERT_TRUE(settings::set(app, "accountToken", "secret"));
  ASSERT_TRUE(settings::set(app, "accountSite", "https://example.test"));
  const std::string before = support::read_file(file);

  for (const char* key : {"accountToken", "listApiBase"}) {
    auto got = settings::window_get(app, key);
    ASSERT_FALSE(got) << key;
    EXPECT_EQ(got.error(), "That setting is not available to the window.");
  }
  auto site = settings::window_get(app, "accountSite");
  ASSERT_TRUE(site);
  EXPECT_EQ(*site, "https://example.test");
  for (const char* key : {"accountSite", "accountToken", "UI.x"}) {
    auto set = settings::window_set(app, key, "x");
    ASSERT_FALSE(set) << key;
    EXPECT_EQ(set.error(), "That setting is not available to the window.");
  }
  EXPECT_EQ(support::read_file(file), before);
}

// Each damaged form reads as an empty map, and get answers null. The next set_at replaces the
// whole content rather than merging with it. The depth case nests 200 arrays, as in the serialise
// refusal. A byte-order mark is refused even though surrounding white space is accepted in the
// next test.
TEST_F(SettingsStore, DamagedFilesReadAsEmptyAndTheNextWriteReplacesThem) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"array", "[1, 2]"},
      {"trailing text", "{\"a\": 1} x"},
      {"second document", "{\"a\": 1}{}"},
      {"invalid UTF-8 in a string", "{\"a\": \"\xFF\"}"},
      {"truncated", "{\"a\": "},
      {"empty", ""},
      {"a string", "\"uiTheme\""},
      {"nested past the depth limit", "{\"a\": " + std::string(200, '[') + std::string(200, ']') + "}"},
      {"NUL and junk after the object", std::string("{\"a\": 1}\0junk", 13)},
      {"byte-order mark", "\xEF\xBB\xBF{\"a\": 1}"},
  };
  fs::create_directories(dir);
  for (const auto& [name, bytes] : cases) {
    support::write_file(file, bytes);
    EXPECT_TRUE(settings::read_at(file).empty()) << name;
    EXPECT_TRUE(settings::get(app, "a").is_null()) << name;
    ASSERT_TRUE(settings::set_at(file, "uiTheme", "dark")) << name;
    EXPECT_EQ(support::read_file(file), "{\n  \"uiTheme\": \"dark\"\n}") << name;
  }
  fs::remove(file);
  EXPECT_TRUE(settings::read_at(file).empty());
}

// The "b" value is dumped through nlohmann::json, whose default object orders keys, so "x" comes
// before "y" whatever order the file used.
TEST_F(SettingsStore, ReadsKeepValuesAndTolerateSurroundingWhiteSpace) {
  fs::create_directories(dir);
  support::write_file(file, " \n{\"b\": {\"y\": 1, \"x\": [true]}, \"a\": \"\xC3\xA9\"}\n\t ");
  const settings::Map map = settings::read_at(file);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("a"), "\xC3\xA9");
  EXPECT_EQ(json(map.at("b")).dump(), "{\"x\":[true],\"y\":1}");
}

// Temporary names are "settings.json.<pid>-<16-digit tag>-<counter>.part", and COUNT holds the
// counter the next write will use. With pid 4242 and counter 7 the lead is 19 characters, so the
// name is 19+16+1+1+5 = 42 characters.
TEST_F(SettingsStore, TemporaryNamesNeverMeetThoseOfAnEarlierRunWithTheSameProcessNumber) {
  fs::create_directories(dir);
  const std::uint64_t n = settings::update_at_state::COUNT.load();
  const std::string name = settings::temporary_path(file, n).filename().string();
  const std::string lead = "settings.json." + std::to_string(::getpid()) + "-";
  ASSERT_TRUE(name.starts_with(lead)) << name;
  ASSERT_TRUE(name.ends_with("-" + std::to_string(n) + ".part")) << name;
  EXPECT_EQ(name.size(), lead.size() + 16 + 1 + std::to_string(n).size() + 5) << name;  // a 16-digit tag

  // What an earlier run in a sandbox of its own, with this very process number, left behind:
  // every counter this run is about to use, under the old naming and under another tag.
  for (std::uint64_t i = n; i < n + 4; ++i) {
    // Leftovers are placed at counters n to n+3, both without a tag and with another tag, so they
    // occupy every name these writes could share if the tag were not part of the name.
    support::write_file(dir / (lead + std::to_string(i) + ".part"), "{\"accountToken\": \"old\"}");
    support::write_file(dir / (lead + std::string(16, '0') + "-" + std::to_string(i) + ".part"), "{}");
  }
  // Both writes succeed despite the leftovers, and the second value wins.
  EXPECT_TRUE(settings::set_at(file, "a", 1));
  EXPECT_TRUE(settings::set_at(file, "a", 2));
  EXPECT_EQ(settings::read_at(file).at("a"), 2);

  // Within one run the counter keeps names apart; a name taken anyway fails that one write
  // rather than share it, and the next write takes the next counter.
  const fs::path taken = settings::temporary_path(file, settings::update_at_state::COUNT.load());
  // A folder at the very name the next write will use makes that write's exclusive create fail.
  fs::create_directory(taken);
  auto blocked = settings::set_at(file, "a", 3);
  ASSERT_FALSE(blocked);
  // The error is the system text for an existing name. The write does not retry under another
  // name, but the counter still advances.
  EXPECT_EQ(blocked.error(), "File exists");
  EXPECT_TRUE(settings::set_at(file, "a", 4));
  EXPECT_EQ(settings::read_at(file).at("a"), 4);

  // The clean-up takes every left-over temporary file, and nothing else.
  support::write_file(dir / "list-cache.json", "keep");
  support::write_file(dir / "settings.json.bak", "keep");
  // Only regular .part files are removed. The folder named like one stays, and files with other
  // suffixes stay too.
  settings::remove_temporaries_at(file);
  EXPECT_TRUE(fs::is_directory(taken)) << "a folder was not left by a write";
  fs::remove(taken);
  EXPECT_TRUE(part_files(dir).empty());
  EXPECT_EQ(settings::read_at(file).at("a"), 4);
  EXPECT_TRUE(fs::exists(dir / "list-cache.json"));
  EXPECT_TRUE(fs::exists(dir / "settings.json.bak"));
}

// kValueLimit applies to the compact JSON text. limit-2 characters plus two quotes is exactly the
// limit and is accepted. fits+"x" is limit+1, and the array adds "[", "," and "1]" for limit+4.
TEST_F(SettingsStore, TheWindowCannotStoreAValueAboveOneMebibyte) {
  fs::create_directories(dir);
  // Compact JSON text of exactly the limit: a string of limit - 2 characters and its quotes.
  const std::string fits(settings::kValueLimit - 2, 'x');
  ASSERT_TRUE(settings::window_set(app, "ui.big", fits));
  EXPECT_EQ(settings::get(app, "ui.big"), fits);

  for (const json& value : {json(fits + "x"), json::array({fits, 1})}) {
    const auto refused = settings::window_set(app, "ui.big", value);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "That setting is too large to keep.");
  }
  // The refused writes leave the earlier value in place.
  EXPECT_EQ(settings::get(app, "ui.big"), fits);
}

// A string of kFileLimit characters serialises to more than the file limit once quotes, key and
// braces are added. The write is refused before anything is renamed, so the file is unchanged and
// no .part file is left.
TEST_F(SettingsStore, NoWriteMakesAFileTheReaderWouldRefuse) {
  fs::create_directories(dir);
  ASSERT_TRUE(settings::set_at(file, "accountToken", "t"));
  const std::string before = support::read_file(file);
  const auto refused = settings::set_at(file, "huge", std::string(settings::kFileLimit, 'x'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "That setting is too large to keep.");
  EXPECT_EQ(support::read_file(file), before);
  EXPECT_TRUE(part_files(dir).empty());
}

TEST_F(SettingsStore, FailedRenameLeavesNoTemporaryFileAndReportsTheSystemText) {
  // Renaming a file onto a directory fails with EISDIR, whose system text is "Is a directory". The
  // temporary file is removed, and the folder is left as it was.
  fs::create_directories(file);  // a folder where the file belongs makes the rename fail
  auto result = settings::set_at(file, "a", 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Is a directory");
  EXPECT_TRUE(part_files(dir).empty());
  EXPECT_TRUE(fs::is_directory(file));
}

// A regular file stands where the settings folder belongs. settings_path fails with the lead-in
// followed by a non-empty system text, and window_set reports that same text. Reads fall back to
// null and to an empty map.
TEST_F(SettingsStore, UnusableFolderFailsWritesWithTheLeadInAndReadsAsEmpty) {
  fs::create_directories(home / "config");
  support::write_file(dir, "not a folder");
  auto path = settings::settings_path(app);
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().starts_with("Failed to create app config dir: ")) << path.error();
  EXPECT_GT(path.error().size(), std::string("Failed to create app config dir: ").size());
  EXPECT_EQ(settings::window_set(app, "uiTheme", "dark").error(), path.error());
  EXPECT_TRUE(settings::get(app, "uiTheme").is_null());
  EXPECT_TRUE(settings::read(app).empty());
}

// One thread reads in a loop while writes alternate between the two sizes. A read that finds the
// key missing or holding another value counts as torn. The reads count proves the reader actually
// ran during the writes.
TEST_F(SettingsStore, ReadersSeeOnlyWholeFilesWhileWritesRun) {
  // Large values make a torn in-place write likely to be seen; the rename makes it impossible.
  const std::string one(200000, 'a');
  const std::string two(300000, 'b');
  fs::create_directories(dir);
  ASSERT_TRUE(settings::set_at(file, "big", one));
  std::atomic<bool> done = false;
  std::atomic<int> torn = 0;
  std::atomic<int> reads = 0;
  std::thread reader([&] {
    while (!done) {
      const settings::Map map = settings::read_at(file);
      const auto it = map.find("big");
      if (it == map.end() || (it->second != one && it->second != two)) ++torn;
      ++reads;
    }
  });
  // Even i writes two and odd i writes one, so every write changes the file's size.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(settings::set_at(file, "big", i % 2 ? one : two));
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_GT(reads.load(), 0);
}

// Eight threads write ten distinct keys each. All 80 survive only if each read-modify-write runs
// under the lock, one at a time.
TEST_F(SettingsStore, ConcurrentWritesDoNotLoseEachOthersChanges) {
  fs::create_directories(dir);
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(settings::set_at(file, "k" + std::to_string(t) + "-" + std::to_string(i), i));
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(settings::read_at(file).size(), 80u);
  EXPECT_TRUE(part_files(dir).empty());
}

// The callback changes the map read under the lock: "n" goes from 1 to 2 and a new array member is
// added. Output order is sorted, so "list" comes before "n".
TEST_F(SettingsStore, UpdateAppliesAnArbitraryChangeUnderTheLock) {
  ASSERT_TRUE(settings::set(app, "n", 1));
  ASSERT_TRUE(settings::update_at(file, [](settings::Map& map) {
    map["n"] = map["n"].get<int>() + 1;
    map["list"] = json::array({"x"});
  }));
  EXPECT_EQ(support::read_file(file), "{\n  \"list\": [\n    \"x\"\n  ],\n  \"n\": 2\n}");
}

// The lock file is input like the rest of the folder: whatever stands in its place, a write ends
// at once with a text that names it, follows no link and changes nothing; once it is gone, writes
// work again.
TEST_F(SettingsStore, ALockFileThatIsNoFileFailsWritesAtOnceAndTouchesNothing) {
  // The lock file is the settings file's name plus ".lock", in the same folder.
  const fs::path lock = dir / "settings.json.lock";
  ASSERT_EQ(settings::lock_path(file), lock);
  const fs::path elsewhere = home / "elsewhere";
  struct Case {
    std::string name;
    std::function<void()> make;
  };
  // Each case puts a non-regular file at the lock path. The three links point at a file, at
  // nothing and at a folder, so any write through the link would show up at elsewhere.
  const std::vector<Case> cases = {
      {"folder", [&] { fs::create_directory(lock); }},
      {"pipe", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
      {"link to a file",
       [&] {
         support::write_file(elsewhere, "theirs");
         fs::create_symlink(elsewhere, lock);
       }},
      {"link to nothing", [&] { fs::create_symlink(elsewhere, lock); }},
      {"link to a folder",
       [&] {
         fs::create_directory(elsewhere);
         fs::create_symlink(elsewhere, lock);
       }},
      {"socket",
       [&] {
         // Binding a Unix socket creates a socket file at the path, and closing the descriptor
         // leaves that file in place.
         const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         // sun_path must hold the whole path plus its terminating NUL.
         ASSERT_LT(lock.string().size(), sizeof address.sun_path);
         std::strcpy(address.sun_path, lock.c_str());
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
       }},
  };
  fs::create_directories(dir);
  ASSERT_TRUE(settings::set_at(file, "uiTheme", "dark"));
  const std::string before = support::read_file(file);
  for (const auto& c : cases) {
    c.make();
    // Snapshots elsewhere as an entry count, its contents or "nothing". If the two snapshots
    // match, no file was created or changed through the link.
    const auto what_is_elsewhere = [&] {
      if (fs::is_directory(elsewhere))
        return "folder of " + std::to_string(std::distance(fs::directory_iterator(elsewhere), {}));
      return fs::exists(elsewhere) ? "file of " + support::read_file(elsewhere) : std::string("nothing");
    };
    const std::string elsewhere_before = what_is_elsewhere();
    const auto refused = settings::set_at(file, "uiTheme", "light");
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), "The settings folder's settings.json.lock is not a file, so this change was not saved.")
        << c.name;
    EXPECT_EQ(support::read_file(file), before) << c.name;
    EXPECT_TRUE(part_files(dir).empty()) << c.name;
    EXPECT_EQ(what_is_elsewhere(), elsewhere_before) << c.name << ": the link was followed";
    // The write must leave the odd lock file where it is. The test removes it itself so the next
    // case starts clean.
    EXPECT_TRUE(fs::exists(fs::symlink_status(lock))) << c.name << ": removed";
    fs::remove(lock);
    std::error_code ignored;
    fs::remove_all(elsewhere, ignored);
  }
  // Once nothing stands at the lock path, writes work again. A successful write leaves no lock
  // file behind.
  ASSERT_TRUE(settings::set_at(file, "uiTheme", "light"));
  EXPECT_EQ(settings::read_at(file).at("uiTheme"), "light");
  EXPECT_FALSE(fs::exists(fs::symlink_status(lock)));
}

// An absolute XDG_CONFIG_HOME is used directly. A relative or empty value, or none at all, falls
// back to $HOME/.config. In every case the folder is created.
TEST(SettingsFolder, FollowsTheXdgRules) {
  struct Case {
    std::string name;
    std::optional<std::string> xdg;  // relative to the temp dir when it does not start with '/'
    bool xdg_absolute;
    std::string expected;  // relative to the temp dir
  };
  const std::vector<Case> cases = {
      {"absolute XDG_CONFIG_HOME", "xdg", true, "xdg/org.tarnwick.list/settings.json"},
      {"relative XDG_CONFIG_HOME is ignored", "xdg", false, "home/.config/org.tarnwick.list/settings.json"},
      {"empty XDG_CONFIG_HOME is ignored", "", false, "home/.config/org.tarnwick.list/settings.json"},
      {"unset XDG_CONFIG_HOME", std::nullopt, false, "home/.config/org.tarnwick.list/settings.json"},
  };
  for (const auto& c : cases) {
    TempDir root;
    ScopedEnv home("HOME", (root / "home").string());
    std::optional<std::string> xdg = c.xdg;
    // Only the absolute case is joined to the temp dir; the relative "xdg" is passed as it stands.
    if (xdg && c.xdg_absolute) xdg = (root / *xdg).string();
    // The unset case passes nullopt here.
    ScopedEnv config("XDG_CONFIG_HOME", xdg);
    shell::App app{context()};
    auto path = settings::settings_path(app);
    ASSERT_TRUE(path) << c.name << ": " << path.error();
    EXPECT_EQ(*path, root / c.expected) << c.name;
    EXPECT_TRUE(fs::is_directory(path->parent_path())) << c.name;
  }
}

// The scripted xdg-open sits first on PATH. Each test thus sees exactly what the opener was given
// and when it ran.
class BrowserOpener : public ::testing::Test {
 protected:
  // The script logs its argument and its process id, then waits for "go" to exist. It also stops
  // if the scratch folder vanishes, so it cannot outlive the test.
  void SetUp() override {
    fs::create_directories(bin);
    // Records its argument and its own process id, then waits until told to finish, so the
    // test can see that the opener returns before the "browser" is done.
    support::write_file(bin / "xdg-open",
                        "#!/bin/sh\n"
                        "printf '%s\\n' \"$1\" >> '" +
                            log.string() +
                            "'\n"
                            "echo $$ > '" +
                            (scratch / "pid").string() +
                            "'\n"
                            // Gone with the test's folder too: a fake left running would hold the
                            // test runner's output open.
                            "while [ ! -e '" +
                            (scratch / "go").string() + "' ] && [ -d '" + scratch.path().string() +
                            "' ]; do sleep 0.01; done\n");
    // owner_all makes the script executable by its owner, which is needed for PATH lookup to run
    // it.
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  }

  // Lines the fake has logged once it has logged `count` of them.
  std::string logged(std::size_t count) {
    support::wait_until([&] {
      const std::string text = support::read_file(log);
      return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= count;
    });
    return support::read_file(log);
  }

  TempDir scratch;
  fs::path bin = scratch / "bin";
  fs::path log = scratch / "opened.log";
  // The system folders follow bin so the script's own sh, printf and sleep are still found.
  ScopedEnv path{"PATH", (scratch / "bin").string() + ":/usr/bin:/bin"};
};

TEST_F(BrowserOpener, OpensOnlySecureAddressesTrimmed) {
  support::write_file(scratch / "go", "");
  struct Case {
    std::string url;
    std::optional<std::string> opened;  // nothing: refused
  };
  const std::vector<Case> cases = {
      {"  https://example.com/a?b=1  ", "https://example.com/a?b=1"},
      {"\xE3\x80\x80\xC2\xA0https://example.com\t\n", "https://example.com"},
      {"http://127.0.0.1:8123/callback?x=1", "http://127.0.0.1:8123/callback?x=1"},
      {"https://", "https://"},
      {"http://127.0.0.1:", "http://127.0.0.1:"},
      {"HTTPS://example.com", std::nullopt},
      {"http://localhost:8123/", std::nullopt},
      {"http://127.0.0.1/x", std::nullopt},
      {"http://example.com", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"", std::nullopt},
      {"x https://example.com", std::nullopt},
  };
  std::size_t expected_lines = 0;
  std::string expected_log;
  for (const auto& c : cases) {
    auto result = settings::open_in_browser(c.url);
    if (c.opened) {
      ASSERT_TRUE(result) << c.url << ": " << result.error();
      ++expected_lines;
      expected_log += *c.opened + "\n";
      // One at a time, so the log's order is the cases' order.
      EXPECT_EQ(logged(expected_lines), expected_log) << c.url;
    } else {
      ASSERT_FALSE(result) << c.url;
      EXPECT_EQ(result.error(), "Only a secure web address can be opened") << c.url;
    }
  }
  EXPECT_EQ(support::read_file(log), expected_log);
}

// The answer comes back while the script is still waiting, since its /proc entry exists. After
// "go" the entry must vanish, which happens only once the opener has reaped the child.
TEST_F(BrowserOpener, AnswersWhileTheOpenerStillRunsAndReapsItAfterwards) {
  ASSERT_TRUE(settings::open_in_browser("https://example.com"));
  EXPECT_EQ(logged(1), "https://example.com\n");
  ASSERT_TRUE(support::wait_until([&] { return !support::read_file(scratch / "pid").empty(); }));
  // Parsing and re-printing the number drops the newline echo wrote.
  const std::string pid = std::to_string(std::stol(support::read_file(scratch / "pid")));
  const fs::path proc = fs::path("/proc") / pid;
  EXPECT_TRUE(fs::exists(proc)) << "the opener should still be waiting";
  support::write_file(scratch / "go", "");
  // A zombie keeps its /proc entry; only a reaped child loses it.
  EXPECT_TRUE(support::wait_until([&] { return !fs::exists(proc); })) << "opener " << pid << " not reaped";
}

// With only bin on PATH and no xdg-open there, starting fails. The error is the lead-in followed
// by the system text for ENOENT.
TEST_F(BrowserOpener, ReportsAnOpenerThatCannotBeStarted) {
  fs::remove(bin / "xdg-open");
  ScopedEnv only_ours("PATH", bin.string());
  auto result = settings::open_in_browser("https://example.com");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Could not open the browser: No such file or directory");
}
