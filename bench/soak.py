"""The real program left running with a long task list, its event loops and memory watched.

For each task count (default 5,000 and 20,000) on a fresh headless desktop (Xvfb, software GL):
seeds the local List service with that many tasks, starts the real program signed in to it,
and, for --duration seconds after the first frame with tasks is painted, prints every
--every seconds:
- the page's event loop, watched by a 50 ms interval timer in the page: the longest block
  (how late the most late tick came) and the share of time blocked (ticks more than 20 ms
  late count their whole lateness) over that stretch;
- the same for the GTK main loop of the UI process;
- the task rows drawn in that stretch and the elements in the document;
- the PSS of each process: UI, web, network.
Then a summary per count, and the counts side by side.

The page's timer and the main loop's come from bench/probe (a preloaded library adding one
script to the page and a message channel to a file); the program itself is the one built.

    /usr/bin/python3 bench/soak.py [--tasks 5000,20000] [--duration 180] [--every 15]
                                   [--view list|week|day|timeline|focus] [--program PATH ...]

--program (repeatable) soaks other builds of the program as well, each count with each program
in turn, so that an old and a new build are compared under the same load.

Figures only; nothing is asserted. A short smoke run: --tasks 400 --duration 10 --every 5.
"""

import argparse
import json
import os
import re
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, HERE)

from headless import Desktop, build_dir, wait_for  # noqa: E402
from list_account import seed_tasks, settings_text  # noqa: E402
from local_service import LocalService  # noqa: E402

BINARY = os.path.join(build_dir(), "src", "corvane")
PROBE = os.path.join(build_dir(), "bench", "libcorvane_probe.so")
PROBE_SCRIPT = os.path.join(HERE, "probe", "page-probe.js")
ROLES = {"corvane": "UI", "WebKitWebProces": "web", "WebKitNetworkPr": "network"}


def pss_kib(pid):
    try:
        with open("/proc/%d/smaps_rollup" % pid, encoding="ascii") as handle:
            match = re.search(r"^Pss:\s+(\d+) kB", handle.read(), re.M)
    except OSError:
        return None
    return int(match.group(1)) if match else None


def comm(pid):
    try:
        with open("/proc/%d/comm" % pid, encoding="utf-8") as handle:
            return handle.read().strip()
    except OSError:
        return ""


def memory_by_role(program):
    """MiB of PSS per process role."""
    out = {}
    for pid in program.session_members():
        role = ROLES.get(comm(pid))
        size = pss_kib(pid) if role else None
        if size is not None:
            out[role] = out.get(role, 0) + size / 1024
    return out


