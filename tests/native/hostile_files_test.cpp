// Files in the configuration folder that this program did not write: each reader must answer
// at once, read nothing it cannot bound, and treat what it refuses as no data.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "cache.hpp"
#include "shell/small_file.hpp"
#include "support/scratch.hpp"
#include "tarn_platform/caption.hpp"
#include "tarn_platform/file_dialog.hpp"
#include "tarn_signin/settings.hpp"

namespace settings = tarn_signin::settings;
namespace cache = corvane::cache;
namespace fs = std::filesystem;

namespace {

const std::string kTag(64, 'a');

// How the hostile thing is put where the file belongs.
struct Case {
  std::string name;
  std::function<void(const fs::path&)> make;
};

std::vector<Case> hostile_cases(std::uint64_t oversize) {
  return {
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"link to /dev/urandom", [](const fs::path& p) { fs::create_symlink("/dev/urandom", p); }},
      {"directory", [](const fs::path& p) { fs::create_directories(p / "inside"); }},
      {"oversize",
       [oversize](const fs::path& p) {
         support::write_file(p, "{}");
         fs::resize_file(p, oversize);  // sparse: costs no disk
       }},
  };
}

// Runs `read` on a thread of its own; the test fails, rather than hangs, when it never answers.
template <class F>
bool answers(F read) {
  auto reading = std::async(std::launch::async, read);
  return reading.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

// A reader stuck in open() on the FIFO is released by opening its other end.
void release_fifo(const fs::path& p) {
  struct stat info {};
  if (::lstat(p.c_str(), &info) == 0 && S_ISFIFO(info.st_mode)) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
}

class HostileFiles : public ::testing::Test {
 protected:
  support::TempDir dir;
  fs::path settings_file = dir / "settings.json";
  fs::path cache_file = dir / "list-cache.json";
};

}  // namespace

TEST_F(HostileFiles, SettingsReaderAnswersAtOnceWithNothing) {
  for (const auto& c : hostile_cases(settings::kFileLimit + 1)) {
    SCOPED_TRACE(c.name);
    c.make(settings_file);
    settings::Map read;
    const bool answered = answers([&] { read = settings::read_at(settings_file); });
    release_fifo(settings_file);
    ASSERT_TRUE(answered);
    EXPECT_TRUE(read.empty());
    fs::remove_all(settings_file);
  }
}

TEST_F(HostileFiles, CacheReaderAnswersAtOnceWithNothing) {
  for (const auto& c : hostile_cases(cache::kFileLimit + 1)) {
    SCOPED_TRACE(c.name);
    c.make(cache_file);
    std::optional<std::string> read = "not read";
    const bool answered = answers([&] { read = cache::read_at(cache_file, kTag); });
    release_fifo(cache_file);
    ASSERT_TRUE(answered);
    EXPECT_EQ(read, std::nullopt);
    fs::remove_all(cache_file);
  }
}

// The bounded reader under the readers below: a file of exactly its limit is read whole, one of a
// byte more is not read at all, also where the limit meets the size of its reads (64 KiB).
TEST_F(HostileFiles, ASmallFileIsReadUpToItsLimitAndNotAByteBeyond) {
  const fs::path file = dir / "small";
  for (const std::uint64_t limit : {0, 1, 100, 65535, 65536, 65537}) {
    SCOPED_TRACE(limit);
    std::string bytes;
    for (std::uint64_t i = 0; i < limit; ++i) bytes += static_cast<char>('a' + i % 26);
    support::write_file(file, bytes);
    const auto whole = shell::small_file::read(file, limit);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->size(), bytes.size());
    EXPECT_TRUE(*whole == bytes);
    support::write_file(file, bytes + "z");
    const auto more = shell::small_file::read(file, limit);
    EXPECT_FALSE(more.has_value()) << more->size() << " bytes read";
  }
}

