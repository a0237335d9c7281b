"""Installation as a user or packager does it: `cmake --install` into a fresh prefix gives the
program, a valid desktop entry and the app icon in the hicolor sizes, and the installed
program starts on its own, its window carrying the class the desktop entry names."""

import configparser
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))

from headless import Desktop, build_dir, wait_for  # noqa: E402

APP_ID = "org.tarnwick.list"
ICON_SIZES = (32, 64, 128, 256, 512)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


class InstalledApp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.mkdtemp(prefix="corvane-prefix-")
        cmake = os.environ.get("CMAKE_COMMAND") or shutil.which("cmake")
        result = subprocess.run([cmake, "--install", build_dir(), "--prefix", cls.prefix],
                                capture_output=True, text=True, timeout=120)
        if result.returncode != 0:
            shutil.rmtree(cls.prefix, ignore_errors=True)
            raise AssertionError("cmake --install failed:\n" + result.stdout + result.stderr)
        cls.entry_path = os.path.join(cls.prefix, "share", "applications", APP_ID + ".desktop")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix, ignore_errors=True)

    def entry(self):
        parser = configparser.ConfigParser(interpolation=None, delimiters=("=",))
        parser.optionxform = str
        parser.read(self.entry_path, encoding="utf-8")
        return parser["Desktop Entry"]

    def test_desktop_entry_is_valid_and_names_the_app(self):
        result = subprocess.run(["desktop-file-validate", self.entry_path], capture_output=True, text=True)
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))
        entry = self.entry()
        self.assertEqual(entry["Type"], "Application")
        self.assertEqual(entry["Name"], "Corvane")
        self.assertTrue(entry["Comment"].strip())
        self.assertEqual(entry["Exec"], "corvane")
        self.assertEqual(entry["Icon"], APP_ID)
        self.assertEqual(entry["Categories"], "Office;ProjectManagement;")
        self.assertEqual(entry["StartupWMClass"], APP_ID)

    def test_icon_in_every_hicolor_size(self):
        for size in ICON_SIZES:
            with self.subTest(size=size):
                path = os.path.join(self.prefix, "share", "icons", "hicolor", "%dx%d" % (size, size), "apps",
                                    APP_ID + ".png")
                self.assertEqual(png_size(path), (size, size))

    def test_installed_program_starts_with_the_entrys_window_class(self):
        binary = os.path.join(self.prefix, "bin", "corvane")
        self.assertTrue(os.access(binary, os.X_OK), binary)
        with Desktop("install_start", size=(1280, 1024)) as desktop:
            # Started as a launcher would: the entry's command, found through PATH.
            env = {"PATH": os.path.join(self.prefix, "bin") + os.pathsep + desktop.env["PATH"]}
            app = desktop.start([self.entry()["Exec"]], env=env, cwd=self.prefix)
            window = desktop.wait_for_window("List")
            wm_class = desktop.command(["xprop", "-id", str(window), "WM_CLASS"])
            self.assertEqual(wm_class.split("=", 1)[1].strip(), '"corvane", "%s"' % self.entry()["StartupWMClass"])
            a11y = desktop.accessibility()
            a11y.wait_for_app("corvane")
            wait_for(lambda: a11y.find(role="heading", name="Corvane", states={"showing"})
                     or a11y.find(attributes={"tag": "header"}, states={"showing"}), 30, "the page's first paint")
            self.assertFalse(a11y.find(role="heading", name="Corvane could not open"))
            desktop.close_window(window)
            self.assertEqual(app.wait(timeout=30), 0)


if __name__ == "__main__":
    unittest.main()