class ProbeLog:
    """The lines the probe appended so far: page messages and the UI loop's reports."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.page = []
        self.ui = []

    def read(self):
        if not os.path.exists(self.path):
            return
        with open(self.path, encoding="utf-8") as handle:
            handle.seek(self.offset)
            for line in handle:
                if not line.endswith("\n"):
                    break
                self.offset += len(line.encode("utf-8"))
                kind, _, text = line.rstrip("\n").partition(" ")
                value = json.loads(text)
                value["seen"] = time.monotonic()
                (self.page if kind == "page" else self.ui).append(value)

    def first(self, kind):
        self.read()
        return next((m for m in self.page if m.get("kind") == kind), None)

    def loops(self, since):
        return [m for m in self.page if m.get("kind") == "loop" and m["seen"] > since]

    def ui_loops(self, since):
        return [m for m in self.ui if m["seen"] > since]


def page_window(log, start, end):
    """The page's event loop from `start` to `end` (ms on the page's clock): the longest block
    that overlaps it, the share of it blocked, the blocks over 100 ms, the task rows drawn and
    the elements in the document. A block still going on at `end` that the page has not been
    able to report yet counts from a second after its last report (longest shown as ">=")."""
    reports = log.loops(0)
    blocks = [(t - late, t, late) for r in reports for t, late in r.get("lates", [])]
    hits = [(b, e, late) for b, e, late in blocks if e > start and b < end]
    blocked = sum(min(e, end) - max(b, start) for b, e, _ in hits)
    inside = [r for r in reports if start < r["elapsed"] <= end]
    last = reports[-1]["elapsed"] if reports else 0.0
    # Reports come about once a second; two missing mean the page is busy, at least since then.
    busy = end - last - 1000 if end - last > 2000 else 0.0
    return {"longest": max([late for *_, late in hits] + [busy]), "busy": busy > 0,
            "blocked": 100.0 * (blocked + busy) / max(end - start, 1e-9),
            "over100": sum(1 for *_, late in hits if late > 100) + (1 if busy > 100 else 0),
            "rows": sum(r.get("rows", 0) for r in inside),
            "elements": inside[-1]["elements"] if inside else None}


def ui_window(reports, seconds):
    if not reports:
        return None
    return {"longest": max(r["longest"] for r in reports),
            "blocked": 100.0 * sum(r["blocked"] for r in reports) / (1000.0 * max(seconds, 1e-9))}


def soak(count, options, index, program=BINARY):
    with LocalService() as service, Desktop("soak-%d-%d" % (count, index), size=(1600, 1000)) as desktop:
        token = seed_tasks(service, count, options.page_size)
        extra = {"ui.list.view": options.view} if options.view else None
        settings = desktop.write_file(("config", "org.tarnwick.list/settings.json"),
                                      settings_text(service, token, extra))
        os.chmod(settings, 0o600)
        log_path = os.path.join(desktop.folder, "probe.log")
        env = {"LD_PRELOAD": PROBE, "CORVANE_PROBE_SCRIPT": PROBE_SCRIPT, "CORVANE_PROBE_OUT": log_path,
               "CORVANE_PROBE_OPTIONS": json.dumps({"watch": True, "rows": True})}
        started_wall = time.time()
        started = time.monotonic()
        app = desktop.start([program], env=env)
        log = ProbeLog(log_path)
        frame = wait_for(lambda: log.first("frame"), options.load_timeout, "the first frame with tasks",
                         interval=0.05)
        script = log.first("script")
        loaded = time.monotonic()
        print("\n=== %d tasks: first script %.0f ms, first frame with tasks %.1f s after exec; "
              "PSS then: %s" % (count, script["at"] - started_wall * 1000, (frame["at"] / 1000 - started_wall),
                                format_memory(memory_by_role(app))))
        painted = frame["elapsed"]
        zero = frame["at"] - painted  # the page's clock: ms since its first script, on the wall clock

        def page_now():
            return time.time() * 1000 - zero

        def reported_until(moment):
            wait_for(lambda: log.read() or [m for m in log.loops(0) if m["elapsed"] > moment],
                     options.load_timeout, "the page's loop report after %.0f ms" % moment, interval=0.1)
        reported_until(painted)
        load_page = page_window(log, 0, painted)
        if load_page:
            print("    while loading: page longest block %.0f ms, blocked %.0f %%"
                  % (load_page["longest"], load_page["blocked"]))
        print("%7s | %9s %8s %6s %7s %9s | %9s %8s | %7s %7s %7s" % (
            "t (s)", "longest", "blocked", ">100", "rows", "elements", "UI long", "blocked", "UI", "web", "network"))
        print("%7s | %-47s | %-18s | %-23s" % ("", "page (ms, %, ticks, drawn, in document)", "GTK main loop",
                                               "PSS, MiB"))
        samples = []
        mark = loaded
        page_mark = painted
        end = loaded + options.duration
        while True:
            now = time.monotonic()
            if now >= end:
                break
            time.sleep(min(options.every, end - now))
            if not app.alive():
                raise SystemExit("the program ended during the soak: %s" % app.stderr()[-2000:])
            log.read()
            now = time.monotonic()
            page_end = page_now()
            page = page_window(log, page_mark, page_end)
            ui = ui_window(log.ui_loops(mark), now - mark)
            memory = memory_by_role(app)
            samples.append({"t": now - loaded, "page": page, "ui": ui, "memory": memory})
            print("%7.0f | %9s %8s %6s %7s %9s | %9s %8s | %7s %7s %7s" % (
                now - loaded,
                (">=" if page["busy"] else "") + cell(page, "longest", "%.0f"), cell(page, "blocked", "%.1f"),
                cell(page, "over100", "%d"),
                cell(page, "rows", "%d"), cell(page, "elements", "%d"),
                cell(ui, "longest", "%.0f"), cell(ui, "blocked", "%.1f"),
                "%.0f" % memory.get("UI", 0), "%.0f" % memory.get("web", 0), "%.0f" % memory.get("network", 0)))
            sys.stdout.flush()
            mark = now
            page_mark = page_end
        # A block still going on at the end is known only once the page reports again.
        reported_until(page_mark)
        whole_page = page_window(log, painted, page_mark)
        whole_ui = ui_window(log.ui_loops(loaded), time.monotonic() - loaded)
        app.stop()
        return {"count": count, "load_s": frame["at"] / 1000 - started_wall, "load_page": load_page,
                "page": whole_page, "ui": whole_ui, "samples": samples}


def cell(values, key, form):
    return "-" if not values or values.get(key) is None else form % values[key]


def format_memory(memory):
    return ", ".join("%s %.0f MiB" % (role, memory.get(role, 0)) for role in ("UI", "web", "network"))


def summary(results, duration):
    print("\nsummary, %.0f s after the first frame with tasks (page: 50 ms timer in the page; "
          "blocked = lateness of ticks > 20 ms late; longest = the most late tick)" % duration)
    print("%-34s" % "" + "".join("%16s" % r["label"] for r in results))

    def row(label, values):
        print("%-34s" % label + "".join("%16s" % v for v in values))
    row("exec -> first frame with tasks", ["%.1f s" % r["load_s"] for r in results])
    row("page: longest block while loading", ["%.0f ms" % r["load_page"]["longest"] if r["load_page"] else "-"
                                              for r in results])
    row("page: longest block in the soak", ["%.0f ms" % r["page"]["longest"] if r["page"] else "-" for r in results])
    row("page: time blocked in the soak", ["%.1f %%" % r["page"]["blocked"] if r["page"] else "-" for r in results])
    row("page: ticks > 100 ms late", ["%d" % r["page"]["over100"] if r["page"] else "-" for r in results])
    row("page: task rows drawn in the soak", ["%d" % r["page"]["rows"] if r["page"] else "-" for r in results])
    row("GTK main loop: longest block", ["%.0f ms" % r["ui"]["longest"] if r["ui"] else "-" for r in results])
    for role in ("UI", "web", "network"):
        def pss(r, pick):
            values = [s["memory"].get(role, 0) for s in r["samples"]]
            return "%.0f" % pick(values) if values else "-"
        row("PSS %s: first / median / max MiB" % role,
            ["%s/%s/%s" % (pss(r, lambda v: v[0]), pss(r, statistics.median), pss(r, max)) for r in results])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tasks", default="5000,20000", help="comma-separated task counts (default 5000,20000)")
    parser.add_argument("--duration", type=float, default=180.0,
                        help="seconds to watch after the first frame with tasks (default 180)")
    parser.add_argument("--every", type=float, default=15.0, help="seconds per printed row (default 15)")
    parser.add_argument("--view", choices=["list", "week", "day", "timeline", "focus"], default=None,
                        help="the view to start in (default: the program's own choice)")
    parser.add_argument("--page-size", type=int, default=None,
                        help="tasks per page of the service's replies (default 100, 1,000 above 5,000 tasks)")
    parser.add_argument("--program", action="append", default=None,
                        help="the program to soak (repeatable; default: the build's own)")
    parser.add_argument("--load-timeout", type=float, default=300.0,
                        help="seconds to wait for the first frame with tasks (default 300)")
    options = parser.parse_args()
    programs = options.program or [BINARY]
    for path, what in [(p, "the program") for p in programs] + [(PROBE, "the probe (target corvane_probe)")]:
        if not os.path.exists(path):
            raise SystemExit("build %s first: %s is missing" % (what, path))
    counts = [int(c) for c in options.tasks.split(",") if c.strip()]
    print("soak of %s: %s tasks, %.0f s each, window 1600x1000 on Xvfb, software GL"
          % (", ".join("#%d %s" % (n + 1, p) for n, p in enumerate(programs)) if len(programs) > 1 else programs[0],
             ", ".join(str(c) for c in counts), options.duration))
    results = []
    for count in counts:
        for n, program in enumerate(programs):
            if len(programs) > 1:
                print("\n--- program #%d" % (n + 1))
            result = soak(count, options, len(results), program)
            result["label"] = "%d tasks" % count + (" #%d" % (n + 1) if len(programs) > 1 else "")
            results.append(result)
    summary(results, options.duration)


if __name__ == "__main__":
    main()
