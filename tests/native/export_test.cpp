// Text export and safe file names: the name rule by table, and `save_text_file` through a
// scripted file dialog.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "export.hpp"
#include "router.hpp"
#include "shell/command.hpp"
#include "support/routed.hpp"
#include "support/scratch.hpp"
#include "support/scripted_dialog.hpp"
#include "tarn_platform/file_dialog.hpp"

namespace {

namespace fs = std::filesystem;
namespace rt = shell::rt;
using nlohmann::json;

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(SuggestedFileName, Table) {
  const std::string a99 = std::string(99, 'a');
  struct Case {
    std::string proposed, expected;
  };
  const std::vector<Case> cases = {
      // the last path part
      {"report.csv", "report.csv"},
      {"C:\\Users\\me\\list.csv", "list.csv"},
      {"/tmp/list.csv", "list.csv"},
      {"../../notes.txt", "notes.txt"},
      {"a/b\\c", "c"},
      {"exports/", "corvane-file"},
      {"exports\\", "corvane-file"},
      // dropped characters, wherever they stand
      {"<a>b:c\"d|e?f*g", "abcdefg"},
      {"a\tb\nc\x7F"
       "d\xC2\x85"
       "e\x01"
       "f",
       "abcdef"},
      {"r\xC3\xA9sum\xC3\xA9 \xE2\x80\x94 \xE5\xA0\xB1\xE5\x91\x8A.csv",
       "r\xC3\xA9sum\xC3\xA9 \xE2\x80\x94 \xE5\xA0\xB1\xE5\x91\x8A.csv"},
      {"two\xC2\xA0words", "two\xC2\xA0words"},
      {"\xC2\xA0name\xC2\xA0", "name"},
      {"\xE2\x80\x83 spaced \xE3\x80\x80", "spaced"},
      {"a:/b", "b"},  // the separator counts before anything is dropped
      // trimming: white space, dots, white space, once each
      {".profile", "profile"},
      {"notes...", "notes"},
      {" . report . ", "report"},
      {". .report", ".report"},
      {"report. ", "report"},
      {"\t.report", "report"},  // TAB goes with the control characters first
      {"<.>report", "report"},
      // nothing left
      {"", "corvane-file"},
      {"...", "corvane-file"},
      {"   ", "corvane-file"},
      {"<>:\"|?*", "corvane-file"},
      // the trimming runs once, but never leaves a name that means a folder
      {". . .", "corvane-file"},
      {". .. .", "corvane-file"},
      {" . .. . ", "corvane-file"},
      {". ... .", "..."},
      // the cut comes last and counts characters
      {std::string(150, 'x'), std::string(100, 'x')},
      {"   " + std::string(100, 'y') + "z", std::string(100, 'y')},
      {repeat("\x01", 10) + std::string(101, 'q'), std::string(100, 'q')},
      {a99 + "\xC3\xA9"
             "bc",
       a99 + "\xC3\xA9"},
      {a99 + "\xF0\x9F\x98\x80"
             "bc",
       a99 + "\xF0\x9F\x98\x80"},
      {repeat("\xF0\x9F\x98\x80", 120), repeat("\xF0\x9F\x98\x80", 100)},
      {a99 + " b", a99 + " "},
      {a99 + ".txt", a99 + "."},
  };
  for (const auto& c : cases) EXPECT_EQ(corvane::suggested_file_name(c.proposed), c.expected) << c.proposed;
}

using support::failure;
using support::json_path;
using support::names_in;
using support::text_of;

class SaveTextFile : public ::testing::Test {
 protected:
  std::expected<std::string, std::string> save(std::string name, std::string contents) {
    return rt::spawn(corvane::save_text_file(app, std::move(name), std::move(contents))).join();
  }

