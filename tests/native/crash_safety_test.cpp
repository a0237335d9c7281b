// Kills a process that writes the settings file and the offline cache at random points, many
// times over, and checks after every kill that each file holds one whole state, never older
// than the one before; then that a start-up leaves no temporary file behind and that the next
// write succeeds, also for a writer with the very same process number.
//
// Where the machine allows it, each writer runs in a process namespace of its own, so every one
// of them is process 1, as in a sandbox; elsewhere they get ordinary numbers (the test says so).
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "cache.hpp"
#include "support/crash_state.hpp"
#include "support/scratch.hpp"
#include "tarn_signin/settings.hpp"

namespace fs = std::filesystem;
namespace settings = tarn_signin::settings;
namespace cache = corvane::cache;

namespace {

// Kills in the suite; more by hand with CORVANE_CRASH_KILLS.
constexpr int kDefaultKills = 300;

struct Launch {
  const char* program;
  std::string folder;
  std::string first;
  bool once;
};

int exec_writer(void* data) {
  auto* launch = static_cast<Launch*>(data);
  const char* argv[] = {launch->program, launch->folder.c_str(), launch->first.c_str(), launch->once ? "once" : nullptr,
                        nullptr};
  ::execv(launch->program, const_cast<char* const*>(argv));
  ::_exit(127);
}

// Starts the writer; in a process namespace of its own when `own_namespace` (it is then process 1).
pid_t start_writer(Launch& launch, bool own_namespace) {
  if (own_namespace) {
    constexpr std::size_t kStack = 256 * 1024;
    void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return -1;
    const pid_t pid = ::clone(exec_writer, static_cast<char*>(stack) + kStack, CLONE_NEWPID | SIGCHLD, &launch);
    ::munmap(stack, kStack);  // the child has its own copy of the memory
    return pid;
  }
  const pid_t pid = ::fork();
  if (pid == 0) exec_writer(&launch);
  return pid;
}

bool namespaces_available(Launch launch) {
  launch.program = "/bin/true";
  const pid_t pid = start_writer(launch, true);
  if (pid < 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::string> temporary_files(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".part") names.push_back(entry.path().filename().string());
  }
  return names;
}

}  // namespace

TEST(CrashSafety, KilledWritersLeaveWholeFilesAndTheNextStartCleansUp) {
  support::TempDir dir;
  const fs::path settings_file = dir / "settings.json";
  const fs::path cache_file = dir / "list-cache.json";
  const int kills = std::getenv("CORVANE_CRASH_KILLS") ? std::atoi(std::getenv("CORVANE_CRASH_KILLS")) : kDefaultKills;

  Launch launch{CRASH_WRITER, dir.path().string(), "1", false};
  const bool same_pid = namespaces_available(launch);
  std::printf("%d kills; writers %s\n", kills,
              same_pid ? "each process 1 in a namespace of their own" : "with ordinary process numbers");

  std::mt19937 random(20261212);
  unsigned long long settings_seen = 0;
  unsigned long long cache_seen = 0;
  std::size_t most_left = 0;
  for (int k = 0; k < kills; ++k) {
    launch.first = std::to_string(std::max(settings_seen, cache_seen) + 1);
    const pid_t pid = start_writer(launch, same_pid);
    ASSERT_GT(pid, 0);
    // The random point: anywhere from before its first write to a few dozen writes in.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);

    SCOPED_TRACE("kill " + std::to_string(k));
    if (fs::exists(settings_file)) {
      const auto state = crash_state::settings_state(settings::read_at(settings_file));
      ASSERT_TRUE(state) << "settings.json is not one whole state";
      ASSERT_GE(*state, settings_seen);
      settings_seen = *state;
    }
    if (fs::exists(cache_file)) {
      const auto stored = cache::Stored::parse(support::read_file(cache_file));
      ASSERT_TRUE(stored) << "list-cache.json is not one whole record";
      EXPECT_EQ(stored->token_tag, crash_state::kTag);
      const auto state = crash_state::cache_state(stored->entry);
      ASSERT_TRUE(state) << "list-cache.json holds a torn entry";
      ASSERT_GE(*state, cache_seen);
      cache_seen = *state;
    }
    most_left = std::max(most_left, temporary_files(dir.path()).size());
  }
  std::printf("last states: settings %llu, cache %llu; up to %zu temporary files left between kills\n", settings_seen,
              cache_seen, most_left);
  EXPECT_GT(settings_seen, 0u) << "no kill came after a whole write";

  // Another writer, with the same process number as the killed ones where namespaces allow,
  // before any clean-up: its writes must not trip over what they left.
  launch.first = std::to_string(settings_seen + 1000);
  launch.once = true;
  const pid_t pid = start_writer(launch, same_pid);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the next write failed";
  EXPECT_EQ(crash_state::settings_state(settings::read_at(settings_file)), settings_seen + 1000);

  // What start-up does: afterwards no temporary file, and with it no copy of the token, is left.
  settings::remove_temporaries_at(settings_file);
  cache::clear_temporary(cache_file);
  EXPECT_TRUE(temporary_files(dir.path()).empty());
  ASSERT_TRUE(settings::set_at(settings_file, "uiTheme", "dark"));
  EXPECT_EQ(settings::read_at(settings_file).at("uiTheme"), "dark");
}
