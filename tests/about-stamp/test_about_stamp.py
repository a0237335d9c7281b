"""The About facts are stamped by the build, from the source tree as it is when the build runs.

Each test builds the About library alone with a reader (tests/about-stamp), pointed at a scratch tree
that it makes itself, so that nothing depends on the history of the checkout: a small repository that
gets a commit and edits between incremental builds, an exported tree without .git, and trees whose git
fails with a message no C++ literal could hold as it is, with a message of megabytes, or never ends. The
build clock is set through SOURCE_DATE_EPOCH, differently at configure time and at every build, so the
build time is checked exactly without reading the wall clock.
"""

import datetime
import io
import json
import os
import platform
import random
import re
import shutil
import subprocess
import tarfile
import tempfile
import unittest
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
CMAKE = os.environ.get("CMAKE_COMMAND") or "cmake"
GENERATOR = os.environ.get("CMAKE_GENERATOR")
CXX = os.environ.get("CXX_COMPILER")

CONFIGURED_AT = 1_000_000_000  # 2001: never the answer for a build
# Committer dates of the scratch commits (with an offset, to see it turned into UTC).
COMMIT_DATE = "2030-01-02T03:04:05+02:00"
COMMIT_DATE_UTC = "2030-01-02T01:04:05Z"
TARGET = platform.machine() + "-unknown-linux-gnu"


def iso(epoch):
    return datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("GIT_") and k != "SOURCE_DATE_EPOCH"}
    env.update(extra)
    return env


def run(args, **kwargs):
    result = subprocess.run([str(a) for a in args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL, timeout=300, **kwargs)
    if result.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s" % (" ".join(map(str, args)), result.returncode,
                                                      result.stdout.decode("utf-8", "replace")))
    return result.stdout.decode("utf-8", "replace")


def git(tree, *args, **env):
    return run(["git", "-C", tree, "-c", "user.name=Scratch", "-c", "user.email=scratch@example.test", *args],
               env=clean_env(GIT_COMMITTER_DATE=COMMIT_DATE, GIT_AUTHOR_DATE=COMMIT_DATE, **env)).strip()


def scratch_repository(folder, commits=3):
    """A repository of a few commits, each adding a line to README.md."""
    folder.mkdir(parents=True)
    git(folder, "init", "-q")
    for n in range(commits):
        with open(folder / "README.md", "a") as readme:
            readme.write("Line %d.\n" % n)
        git(folder, "add", "README.md")
        git(folder, "commit", "-q", "-m", "Line %d" % n)
    return folder


def fake_git(work, script):
    """A git of the test's own: a shell script run in place of every git call."""
    path = work / "git"
    path.write_text("#!/bin/sh\n" + script)
    path.chmod(0o755)
    return path


def literal_bytes(header, name):
    """The bytes of the C++ string literal `name` in the stamped header."""
    text = header.read_text("ascii")
    found = re.search(r'%s = "((?:[^"\\]|\\.)*)";' % name, text)
    assert found, "no %s in the header" % name
    out = bytearray()
    body = found.group(1)
    i = 0
    while i < len(body):
        if body[i] != "\\":
            out.append(ord(body[i]))
            i += 1
        elif body[i + 1] in "01234567":
            out.append(int(body[i + 1:i + 4], 8))
            i += 4
        else:
            out += {"n": b"\n"}.get(body[i + 1], body[i + 1].encode("ascii"))
            i += 2
    return bytes(out)