  support::TempDir home;
  support::ScopedEnv home_env{"HOME", home.path().string()};
  support::ScopedEnv config_env{"XDG_CONFIG_HOME", (home / ".config").string()};
  support::ScriptedDialogs app;
};

TEST_F(SaveTextFile, WritesWhereTheUserChoseAndTheNextDialogStartsThere) {
  fs::create_directory(home / "out");
  const mode_t old_mask = ::umask(027);
  app.answer(home / "out/picked.csv");
  const auto saved = save("C:\\exports\\Q3: list?.csv", "a,b\nc\xC3\xA9,d\n");
  ::umask(old_mask);

  EXPECT_EQ(text_of(saved), json_path(home / "out/picked.csv"));
  EXPECT_EQ(support::read_file(home / "out/picked.csv"), "a,b\nc\xC3\xA9,d\n");
  EXPECT_EQ(fs::status(home / "out/picked.csv").permissions(), fs::perms(0640)) << "the process's umask decides";
  EXPECT_EQ(names_in(home / "out"), std::vector<std::string>{"picked.csv"});

  app.cancel();
  EXPECT_EQ(text_of(save("second", "")), "null");
  const auto shown = app.shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].kind, shell::FileDialogKind::Save);
  EXPECT_EQ(shown[0].file_name, "Q3 list.csv");
  EXPECT_EQ(shown[0].directory, home.path());
  EXPECT_EQ(shown[0].title, std::nullopt);
  ASSERT_EQ(shown[0].filters.size(), 2u);
  EXPECT_EQ(shown[0].filters[0].name, "CSV");
  EXPECT_EQ(shown[0].filters[0].extensions, std::vector<std::string>{"csv"});
  EXPECT_EQ(shown[0].filters[1].name, "All files");
  EXPECT_EQ(shown[0].filters[1].extensions, std::vector<std::string>{"*"});
  EXPECT_EQ(shown[1].directory, home / "out");
  EXPECT_EQ(shown[1].file_name, "second");
}

TEST_F(SaveTextFile, CancelWritesNothingAndKeepsTheRememberedFolder) {
  tarn_platform::file_dialog::remember_folder_of(home / "kept/x.csv");
  fs::create_directory(home / "kept");
  app.cancel();
  app.cancel();
  EXPECT_EQ(text_of(save("list.csv", "text")), "null");
  EXPECT_EQ(text_of(save("list.csv", "text")), "null");
  EXPECT_EQ(app.shown()[1].directory, home / "kept");
  EXPECT_EQ(names_in(home / "kept"), std::vector<std::string>{});
}

TEST_F(SaveTextFile, ThirtyTwoMebibytesAreSavedAndOneByteMoreOpensNoDialog) {
  const std::string limit(32 * 1024 * 1024, 'x');
  app.answer(home / "big.txt");
  EXPECT_EQ(text_of(save("big.txt", limit)), json_path(home / "big.txt"));
  EXPECT_EQ(fs::file_size(home / "big.txt"), limit.size());

  EXPECT_EQ(text_of(save("bigger.txt", limit + "y")), failure("that is too much text to save as one file"));
  EXPECT_EQ(app.shown().size(), 1u);
  EXPECT_FALSE(fs::exists(home / "bigger.txt"));
}

TEST_F(SaveTextFile, AnswersThatCannotBeWrittenFailWithTheirReason) {
  support::write_file(home / "plain-file", "x");
  struct Case {
    std::optional<shell::FilePath> answer;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {shell::FilePath::uri("sftp://host/share/list.csv"),
       failure("the chosen location is not a file on this computer: sftp://host/share/list.csv")},
      {shell::FilePath::local(home / "missing/list.csv"),
       failure("could not write " + (home / "missing/list.csv").string() + ": No such file or directory")},
      {shell::FilePath::local(home / "plain-file/list.csv"),
       failure("could not write " + (home / "plain-file/list.csv").string() + ": Not a directory")},
      {shell::FilePath::local(home.path()), failure("could not write " + home.path().string() + ": Is a directory")},
      {shell::FilePath::local("/dev/null"), failure("could not write /dev/null: not a regular file")},
  };
  for (const auto& c : cases) {
    app.answer(c.answer);
    EXPECT_EQ(text_of(save("list.csv", "text")), c.expected);
  }
  EXPECT_EQ(names_in(home.path()), std::vector<std::string>{"plain-file"});
  EXPECT_EQ(support::read_file(home / "plain-file"), "x");
}

