// Files in the configuration folder that this program did not write: each reader must answer
// at once, read nothing it cannot bound, and treat what it refuses as no data.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "cache.hpp"
#include "support/scratch.hpp"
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
