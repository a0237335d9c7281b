"""Start-up of the real program: the version switch, the failure without a display, and the
first window under a private headless desktop (size, placement, minimum size, first paint,
close)."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))

from headless import Desktop, Geometry, build_dir, wait_for  # noqa: E402

BINARY = os.environ.get("CORVANE_BINARY") or os.path.join(build_dir(), "src", "corvane")
VERSION_LINE = b"corvane 0.8.1\n"
NEAR_MISSES = ["--version=1", "-v", "--VERSION", "-VV"]
GTK_FAILURE = "Failed to initialize gtk backend!: "
# A message of GLib's log on standard error ("(corvane:123): Gtk-WARNING **: 10:00:00.000: …"),
# which an empty line may precede and whose further lines start with a tab.
LOG_WARNING = re.compile(r"^\([^():]+:\d+\): [\w.-]+-WARNING \*\*: ")
# A locale no machine generates: GTK warns that the C library cannot use it before it fails.
UNGENERATED_LOCALE = "xx_XX.UTF-8"
CONFIGURED = (1440, 900)  # the window's configured inner size


def run_without_display(args, argv0=None, timeout=30, lang=None, **kwargs):
    """Runs the program with no display of any kind and private user folders; `lang` replaces
    the locale settings of the environment with LANG=lang."""
    with tempfile.TemporaryDirectory(prefix="corvane-nodisplay-") as home:
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "GDK_BACKEND")}
        if lang is not None:
            env = {k: v for k, v in env.items() if k != "LANGUAGE" and not k.startswith("LC_")}
            env["LANG"] = lang
        env.update(HOME=home, XDG_CONFIG_HOME=home, XDG_DATA_HOME=home, XDG_CACHE_HOME=home)
        argv = [argv0 or BINARY] + list(args)
        kwargs.setdefault("stdout", subprocess.PIPE)
        return subprocess.run(argv, executable=BINARY, env=env, stdin=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, timeout=timeout, **kwargs)


def log_warnings_then_line(err):
    """(the warnings, the last line) of a standard error whose every line but the last belongs
    to a warning of GLib's log; None when anything else comes first or the text does not end
    with a line break."""
    if not err.endswith("\n"):
        return None
    lines = err[:-1].split("\n")
    warnings, last = [], lines[-1]
    for line in lines[:-1]:
        if LOG_WARNING.match(line):
            warnings.append(line)
        elif not (line == "" or (warnings and line.startswith("\t"))):
            return None
    return warnings, last


def first_paint(a11y):
    """The page's first visible content: the start-up placeholder's heading, or the workspace's
    header row once the workspace has replaced the placeholder."""
    def painted():
        for query in ({"role": "heading", "name": "Corvane"}, {"attributes": {"tag": "header"}}):
            found = a11y.find(states={"showing"}, **query)
            if found:
                return found[0]
        return None
    return wait_for(painted, 30, "the page's first paint", interval=0.1)


def cardinals(text):
    """The numbers of an xprop CARDINAL line, or None when the property is not set."""
    if "=" not in text:
        return None
    return [int(part) for part in text.split("=", 1)[1].split(",")]


def frame_extents(desktop, window):
    """(left, right, top, bottom) of the window manager's frame, once it has announced one."""
    values = cardinals(desktop.command(["xprop", "-id", str(window), "_NET_FRAME_EXTENTS"]))
    return tuple(values) if values and len(values) == 4 else None


def work_area(desktop):
    """The work area of the current desktop as the window manager publishes it."""
    values = cardinals(desktop.command(["xprop", "-root", "_NET_WORKAREA"]))
    return Geometry(*values[:4])


def inside(box, area):
    return (box.x >= area.x and box.y >= area.y and box.x + box.width <= area.x + area.width
            and box.y + box.height <= area.y + area.height)


def first_paint_of(desktop):
    a11y = desktop.accessibility()
    a11y.wait_for_app("corvane")
    return first_paint(a11y)