class Probe:
    """A configured build of the About library and its reader, describing `tree`."""

    def __init__(self, work, tree, build_type="Release", git_executable=None, git_timeout=None):
        self.folder = work / "probe"
        args = [CMAKE, "-S", SOURCE / "tests" / "about-stamp", "-B", self.folder,
                "-DABOUT_LIBRARY=%s" % (SOURCE / "libs" / "tarn-about"), "-DTARN_ABOUT_TREE=%s" % tree,
                "-DCMAKE_BUILD_TYPE=%s" % build_type]
        if GENERATOR:
            args += ["-G", GENERATOR]
        if CXX:
            args.append("-DCMAKE_CXX_COMPILER=%s" % CXX)
        if git_executable:
            args.append("-DGIT_EXECUTABLE=%s" % git_executable)
        if git_timeout:
            args.append("-DTARN_GIT_TIMEOUT=%d" % git_timeout)
        run(args, env=clean_env(SOURCE_DATE_EPOCH=str(CONFIGURED_AT)))

    @property
    def header(self):
        return self.folder / "tarn-about" / "generated" / "build_facts.hpp"

    @property
    def reader(self):
        return self.folder / "about_reader"

    def reconfigure(self, *definitions):
        run([CMAKE, "-S", SOURCE / "tests" / "about-stamp", "-B", self.folder] + ["-D" + d for d in definitions],
            env=clean_env(SOURCE_DATE_EPOCH=str(CONFIGURED_AT)))

    def build(self, at):
        """Builds incrementally with the clock at `at`; gives the record the reader prints."""
        run([CMAKE, "--build", self.folder, "-j2"], env=clean_env(SOURCE_DATE_EPOCH=str(at)))
        record = json.loads(run([self.reader], env=clean_env()), object_pairs_hook=list)
        return dict(record)

    def stamps(self):
        """Modification times of the header and the program built from it."""
        return (self.header.stat().st_mtime_ns, self.reader.stat().st_mtime_ns)