TEST_F(SaveTextFile, PathThatIsNotUtf8IsWrittenAndReportedWithReplacementCharacters) {
  const fs::path target = home / "caf\xE9.csv";
  app.answer(target);
  EXPECT_EQ(text_of(save("list.csv", "1")), json_path(home / "caf\xEF\xBF\xBD.csv"));
  EXPECT_EQ(support::read_file(target), "1");
}

TEST_F(SaveTextFile, ReplacingAFileKeepsItsPermissionsAndFollowsALink) {
  support::write_file(home / "old.csv", "old");
  fs::permissions(home / "old.csv", fs::perms(0604));
  fs::create_directory(home / "real");
  support::write_file(home / "real/target.csv", "old target");
  fs::create_symlink(home / "real/target.csv", home / "link.csv");

  // Only a privileged process can hand a file to another account, so only it can keep the owner.
  const bool privileged = ::geteuid() == 0;
  if (privileged) {
    ASSERT_EQ(::chown((home / "old.csv").c_str(), 65534, 65534), 0);
  }

  app.answer(home / "old.csv");
  EXPECT_EQ(text_of(save("x", "new")), json_path(home / "old.csv"));
  EXPECT_EQ(support::read_file(home / "old.csv"), "new");
  EXPECT_EQ(fs::status(home / "old.csv").permissions(), fs::perms(0604));
  struct stat owner {};
  ASSERT_EQ(::stat((home / "old.csv").c_str(), &owner), 0);
  if (privileged) {
    EXPECT_EQ(std::pair(owner.st_uid, owner.st_gid), std::pair(65534u, 65534u));
  }

  app.answer(home / "link.csv");
  EXPECT_EQ(text_of(save("x", "through the link")), json_path(home / "link.csv"));
  EXPECT_TRUE(fs::is_symlink(home / "link.csv"));
  EXPECT_EQ(support::read_file(home / "real/target.csv"), "through the link");
  EXPECT_EQ(names_in(home / "real"), std::vector<std::string>{"target.csv"});
}

// A save that fails halfway must leave the file it was replacing whole. The process's file-size
// limit stops the write the way a full disk would, for any user.
TEST_F(SaveTextFile, WriteFailingHalfwayLeavesTheOldFileWhole) {
  const std::string old_text = "the list the user had before\n";
  support::write_file(home / "list.csv", old_text);

  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  struct rlimit small = saved;
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

  app.answer(home / "list.csv");
  const auto result = save("list.csv", std::string(1024 * 1024, 'n'));

  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_EQ(text_of(result), failure("could not write " + (home / "list.csv").string() + ": File too large"));
  EXPECT_TRUE(support::read_file(home / "list.csv") == old_text) << "the old file changed";
  EXPECT_EQ(names_in(home.path()), std::vector<std::string>{"list.csv"}) << "no part file left behind";
}

// A small tmpfs at `folder`, mounted in a mount namespace of a child process, which keeps it
// until it is dropped. An ordinary user may mount one in a user namespace of its own, root
// anywhere; this process, whose threads could not join such a namespace, reaches the folder
// through the child's view of the file system.
class SmallFolder {
 public:
  explicit SmallFolder(const fs::path& folder) {
    int report[2];
    if (::pipe(report) != 0 || ::pipe(hold_) != 0) throw std::runtime_error("pipe");
    const std::string uid_map = "0 " + std::to_string(::geteuid()) + " 1";
    const std::string gid_map = "0 " + std::to_string(::getegid()) + " 1";
    child_ = ::fork();
    if (child_ == 0) {
      ::close(report[0]);
      ::close(hold_[1]);
      const Outcome outcome = mount_small(folder, uid_map, gid_map);
      if (::write(report[1], &outcome, sizeof outcome) != sizeof outcome) ::_exit(1);
      ::close(report[1]);
      // Kept until the test closes its end, or ends.
      char ignored;
      while (::read(hold_[0], &ignored, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(hold_[0]);
    if (::read(report[0], &outcome_, sizeof outcome_) != sizeof outcome_) outcome_ = {false, ECHILD};
    ::close(report[0]);
    view_ = fs::path("/proc") / std::to_string(child_) / "root" / folder.relative_path();
  }
  ~SmallFolder() {
    ::close(hold_[1]);
    ::waitpid(child_, nullptr, 0);
  }
  SmallFolder(const SmallFolder&) = delete;
  SmallFolder& operator=(const SmallFolder&) = delete;

  // 0 when mounted, else the error number of the step that failed.
  int error() const { return outcome_.error; }
  // Whether the child had a namespace of its own to mount in (and so could have mounted).
  bool had_namespace() const { return outcome_.had_namespace; }
  // The mounted folder as this process reaches it.
  const fs::path& path() const { return view_; }

 private:
  static bool write_text(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
  }

  struct Outcome {
    bool had_namespace;
    int error;
  };

  // In the child: a user namespace where the system allows one, root's own mount namespace
  // where it does not.
  static Outcome mount_small(const fs::path& folder, const std::string& uid_map, const std::string& gid_map) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) {
      if (!write_text("/proc/self/setgroups", "deny") || !write_text("/proc/self/uid_map", uid_map) ||
          !write_text("/proc/self/gid_map", gid_map)) {
        return {true, errno};
      }
    } else if (::unshare(CLONE_NEWNS) != 0) {
      return {false, errno};
    }
    // Nothing mounted here may reach the namespace the suite runs in.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return {true, errno};
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) return {true, errno};
    return {true, 0};
  }

