// Kills a process that writes the settings file and the offline cache at random points, many
// times over, and checks after every kill that each file holds one whole state, never older
// than the one before; then that a start-up leaves no temporary file behind and that the next
// write succeeds, also for a writer with the very same process number. The temporary files
// left by the kills hold the token and must never be open to others. Then two instances that
// write at once while a third starts up and sweeps temporary files.
//
// Where the machine allows it, each writer runs in a process namespace of its own, so every one
// of them is process 1, as in a sandbox; elsewhere they get ordinary numbers (the test says so).
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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
  int written_left = 0;
  // A mask that lets group and others read what is created: only the writers' own mode change
  // keeps their files private.
  const mode_t old_mask = ::umask(022);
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
    const auto left = temporary_files(dir.path());
    most_left = std::max(most_left, left.size());
    // They hold the token: private before the first byte is written. A kill between the
    // creation and the mode change may leave an empty one with the creation mode.
    for (const auto& name : left) {
      struct stat info {};
      if (::stat((dir / name).c_str(), &info) != 0 || info.st_size == 0) continue;
      ++written_left;
      ASSERT_EQ(info.st_mode & 077, 0u) << name << " is open to others";
    }
  }
  ::umask(old_mask);
  std::printf("last states: settings %llu, cache %llu; up to %zu temporary files left between kills, %d with content\n",
              settings_seen, cache_seen, most_left, written_left);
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

