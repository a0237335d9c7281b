// Saving over a file the user chose, as an ordinary user: the folder, the owner, the links and
// the permissions of what is there decide between replacing the file and writing it in place,
// and the result must be what a plain write would give. Root may give files away and write
// anything, which hides every one of these cases, so the cases run in a child process that has
// given up root for an ordinary account (or, in a suite run by an ordinary user, as that user).
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "files.hpp"
#include "support/routed.hpp"
#include "support/scratch.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Accounts that need no entry in the password file: the user who saves, someone else, the
// group they share and a group the user is not in.
constexpr uid_t kUser = 4711;
constexpr uid_t kOther = 4712;
constexpr gid_t kUserGroup = 4711;
constexpr gid_t kOtherGroup = 4712;
constexpr gid_t kShared = 4713;

const std::string kOld = "the file as it was\n";
const std::string kNew = "the saved text\n";

// Who owns a file: the user (in the user's group or in one the user is not in) or someone else
// (in a group of theirs or in one the user shares).
enum class Owner { user, user_in_others_group, others, others_in_shared_group };

// Makes the files of a case. With root the files go to the accounts above; otherwise
// everything belongs to the user running the suite.
struct Arranger {
  bool as_root;

  std::pair<uid_t, gid_t> ids(Owner owner) const {
    switch (owner) {
      case Owner::user:
        return {kUser, kUserGroup};
      case Owner::user_in_others_group:
        return {kUser, kOtherGroup};
      case Owner::others:
        return {kOther, kOtherGroup};
      case Owner::others_in_shared_group:
        return {kOther, kShared};
    }
    return {};
  }
  void own(const fs::path& path, Owner owner) const {
    const auto [uid, gid] = ids(owner);
    if (as_root && ::lchown(path.c_str(), uid, gid) != 0) throw std::runtime_error("lchown " + path.string());
  }
  void folder(const fs::path& path, unsigned mode) const {
    fs::create_directory(path);
    own(path, Owner::user);
    fs::permissions(path, fs::perms(mode));
  }
  void file(const fs::path& path, unsigned mode, Owner owner = Owner::user) const {
    support::write_file(path, kOld);
    own(path, owner);
    fs::permissions(path, fs::perms(mode));
  }
};

// Whether a case can be arranged by anyone, needs root (another account's files), or saves with
// a size limit that runs out halfway.
enum class Kind { any, needs_root, size_limited };

struct Case {
  std::string what;
  std::string save;                // path saved to, in the case's folder
  std::string outcome;             // "saved" or the failure text
  std::string look;                // the file whose content, owner and mode are checked
  std::string text;                // its content afterwards
  unsigned mode;                   // its permission bits afterwards
  Owner owner;                     // its owner and group afterwards
  std::vector<std::string> names;  // the case's folder afterwards: no hidden file left
  Kind kind;
  std::function<void(const fs::path& dir, const Arranger&)> arrange;  // in the case's folder, made already
};

std::vector<Case> cases() {
  using Names = std::vector<std::string>;
  const Names one = {"list.csv"};
  return {
      {"a writable file in a folder the user cannot write to", "list.csv", "saved", "list.csv", kNew, 0644, Owner::user,
       one, Kind::any,
       [](const fs::path& dir, const Arranger& a) {
         a.file(dir / "list.csv", 0644);
         fs::permissions(dir, fs::perms(0555));  // not even by its owner
       }},
      {"someone else's 0666 file in a shared folder with the sticky bit", "list.csv", "saved", "list.csv", kNew, 0666,
       Owner::others, one, Kind::needs_root,
       [](const fs::path& dir, const Arranger& a) {
         a.file(dir / "list.csv", 0666, Owner::others);
         a.own(dir, Owner::others);
         fs::permissions(dir, fs::perms(01777));
       }},
      {"a group-shared file owned by someone else", "list.csv", "saved", "list.csv", kNew, 0664,
       Owner::others_in_shared_group, one, Kind::needs_root,
       [](const fs::path& dir, const Arranger& a) { a.file(dir / "list.csv", 0664, Owner::others_in_shared_group); }},
      {"the user's file in a group the user is not in", "list.csv", "saved", "list.csv", kNew, 0640,
       Owner::user_in_others_group, one, Kind::needs_root,
       [](const fs::path& dir, const Arranger& a) { a.file(dir / "list.csv", 0640, Owner::user_in_others_group); }},
      {"a file with a second link", "list.csv", "saved", "copy.csv", kNew, 0644, Owner::user,
       Names{"copy.csv", "list.csv"}, Kind::any,
       [](const fs::path& dir, const Arranger& a) {
         a.file(dir / "list.csv", 0644);
         fs::create_hard_link(dir / "list.csv", dir / "copy.csv");
       }},
      {"a link to a file not made yet", "link.csv", "saved", "real/list.csv", kNew, 0644, Owner::user,
       Names{"link.csv", "real"}, Kind::any,
       [](const fs::path& dir, const Arranger& a) {
         a.folder(dir / "real", 0755);
         fs::create_symlink("real/list.csv", dir / "link.csv");
         a.own(dir / "link.csv", Owner::user);
       }},
      {"a read-only file", "list.csv", "Permission denied", "list.csv", kOld, 0444, Owner::user, one, Kind::any,
       [](const fs::path& dir, const Arranger& a) { a.file(dir / "list.csv", 0444); }},
      {"the user's own file", "list.csv", "saved", "list.csv", kNew, 0640, Owner::user, one, Kind::any,
       [](const fs::path& dir, const Arranger& a) { a.file(dir / "list.csv", 0640); }},
      {"the user's own file, the disk filling halfway", "list.csv", "File too large", "list.csv", kOld, 0640,
       Owner::user, one, Kind::size_limited,
       [](const fs::path& dir, const Arranger& a) { a.file(dir / "list.csv", 0640); }},
  };
}