  int hold_[2] = {-1, -1};
  pid_t child_ = -1;
  Outcome outcome_{false, 0};
  fs::path view_;
};

// The same with a folder that really fills up: a small tmpfs.
TEST_F(SaveTextFile, FolderThatFillsUpLeavesTheOldFileWhole) {
  fs::create_directory(home / "small");
  const SmallFolder small(home / "small");
  if (small.error() != 0) {
    const std::string why = std::string("no tmpfs could be mounted: ") + std::strerror(small.error());
    // Root can always mount one, and so can anyone in a namespace of their own; only an
    // ordinary user on a system that refuses user namespaces cannot.
    ASSERT_FALSE(::geteuid() == 0 || small.had_namespace()) << why;
    GTEST_SKIP() << why;
  }
  const fs::path folder = small.path();
  const std::string old_text(16 * 1024, 'o');
  support::write_file(folder / "list.csv", old_text);
  ASSERT_EQ(support::read_file(folder / "list.csv"), old_text);
  ASSERT_FALSE(fs::exists(home / "small/list.csv")) << "the file went to the ordinary folder, not the tmpfs";

  app.answer(folder / "list.csv");
  EXPECT_EQ(text_of(save("list.csv", std::string(60 * 1024, 'n'))),
            failure("could not write " + (folder / "list.csv").string() + ": No space left on device"));
  EXPECT_TRUE(support::read_file(folder / "list.csv") == old_text) << "the old file changed";
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"list.csv"});
}

TEST_F(SaveTextFile, JobThatEndsAbnormallyFailsTheCommandWithTheRuntimeText) {
  app.answer(home / "never.csv", [] { throw std::runtime_error("the dialog went away"); });
  EXPECT_EQ(text_of(save("x", "y")), failure("the dialog went away"));
  EXPECT_FALSE(fs::exists(home / "never.csv"));
}

using support::Answer;
using support::route;

TEST_F(SaveTextFile, RouterReadsTheNameThenTheContents) {
  app.answer(home / "routed.csv");
  const Answer saved = route(app, "save_text_file", {{"suggestedName", "routed.csv"}, {"contents", "x,y"}});
  EXPECT_TRUE(saved.ok);
  EXPECT_EQ(saved.text, json_path(home / "routed.csv"));
  EXPECT_EQ(support::read_file(home / "routed.csv"), "x,y");

  const Answer both_missing = route(app, "save_text_file", json::object());
  EXPECT_FALSE(both_missing.ok);
  EXPECT_TRUE(both_missing.text.starts_with("invalid args `suggestedName` for command `save_text_file`"))
      << both_missing.text;
  const Answer number = route(app, "save_text_file", {{"suggestedName", "a"}, {"contents", 5}});
  EXPECT_TRUE(number.text.starts_with("invalid args `contents` for command `save_text_file`")) << number.text;
  EXPECT_EQ(app.shown().size(), 1u);
}

}  // namespace