namespace {

// Starts `argv` in a child process; its standard output goes to `out` and its standard error to
// `err` when given.
pid_t spawn(std::vector<std::string> argv, int out = -1, int err = -1) {
  std::vector<char*> pointers;
  for (auto& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (out >= 0) ::dup2(out, STDOUT_FILENO);
    if (err >= 0) ::dup2(err, STDERR_FILENO);
    ::execv(pointers[0], pointers.data());
    ::_exit(127);
  }
  return pid;
}

// Kills the child when dropped, so that no test that fails early leaves one running (or stopped).
struct Ended {
  pid_t pid;
  ~Ended() {
    if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
  }
};

int exit_status(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

// Two running instances write the same settings file and the same offline cache, while a third
// starts up and sweeps left-over temporary files without pause. The last rename wins; no write
// may fail, and neither file may be torn.
TEST(TwoInstances, WritersLoseNoWriteWhileAnotherInstanceSweeps) {
  support::TempDir dir;
  constexpr unsigned long long kWrites = 100;
  constexpr unsigned long long kSecondFirst = 1'000'001;

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t sweeper = spawn({CRASH_WRITER, dir.path().string(), "sweep"}, ready[1]);
  ::close(ready[1]);
  ASSERT_GT(sweeper, 0);
  const Ended stop{sweeper};
  // The writers start only once the sweeper is at work.
  pollfd first_sweep{ready[0], POLLIN, 0};
  ASSERT_EQ(::poll(&first_sweep, 1, 30'000), 1) << "the sweeper never swept";
  ::close(ready[0]);

  const pid_t one = spawn({CRASH_WRITER, dir.path().string(), "1", "writes", std::to_string(kWrites)});
  const pid_t two =
      spawn({CRASH_WRITER, dir.path().string(), std::to_string(kSecondFirst), "writes", std::to_string(kWrites)});
  ASSERT_GT(one, 0);
  ASSERT_GT(two, 0);
  EXPECT_EQ(exit_status(one), 0) << "a write of the first instance failed (its message is above)";
  EXPECT_EQ(exit_status(two), 0) << "a write of the second instance failed (its message is above)";

  // The last write of one of them is what is kept.
  const std::set<unsigned long long> last = {kWrites, kSecondFirst + kWrites - 1};
  const auto settings_state = crash_state::settings_state(settings::read_at(dir / "settings.json"));
  ASSERT_TRUE(settings_state) << "settings.json is not one whole state";
  EXPECT_TRUE(last.contains(*settings_state)) << *settings_state;
  const auto stored = cache::Stored::parse(support::read_file(dir / "list-cache.json"));
  ASSERT_TRUE(stored) << "list-cache.json is not one whole record";
  const auto cache_state = crash_state::cache_state(stored->entry);
  ASSERT_TRUE(cache_state) << "list-cache.json holds a torn entry";
  EXPECT_TRUE(last.contains(*cache_state)) << *cache_state;
  EXPECT_TRUE(temporary_files(dir.path()).empty());
}

// A running writer holds its temporary file; the sweep of a starting instance (or a sign-out)
// takes only the files nobody holds, which are what ended processes left.
TEST(TwoInstances, TheSweepTakesOnlyTemporaryFilesNoWriterHolds) {
  support::TempDir dir;
  const fs::path settings_file = dir / "settings.json";
  const fs::path cache_file = dir / "list-cache.json";
  const fs::path held_settings = settings::temporary_path(settings_file, 7);
  const fs::path left_settings = dir / "settings.json.4321-0123456789abcdef-0.part";
  for (const auto& path : {held_settings, left_settings, cache::temporary_path(cache_file)}) {
    support::write_file(path, "{\"accountToken\": \"t\"}");
  }
  std::vector<int> holds;
  for (const auto& path : {held_settings, cache::temporary_path(cache_file)}) {
    holds.push_back(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(holds.back(), LOCK_EX), 0);
  }

  settings::remove_temporaries_at(settings_file);
  cache::clear_temporary(cache_file);
  const auto left = temporary_files(dir.path());
  EXPECT_EQ(std::set<std::string>(left.begin(), left.end()),
            (std::set<std::string>{held_settings.filename().string(), "list-cache.json.part"}));
  ASSERT_TRUE(cache::clear_at(cache_file));
  EXPECT_FALSE(cache::read_at(cache_file, std::nullopt));
  EXPECT_TRUE(fs::exists(cache::temporary_path(cache_file))) << "a clear or a read took a held file";

  for (const int fd : holds) ::close(fd);
  settings::remove_temporaries_at(settings_file);
  cache::clear_temporary(cache_file);
  EXPECT_TRUE(temporary_files(dir.path()).empty());
}

namespace {

// What a finished child wrote to `file`.
std::string text_of(const fs::path& file) { return fs::exists(file) ? support::read_file(file) : std::string(); }

// A writer that stops itself in the middle of a write, holding the settings; gives its process
// once it is stopped there.
pid_t stopped_holder(const fs::path& folder) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = spawn({CRASH_WRITER, folder.string(), "hold"}, ready[1]);
  ::close(ready[1]);
  char byte = 0;
  pollfd inside{ready[0], POLLIN, 0};
  const bool held = ::poll(&inside, 1, 30'000) == 1 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  int status = 0;
  if (!held || ::waitpid(pid, &status, WUNTRACED) != pid || !WIFSTOPPED(status)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

}  // namespace

// Three instances change the settings at once, each its own key and a shared count, every change
// made to the file as the last write left it. Every write that was acknowledged is in the file.
TEST(TwoInstances, EveryAcknowledgedWriteOfSeveralInstancesIsKept) {
  support::TempDir dir;
  constexpr unsigned long long kWrites = 300;
  const std::vector<std::string> keys = {"ui.one", "ui.two", "ui.three"};
  std::vector<pid_t> writers;
  for (const auto& key : keys) {
    const fs::path log = dir / (key + ".log");
    const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    writers.push_back(spawn({CRASH_WRITER, dir.path().string(), "count", key, std::to_string(kWrites)}, -1, err));
    ::close(err);
    ASSERT_GT(writers.back(), 0);
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(exit_status(writers[i]), 0) << text_of(dir / (keys[i] + ".log"));
    std::printf("%s", text_of(dir / (keys[i] + ".log")).c_str());
  }
  const settings::Map map = settings::read_at(dir / "settings.json");
  for (const auto& key : keys) {
    EXPECT_EQ(map.contains(key) ? map.at(key) : nlohmann::json(), kWrites) << key;
  }
  EXPECT_EQ(map.contains("ui.total") ? map.at("ui.total") : nlohmann::json(), kWrites * keys.size());
  EXPECT_TRUE(temporary_files(dir.path()).empty());
  EXPECT_FALSE(fs::exists(settings::lock_path(dir / "settings.json"))) << "the lock file was left behind";
}

// An instance stopped in the middle of a write: another's write waits for it about a second, then
// fails with a text that says why, and changes nothing. Continued, the stopped one finishes its
// write. One killed in the middle of a write lets go as it ends: the next write goes through.
TEST(TwoInstances, AStoppedHolderMakesOthersFailClearlyAndAKilledOneLetsGo) {
  support::TempDir dir;
  const fs::path file = dir / "settings.json";
  ASSERT_TRUE(settings::set_at(file, "uiTheme", "dark"));
  const std::string before = support::read_file(file);

  const pid_t stopped = stopped_holder(dir.path());
  ASSERT_GT(stopped, 0) << "the holder never stopped inside its write";
  Ended end_stopped{stopped};
  const auto started = std::chrono::steady_clock::now();
  const auto refused = settings::set_at(file, "uiTheme", "light");
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::printf("a write beside a stopped holder failed after %lld ms\n", static_cast<long long>(waited.count()));
  ASSERT_FALSE(refused) << "a write went through while another instance held the file";
  EXPECT_EQ(refused.error(), "The settings are in use in another window, so this change was not saved.");
  // The write waits out its own bound, and no longer: a wait for the lock that is not given the
  // write's deadline takes the 10 s of a held file's own wait. (Upper bound far above a second,
  // for a busy machine.)
  EXPECT_GE(waited, settings::kLockWait);
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_EQ(support::read_file(file), before);

  ASSERT_EQ(::kill(stopped, SIGCONT), 0);
  EXPECT_EQ(exit_status(std::exchange(end_stopped.pid, -1)), 0) << "the continued holder did not finish its write";
  EXPECT_EQ(settings::read_at(file).at("ui.held"), true);
  EXPECT_EQ(settings::read_at(file).at("uiTheme"), "dark");

  const pid_t killed = stopped_holder(dir.path());
  ASSERT_GT(killed, 0) << "the holder never stopped inside its write";
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  EXPECT_EQ(exit_status(killed), 128 + SIGKILL);
  const auto written = settings::set_at(file, "uiTheme", "light");
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(settings::read_at(file).at("uiTheme"), "light");
  // The killed holder could not remove its lock file; the next write, done with it, did.
  settings::remove_temporaries_at(file);
  EXPECT_TRUE(temporary_files(dir.path()).empty());
  EXPECT_FALSE(fs::exists(settings::lock_path(file)));
}