// A file whose size the kernel does not tell beforehand (those of /proc say 0, as a file growing
// while it is read has more than it said) is bounded by what is read: a byte past the limit makes
// it too large, never a text cut short.
TEST(SmallFile, AFileOfUnknownSizeIsBoundedByWhatIsRead) {
  const fs::path file = "/proc/self/cmdline";
  std::ifstream in(file, std::ios::binary);
  const std::string whole{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_GT(whole.size(), 1u);
  ASSERT_EQ(fs::file_size(file), 0u);
  EXPECT_EQ(shell::small_file::read(file, whole.size()), whole);
  EXPECT_EQ(shell::small_file::read(file, whole.size() - 1), std::nullopt);
}

// KWin's settings, read on the GTK main thread for the caption of a KDE session: whatever is in
// the file's place, the caption gets its default layout at once.
TEST_F(HostileFiles, KwinrcThatIsNoFileReadsAsAbsent) {
  support::ScopedEnv desktop("XDG_CURRENT_DESKTOP", "KDE");
  support::ScopedEnv home("HOME", dir.path().string());
  support::ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());
  const fs::path kwinrc = dir / "kwinrc";
  const std::string section = "[org.kde.kdecoration2]\nButtonsOnRight=X\n";
  // The file's own key shows that it is read at all.
  support::write_file(kwinrc, section);
  EXPECT_EQ(tarn_platform::caption::appearance().layout, ":close");
  fs::remove(kwinrc);

  auto cases = hostile_cases(256 * 1024 + 1);
  // Readable, but a layout of megabytes would go to the page whole.
  cases.push_back({"a ButtonsOnLeft of 200,000 letters", [&](const fs::path& p) {
                     support::write_file(p, section + "ButtonsOnLeft=" + std::string(200000, 'X'));
                   }});
  cases.push_back({"oversize after the keys",
                   [&](const fs::path& p) { support::write_file(p, section + std::string(256 * 1024, '\n')); }});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(kwinrc);
    std::string layout = "not read";
    const bool answered = answers([&] { layout = tarn_platform::caption::appearance().layout; });
    release_fifo(kwinrc);
    ASSERT_TRUE(answered);
    EXPECT_EQ(layout, ":minimize,maximize,close");
    fs::remove_all(kwinrc);
  }
}

TEST(Appearance, ALayoutThatIsNotUtf8StillMakesAnAnswer) {
  const tarn_platform::caption::Appearance look{"linux", "adwaita", "close\xff:", {}, 8};
  std::string text;
  EXPECT_NO_THROW(text = look.to_json_text());
  EXPECT_NE(text.find("\"layout\":\"close\xEF\xBF\xBD:\""), std::string::npos) << text;
}

// Every file dialog asks where to start: the Documents folder of user-dirs.dirs, else home.
TEST_F(HostileFiles, UserDirsThatIsNoFileGivesNoDocumentsFolder) {
  support::ScopedEnv home("HOME", dir.path().string());
  support::ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());
  const fs::path user_dirs = dir / "user-dirs.dirs";
  const std::string line = "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n";
  support::write_file(user_dirs, line);
  EXPECT_EQ(tarn_platform::file_dialog::documents_folder(), dir.path() / "Papers");
  fs::remove(user_dirs);

  auto cases = hostile_cases(64 * 1024 + 1);
  cases.push_back({"oversize after the line",
                   [&](const fs::path& p) { support::write_file(p, line + std::string(64 * 1024, '\n')); }});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(user_dirs);
    std::optional<fs::path> documents = "not read";
    const bool answered = answers([&] { documents = tarn_platform::file_dialog::documents_folder(); });
    release_fifo(user_dirs);
    ASSERT_TRUE(answered);
    EXPECT_EQ(documents, std::nullopt);
    fs::remove_all(user_dirs);
  }
}

// Text that is JSON only up to a point: both readers, and the List reply rule, refuse it whole.
TEST_F(HostileFiles, TextThatIsNotWhollyJsonIsRefusedByBothReaders) {
  const std::string settings_text = "{\"uiTheme\":\"dark\"}";
  const std::string cache_text = cache::Stored{kTag, "entry"}.to_json_text();
  struct Framing {
    std::string name;
    std::string before;
    std::string after;
  };
  const std::vector<Framing> framings = {
      {"NUL and junk after the object", "", std::string("\0junk", 5)},
      {"NUL alone after the object", "", std::string(1, '\0')},
      {"byte-order mark", "\xEF\xBB\xBF", ""},
  };
  // Unframed, both are read: the refusals below are the framing's doing.
  support::write_file(settings_file, settings_text);
  EXPECT_EQ(settings::read_at(settings_file).at("uiTheme"), "dark");
  support::write_file(cache_file, cache_text);
  EXPECT_EQ(cache::read_at(cache_file, kTag), "entry");

  for (const auto& f : framings) {
    SCOPED_TRACE(f.name);
    support::write_file(settings_file, f.before + settings_text + f.after);
    EXPECT_TRUE(settings::read_at(settings_file).empty());
    support::write_file(cache_file, f.before + cache_text + f.after);
    EXPECT_EQ(cache::read_at(cache_file, kTag), std::nullopt);
  }
}