class VersionSwitch(unittest.TestCase):
    def test_version_anywhere_prints_the_line_without_a_display(self):
        cases = [["--version"], ["-V"], ["list.txt", "--version"], ["-V", "--other"],
                 ["--version=1", "-x", "-V", "more"], ["--VERSION", "--version"]]
        for args in cases:
            with self.subTest(args=args):
                result = run_without_display(args)
                self.assertEqual(result.stdout, VERSION_LINE)
                self.assertEqual(result.stderr, b"")
                self.assertEqual(result.returncode, 0)

    def test_the_program_name_counts_as_an_argument(self):
        result = run_without_display([], argv0="-V")
        self.assertEqual((result.returncode, result.stdout), (0, VERSION_LINE))

    def test_closed_output_is_no_crash(self):
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            result = run_without_display(["--version"], stdout=write_end)
        finally:
            os.close(write_end)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stderr, b"")

    def test_near_misses_start_the_app_which_fails_without_a_display(self):
        # Under a LANG naming a locale that is not generated, the toolkit warns first.
        for lang in (None, UNGENERATED_LOCALE):
            for args in [[]] + [[arg] for arg in NEAR_MISSES]:
                with self.subTest(args=args, lang=lang):
                    result = run_without_display(args, lang=lang)
                    self.assertEqual(result.returncode, 101)
                    self.assertEqual(result.stdout, b"")
                    err = result.stderr.decode("utf-8", "replace")
                    # One line of the program's own, after the toolkit's warnings if any: the
                    # lead-in and the toolkit's own text after it.
                    parts = log_warnings_then_line(err)
                    self.assertIsNotNone(parts, err)
                    warnings, line = parts
                    self.assertTrue(line.startswith(GTK_FAILURE), err)
                    self.assertGreater(len(line.strip()), len(GTK_FAILURE.strip()), err)
                    if lang is not None:
                        self.assertTrue(warnings, "no warning about the locale came first: %r" % err)


class LeftOvers(unittest.TestCase):
    def test_start_up_removes_temporary_files_of_interrupted_writes(self):
        with Desktop("startup_left_overs") as desktop:
            folder = os.path.join(desktop.folder, "config", "org.tarnwick.list")
            os.makedirs(folder)
            settings = '{\n  "accountToken": "kept",\n  "uiTheme": "dark"\n}'
            left = ["settings.json.1-0.part", "settings.json.1-0123456789abcdef-3.part", "list-cache.json.part"]
            kept = ["settings.json", "settings.json.bak", "list-cache.json"]
            for name in left + kept:
                with open(os.path.join(folder, name), "w", encoding="utf-8") as handle:
                    handle.write(settings if name.startswith("settings") else "{}")
            app = desktop.start([BINARY])
            window = desktop.wait_for_window("List")
            wait_for(lambda: not any(os.path.exists(os.path.join(folder, name)) for name in left), 20,
                     "the left-over temporary files to go")
            self.assertEqual(sorted(os.listdir(folder)), sorted(kept))
            with open(os.path.join(folder, "settings.json"), encoding="utf-8") as handle:
                self.assertEqual(handle.read(), settings)
            desktop.close_window(window)
            self.assertEqual(app.wait(timeout=30), 0)


