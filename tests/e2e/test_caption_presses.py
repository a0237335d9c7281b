"""Presses on the page's caption in the real app under openbox: a quick click on the header row
(a touchpad tap arrives as one) leaves the window where it is, and a double press maximises and
restores it, each driven with the pointer and read back from X."""

import os
import sys
import unittest
from contextlib import ExitStack

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))
sys.path.insert(0, HERE)

from headless import Desktop  # noqa: E402
from headless import wait_for  # noqa: E402
from test_caption import X11, header_grip, start, wait_installed  # noqa: E402


class CaptionPresses(unittest.TestCase):
    def test_a_click_stays_put_and_a_double_press_maximises(self):
        with ExitStack() as stack:
            desktop = stack.enter_context(Desktop("caption_presses", size=(1600, 1100), window_manager=True))
            x11 = X11(desktop, stack)
            app, window, a11y = start(desktop, stack)
            wait_installed(x11, window, a11y)
            before = desktop.geometry(window)
            grip = header_grip(a11y)

            # A click with no travel, then the pointer wanders off with no button held. A move
            # started by the click would have the window follow it.
            desktop.xdotool("mousemove", *grip)
            desktop.xdotool("click", 1)
            for step in range(1, 9):
                desktop.xdotool("mousemove", grip[0] + 15 * step, grip[1] + 10 * step)
            desktop.xdotool("mousemove", *grip)

            # Both presses of a double press reach the page: maximised, then back in place.
            desktop.xdotool("click", "--repeat", 2, "--delay", 80, 1)
            wait_for(lambda: x11.maximised(window), 20, "the window to be maximised by a double press")
            desktop.screenshot("double-press-maximised")
            grip = header_grip(a11y)
            desktop.xdotool("mousemove", *grip)
            desktop.xdotool("click", "--repeat", 2, "--delay", 80, 1)
            wait_for(lambda: not x11.maximised(window), 20, "the window to be restored by a double press")
            restored = desktop.wait_for_geometry(window, lambda g: (g.width, g.height) == (before.width, before.height),
                                                 what="the size from before maximising")
            self.assertEqual((restored.x, restored.y), (before.x, before.y))
            a11y.wait_for(role="push button", name="Maximise")
            app.stop()


if __name__ == "__main__":
    unittest.main()