class StampTest(unittest.TestCase):
    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="about-stamp-"))
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)

    def assertFacts(self, record, **expected):
        self.assertEqual({key: record[key] for key in expected}, expected)

    def test_incremental_builds_follow_commits_and_edits(self):
        clone = scratch_repository(self.work / "clone")
        probe = Probe(self.work, clone)

        first = probe.build(at=1_800_000_000)
        head = git(clone, "rev-parse", "--short=8", "HEAD")
        count = int(git(clone, "rev-list", "--count", "HEAD"))
        committed = iso(int(git(clone, "show", "-s", "--format=%ct", "HEAD")))
        self.assertFacts(first, app="List", version="0.8.1", suiteVersion="0.8.1", release="", build=str(count),
                         commit=head, commitDate=committed, modified=False, gitState="clean",
                         built=iso(1_800_000_000), target=TARGET, profile="release",
                         framework="2.50.6")
        self.assertRegex(head, r"^[0-9a-f]{8}$")
        self.assertEqual(count, 3)

        # Nothing changed: the header is not rewritten, nothing is rebuilt, and the time stays that of
        # the build that made the program.
        stamps = probe.stamps()
        self.assertEqual(probe.build(at=1_800_000_100), first)
        self.assertEqual(probe.stamps(), stamps)

        readme = clone / "README.md"
        readme.write_text(readme.read_text() + "\nOne more line.\n")
        git(clone, "commit", "-q", "-am", "One more line")
        after_commit = probe.build(at=1_800_000_200)
        new_head = git(clone, "rev-parse", "--short=8", "HEAD")
        self.assertNotEqual(new_head, head)
        self.assertFacts(after_commit, build=str(count + 1), commit=new_head, commitDate=COMMIT_DATE_UTC,
                         modified=False, gitState="clean", built=iso(1_800_000_200))

        # Uncommitted edits: marked, and every further edit is a new build time.
        readme.write_text(readme.read_text() + "An edit.\n")
        edited = probe.build(at=1_800_000_300)
        self.assertFacts(edited, build=str(count + 1), commit=new_head, modified=True, gitState="modified",
                         built=iso(1_800_000_300))
        readme.write_text(readme.read_text() + "Another edit.\n")
        self.assertFacts(probe.build(at=1_800_000_400), modified=True, built=iso(1_800_000_400))

        # An edit that is only staged is still not in the commit.
        git(clone, "add", "README.md")
        self.assertFacts(probe.build(at=1_800_000_500), commit=new_head, modified=True, built=iso(1_800_000_400))

        # A new untracked file may be part of what is built: a new time, though the commit is not wrong.
        git(clone, "reset", "-q", "--hard")
        self.assertFacts(probe.build(at=1_800_000_600), modified=False, gitState="clean", built=iso(1_800_000_600))
        (clone / "notes.txt").write_text("draft\n")
        self.assertFacts(probe.build(at=1_800_000_700), modified=False, built=iso(1_800_000_700))
        (clone / "notes.txt").write_text("draft two\n")
        self.assertFacts(probe.build(at=1_800_000_800), modified=False, built=iso(1_800_000_800))

    def test_an_exported_tree_builds_without_history(self):
        # Unpacked inside another repository, whose history must not be taken for the tree's own.
        outer = self.work / "outer"
        outer.mkdir()
        git(outer, "init", "-q")
        (outer / "file.txt").write_text("outer\n")
        git(outer, "add", "file.txt")
        git(outer, "commit", "-q", "-m", "Outer")
        exported = outer / "corvane-export"
        source = scratch_repository(self.work / "source")
        archive = subprocess.run(["git", "-C", str(source), "archive", "--format=tar", "HEAD"],
                                 stdout=subprocess.PIPE, check=True, env=clean_env()).stdout
        with tarfile.open(fileobj=io.BytesIO(archive)) as tar:
            if hasattr(tarfile, "data_filter"):
                tar.extractall(exported, filter="data")
            else:
                tar.extractall(exported)
        self.assertFalse((exported / ".git").exists())

        probe = Probe(self.work, exported, build_type="Debug")
        record = probe.build(at=1_800_000_000)
        self.assertFacts(record, suiteVersion="0.8.1", release="", build="", commit="", commitDate="",
                         modified=False, gitState="no git history", built=iso(1_800_000_000),
                         target=TARGET, profile="debug")
        # Without history the tree's state is unknown, so every build takes its own time.
        self.assertFacts(probe.build(at=1_800_000_100), build="", built=iso(1_800_000_100))

    def test_a_failing_git_still_gives_a_valid_header(self):
        tree = self.work / "tree"
        (tree / ".git").mkdir(parents=True)
        message = (b"fatal: detected dubious ownership in repository at 'C:\\Users\\ann \"tree\"'\n"
                   b"To add an exception for this directory, call:\n\n"
                   b"\tgit config --global --add safe.directory '*' ??= */ \x1b[0m caf\xe9\n")
        (self.work / "message").write_bytes(message)
        failing = fake_git(self.work, 'cat "%s" >&2\nexit 128\n' % (self.work / "message"))

        probe = Probe(self.work, tree, git_executable=failing)
        record = probe.build(at=1_800_000_000)
        state = "git failed: " + message.strip().decode("utf-8", "replace")
        self.assertFacts(record, build="", commit="", commitDate="", modified=False, gitState=state,
                         built=iso(1_800_000_000))
        # The header holds the exact bytes (the JSON form replaces the one that is not UTF-8).
        self.assertIn("caf\\351", probe.header.read_text("ascii"))

        probe.reconfigure("GIT_EXECUTABLE=%s" % (self.work / "no-such-git"))
        self.assertFacts(probe.build(at=1_800_000_100), commit="", gitState="git failed: git was not found",
                         built=iso(1_800_000_100))


    def test_a_git_that_never_ends_fails_in_time(self):
        tree = self.work / "tree"
        (tree / ".git").mkdir(parents=True)
        # It answers the configuration's question for its version, and then never again.
        hanging = fake_git(self.work, 'if [ "$1" = --version ]; then echo "git version 2.39.5"; exit 0; fi\n'
                                      "exec sleep 600\n")
        probe = Probe(self.work, tree, git_executable=hanging, git_timeout=2)
        self.assertFacts(probe.build(at=1_800_000_000), build="", commit="", modified=False,
                         gitState="git failed: git rev-parse did not finish within 2 seconds",
                         built=iso(1_800_000_000))

    def test_a_message_of_megabytes_is_stamped_whole(self):
        # Every byte but NUL (which no CMake text can hold) and carriage return (which CMake takes out
        # of a process's output), in a random order, and a megabyte of them: a literal built in more
        # than linear time takes the build hours.
        tree = self.work / "tree"
        (tree / ".git").mkdir(parents=True)
        generator = random.Random(5)
        message = bytes(range(1, 256)) + bytes(generator.randrange(1, 256) for _ in range(1 << 20))
        message = b"fatal: " + message.replace(b"\r", b"") + b" end"
        (self.work / "message").write_bytes(message)
        failing = fake_git(self.work, 'cat "%s" >&2\nexit 128\n' % (self.work / "message"))
        probe = Probe(self.work, tree, git_executable=failing)
        record = probe.build(at=1_800_000_000)
        self.assertTrue(record["gitState"].startswith("git failed: fatal: "))
        self.assertEqual(literal_bytes(probe.header, "kGitState"), b"git failed: " + message.strip())


if __name__ == "__main__":
    unittest.main()