class FirstWindow(unittest.TestCase):
    def open_and_check_page(self, desktop, args=()):
        # A start whose checks failed left its program running: it ends first, so that what the
        # next start finds (its window, its page) is its own and not the earlier one's.
        earlier = desktop.last_program()
        if earlier is not None and earlier.alive():
            earlier.stop()
        app = desktop.start([BINARY] + list(args))
        window = desktop.wait_for_window("List", program=app)
        return app, window

    def close_and_expect_clean_end(self, desktop, app, window):
        desktop.close_window(window)
        self.assertEqual(app.wait(timeout=30), 0)
        # The web and network processes go with the window.
        wait_for(lambda: not app.session_members(), 20, "the app's helper processes to end")
        self.assertEqual(app.stdout(), "")

    def test_large_screen_window_page_and_close(self):
        with Desktop("startup_large_screen", size=(1920, 1080)) as desktop:
            app, window = self.open_and_check_page(desktop)
            # The configured size fits a 1920 x 1080 work area, so it is kept.
            geometry = desktop.wait_for_geometry(window, lambda g: (g.width, g.height) == (1440, 900))
            self.assertEqual((geometry.width, geometry.height), (1440, 900))
            self.assertEqual(desktop.normal_hints(window).get("min_size"), (430, 640))

            a11y = desktop.accessibility()
            a11y.wait_for_app("corvane")
            a11y.wait_for(role="document web", name="Corvane")
            first_paint(a11y)
            self.assertFalse(a11y.find(role="heading", name="Corvane could not open"))
            desktop.screenshot("first-paint")
            self.close_and_expect_clean_end(desktop, app, window)

    def test_first_window_plan_fits_and_centres(self):
        # screen size → the window's expected position and inner size (no window manager, so
        # no frame: the outer box is the inner one).
        cases = [
            ((1024, 700), (0, 0, 1024, 700)),   # both axes shrunk to the work area
            ((1920, 700), (240, 0, 1440, 700)),  # only the height shrinks; centred across
            ((1300, 1080), (0, 90, 1300, 900)),  # only the width shrinks; centred down
        ]
        for screen, expected in cases:
            with self.subTest(screen=screen), Desktop("startup_plan_%dx%d" % screen, size=screen) as desktop:
                app, window = self.open_and_check_page(desktop)
                geometry = desktop.wait_for_geometry(window, lambda g: tuple(g) == expected,
                                                     what="the window at %s" % (expected,))
                self.assertEqual(tuple(geometry), expected)
                self.close_and_expect_clean_end(desktop, app, window)

    def test_window_manager_frame_fits_and_centres(self):
        # Under a window manager the plan must count the frame: the outer box (client plus
        # _NET_FRAME_EXTENTS) ends inside the work area, centred whenever the plan resized it.
        # Several starts per screen, because the frame arrives at a varying moment.
        for screen in ((1024, 700), (1366, 768), (1920, 1080), (1920, 700)):
            name = "startup_framed_%dx%d" % screen
            with self.subTest(screen=screen), Desktop(name, size=screen, window_manager=True) as desktop:
                for start in range(3):
                    with self.subTest(start=start):
                        self.check_framed_start(desktop)

    def check_framed_start(self, desktop):
        # The system caption keeps the window manager's frame for the whole run (the page's own
        # caption would take it away once the page is up).
        desktop.write_file(("config", "org.tarnwick.list/settings.json"), '{"titlebar": "system"}')
        app, window = self.open_and_check_page(desktop)
        left, right, top, bottom = wait_for(lambda: frame_extents(desktop, window), 20,
                                            "the window manager's frame")
        area = work_area(desktop)
        frame_w, frame_h = left + right, top + bottom
        inner = (min(CONFIGURED[0], area.width - frame_w), min(CONFIGURED[1], area.height - frame_h))
        resized = inner != CONFIGURED

        def outer(g):
            return Geometry(g.x - left, g.y - top, g.width + frame_w, g.height + frame_h)

        def placed(g):
            box = outer(g)
            if (g.width, g.height) != inner:
                return False
            if resized:
                return (box.x, box.y) == (area.x + (area.width - box.width) // 2,
                                          area.y + (area.height - box.height) // 2)
            return inside(box, area)
        geometry = desktop.wait_for_geometry(window, placed, what="the framed window placed in %s" % (area,))
        # Still so once the page has painted: nothing moves it afterwards.
        first_paint_of(desktop)
        self.assertEqual(desktop.geometry(window), geometry)
        box = outer(geometry)
        self.assertTrue(inside(box, area), "outer box %s outside the work area %s" % (box, area))
        self.assertEqual((geometry.width, geometry.height), inner)
        if resized:
            self.assertEqual(box.x - area.x, (area.width - box.width) // 2)
            self.assertEqual(box.y - area.y, (area.height - box.height) // 2)
        self.close_and_expect_clean_end(desktop, app, window)

    def test_window_manager_keeps_the_minimum_size(self):
        with Desktop("startup_minimum_size", size=(1024, 700), window_manager=True) as desktop:
            app, window = self.open_and_check_page(desktop)
            left, right, top, bottom = wait_for(lambda: frame_extents(desktop, window), 20,
                                                "the window manager's frame")
            fitted = (1024 - left - right, 700 - top - bottom)
            desktop.wait_for_geometry(window, lambda g: (g.width, g.height) == fitted)
            self.assertEqual(desktop.normal_hints(window).get("min_size"), (430, 640))
            desktop.xdotool("windowsize", window, 200, 200)
            geometry = desktop.wait_for_geometry(window, lambda g: (g.width, g.height) != fitted)
            self.assertEqual((geometry.width, geometry.height), (430, 640))
            desktop.screenshot("at-minimum-size")
            self.close_and_expect_clean_end(desktop, app, window)

    def test_near_misses_open_the_window(self):
        with Desktop("startup_near_misses", size=(1280, 1024)) as desktop:
            for arg in NEAR_MISSES:
                with self.subTest(arg=arg):
                    app, window = self.open_and_check_page(desktop, [arg])
                    self.close_and_expect_clean_end(desktop, app, window)


if __name__ == "__main__":
    unittest.main()