std::string octal(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode);
  return text;
}

// What the user finds after saving, in the shape the test compares.
json observe(const fs::path& dir, const Case& c) {
  struct rlimit saved {};
  if (c.kind == Kind::size_limited) {
    ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit small = saved;
    small.rlim_cur = 4;
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  const auto saved_file = corvane::files::replace(dir / c.save, kNew);
  if (c.kind == Kind::size_limited) ::setrlimit(RLIMIT_FSIZE, &saved);

  json seen;
  seen["outcome"] = saved_file ? "saved" : saved_file.error();
  seen["text"] = support::read_file(dir / c.look);
  struct stat info {};
  if (::lstat((dir / c.look).c_str(), &info) == 0) {
    seen["mode"] = octal(info.st_mode & 07777);
    seen["owner"] = {info.st_uid, info.st_gid};
  }
  seen["names"] = support::names_in(dir);
  if (c.save == "list.csv" && c.look != c.save) seen["also"] = support::read_file(dir / c.save);
  if (c.save == "link.csv") seen["still a link"] = fs::is_symlink(dir / c.save);
  return seen;
}

json expected(const Case& c, const Arranger& a) {
  json seen;
  seen["outcome"] = c.outcome;
  seen["text"] = c.text;
  seen["mode"] = octal(c.mode);
  const auto [uid, gid] = a.ids(c.owner);
  seen["owner"] = a.as_root ? json{uid, gid} : json{::geteuid(), ::getegid()};
  seen["names"] = c.names;
  if (c.save == "list.csv" && c.look != c.save) seen["also"] = c.text;
  if (c.save == "link.csv") seen["still a link"] = true;
  return seen;
}

// Runs every case that can be arranged in a child process as an ordinary user and returns
// what that child saw, one entry per case (null for a case left out).
json run_as_ordinary_user(const fs::path& root, bool as_root) {
  int report[2];
  if (::pipe(report) != 0) throw std::runtime_error("pipe");
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    ::umask(022);  // the mode a file made through a link gets
    json seen = json::array();
    const gid_t groups[] = {kShared};
    if (as_root && (::setgroups(1, groups) != 0 || ::setgid(kUserGroup) != 0 || ::setuid(kUser) != 0)) {
      seen = std::string("could not become an ordinary user: ") + std::strerror(errno);
    } else {
      const auto all = cases();
      for (std::size_t i = 0; i < all.size(); ++i) {
        seen.push_back(all[i].kind == Kind::needs_root && !as_root ? json(nullptr)
                                                                   : observe(root / std::to_string(i), all[i]));
      }
    }
    const std::string text = seen.dump();
    for (std::size_t at = 0; at < text.size();) {
      const ssize_t wrote = ::write(report[1], text.data() + at, text.size() - at);
      if (wrote <= 0) ::_exit(1);
      at += static_cast<std::size_t>(wrote);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  std::string text;
  char chunk[4096];
  for (ssize_t got; (got = ::read(report[0], chunk, sizeof chunk)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child ended abnormally";
  return json::parse(text, nullptr, false);
}

TEST(SavingOverAFile, AsAnOrdinaryUserGivesWhatAPlainWriteGives) {
  const Arranger arranger{::geteuid() == 0};
  support::TempDir root;
  fs::permissions(root.path(), fs::perms(0755));
  const auto all = cases();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].kind == Kind::needs_root && !arranger.as_root) continue;
    const fs::path dir = root / std::to_string(i);
    arranger.folder(dir, 0755);
    all[i].arrange(dir, arranger);
  }
  if (!arranger.as_root) std::printf("run by an ordinary user: the cases with another account's files are left out\n");

  const json seen = run_as_ordinary_user(root.path(), arranger.as_root);
  ASSERT_TRUE(seen.is_array()) << seen.dump();
  ASSERT_EQ(seen.size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (seen[i].is_null()) continue;
    EXPECT_EQ(seen[i], expected(all[i], arranger)) << all[i].what;
    // So that an ordinary user can remove the folder that was not writable.
    fs::permissions(root / std::to_string(i), fs::perms(0755));
  }
}

}  // namespace
