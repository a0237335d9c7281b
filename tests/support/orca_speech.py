"""Debian's Orca on a headless desktop (tests/support/headless.py), its speech read from its debug
file: what the end-to-end tests and the measurement scripts hear.

    orca = Orca(desktop)
    orca.start()                                  # once the program shows its page
    mark = orca.mark()
    desktop.xdotool("key", "ctrl+k")
    heard = orca.wait_said("Search tasks entry", mark, timeout=5)   # the line, or None
    orca.said()[mark:]                            # one utterance a line

speech-dispatcher waits for an audio device forever, so Orca's speech is stubbed out and what it
would say is read from its debug file (its lines "SPEECH OUTPUT:"). The file is opened with a
block buffer: without a line buffer an utterance reaches it only once later ones filled the block.
"""

import os
import re
import shutil
import subprocess
import time

from headless import DEBIAN_PYTHON, TimedOut, wait_for

ORCA_CUSTOMIZATIONS = (
    "import orca.speech as speech\nspeech.init = lambda *args, **kwargs: None\n"
    "import orca.debug as debug\nif debug.debugFile: debug.debugFile.reconfigure(line_buffering=True)\n"
)
# With everything in its debug file Orca asks the program for every detail of each event's node
# (states, relations, attributes) and works several times slower than a person's Orca. This keeps
# only what it says and one line for each event it takes up (a file still for a while is an Orca
# that caught up): for timings.
ORCA_LEAN = (
    "debug.debugLevel = debug.LEVEL_SEVERE\n"
    "def _lean(level, text='', timestamp=False, _write=debug.println):\n"
    "    if isinstance(text, str) and ('SPEECH OUTPUT' in text or 'Dequeued' in text):\n"
    "        _write(debug.LEVEL_SEVERE, text, timestamp)\n"
    "debug.println = _lean\n"
)
# What Orca says of the keys themselves as they are pressed. (It now and then says "left alt" a
# second time after what Alt and a digit brought, as the next key goes down.)
KEY_ECHO = {"space", "tab", "left shift", "left alt", "return", "escape", "down", "up", "home", "end"}


def own_process_view():
    """The start of a command line that shows Orca only the processes of its own start. Orca refuses
    to run ("Another screen reader process is already running") while any process of the same user
    is named "orca", anywhere on the machine: another test's, or the person's own screen reader.
    As root a process namespace of its own keeps it from seeing them; a user namespace would not
    do, since the bus would then refuse the identity Orca gives."""
    if os.geteuid() == 0 and shutil.which("unshare"):
        return ["unshare", "--pid", "--fork", "--kill-child", "--mount-proc"]
    return []


class Orca:
    def __init__(self, desktop, debug_name="orca-debug.out"):
        self.desktop = desktop
        self.debug = os.path.join(desktop.artifacts, debug_name)
        self.times = []  # when each utterance was first seen, as time.monotonic()

    def start(self, timeout=30):
        """Starts Orca on the desktop (never with --replace, which ends every Orca of the user)."""
        self.desktop.write_file(("data", "orca/orca-customizations.py"), ORCA_CUSTOMIZATIONS)
        # (A file left by an earlier run would say that Orca started before it has.)
        if os.path.exists(self.debug):
            os.remove(self.debug)
        self.desktop.start(own_process_view() + [DEBIAN_PYTHON, shutil.which("orca"), "--debug-file", self.debug],
                           label="orca")
        wait_for(lambda: "Screen reader on." in self.said(), timeout, "Orca to start")

    def version(self):
        """Orca's version, as it gives it."""
        output = subprocess.run([DEBIAN_PYTHON, shutil.which("orca"), "--version"], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, check=False, timeout=30).stdout.decode()
        return output.strip().split()[-1] if output.strip() else "?"

    def said(self):
        """Everything Orca said so far, one utterance a line."""
        try:
            with open(self.debug, encoding="utf-8", errors="replace") as handle:
                lines = handle.read().splitlines()
        except FileNotFoundError:
            return []
        said = [re.sub(r"\s*\{.*\}$", "", line.split("SPEECH OUTPUT: ", 1)[1]).strip("' ")
                for line in lines if "SPEECH OUTPUT: " in line]
        now = time.monotonic()
        self.times += [now] * (len(said) - len(self.times))
        return said

    def wait_quiet(self, quiet=0.3, timeout=20.0):
        """Waits until Orca has worked through what it was told: its debug file, where it writes
        every event it takes up, has not grown for `quiet` seconds (else gives up after `timeout`)."""
        last = [None, time.monotonic()]

        def settled():
            try:
                size = os.path.getsize(self.debug)
            except OSError:
                size = None
            now = time.monotonic()
            if size != last[0]:
                last[:] = [size, now]
            return now - last[1] >= quiet
        try:
            wait_for(settled, timeout, "Orca to work through its events", interval=0.05)
        except TimedOut:
            pass

    def mark(self):
        """A place in what Orca said: the number of utterances so far."""
        return len(self.said())

    def wait_said(self, wanted, mark, timeout=20.0):
        """The first utterance since `mark` that holds `wanted` (a text, or a predicate on the
        line), once Orca says it; None if it does not within `timeout` s."""
        test = wanted if callable(wanted) else (lambda line: wanted in line)

        def found():
            return next((line for line in self.said()[mark:] if test(line)), None)
        try:
            return wait_for(found, timeout, "Orca to say %r" % wanted, interval=0.02)
        except TimedOut:
            return None

    def since(self, mark, echo=False):
        """What Orca said since `mark`, its echo of keys left out unless `echo`."""
        return [line for line in self.said()[mark:] if echo or line.lower() not in KEY_ECHO]
