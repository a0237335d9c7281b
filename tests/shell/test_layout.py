"""The real workspace laid out by WebKit with hostile service texts: runs shell_host on the pages
of tests/shell/layout (the real front end under /real/, a small in-page List service) and checks
where the texts were drawn: a direction override inside a name does not reorder the words after
it, and words too long for the calendars' undated cards stay inside them."""

import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))

from headless import Desktop, build_dir  # noqa: E402

HOST = os.environ.get("SHELL_HOST") or os.path.join(build_dir(), "tests", "shell", "shell_host")
PAGES = os.path.join(HERE, "layout")
SPOOF = "invoice\u202egnp.exe"
# Sub-pixel rounding of text boxes.
SLACK = 1.0


class WorkspaceLayout(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with Desktop("shell_layout", size=(1280, 900), window_manager=True) as desktop:
            results_path = os.path.join(desktop.folder, "results.json")
            host = desktop.start([HOST, PAGES, results_path, "120"])
            cls.status = host.wait(timeout=180)
            try:
                with open(results_path, encoding="utf-8") as handle:
                    cls.results = json.load(handle)
            except (OSError, ValueError):
                cls.results = {}
        cls.cases = cls.results.get("cases", {})

    def view(self, name):
        self.assertNotIn("page_failure", self.cases, self.cases.get("page_failure"))
        self.assertIn(name, self.cases, "the page never reported %r" % name)
        return self.cases[name]["ok"] if "ok" in self.cases[name] else self.cases[name]

    def test_an_override_in_a_name_ends_with_the_name(self):
        for view in ("week", "day"):
            with self.subTest(view=view):
                subtitle = self.view(view)["subtitle"]
                self.assertEqual(subtitle["text"], "Shared by %s · view only" % SPOOF)
                # " · view only" follows the name on the right, as it does after any name.
                self.assertGreaterEqual(subtitle["after"]["left"], subtitle["name"]["right"] - SLACK)
                self.assertAlmostEqual(subtitle["after"]["top"], subtitle["name"]["top"], delta=SLACK)

    def test_long_words_stay_inside_the_undated_cards(self):
        for view in ("week", "day"):
            with self.subTest(view=view):
                facts = self.view(view)
                panel = facts["panel"]
                self.assertEqual(len(facts["cards"]), 2)
                for card in facts["cards"]:
                    self.assertLessEqual(card["overflow"], 0)
                    self.assertLessEqual(card["card"]["right"], panel["right"] + SLACK)
                    for part in card["parts"]:
                        self.assertLessEqual(part["right"], card["card"]["right"] + SLACK, part["cls"])


if __name__ == "__main__":
    unittest.main()
