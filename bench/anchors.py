"""Start-up of the real program beside WebKitGTK's bare browser window, through the shared
side-by-side script anchors.sh (not part of this repository; --anchors names it).

Starts the local List service and seeds it with --items tasks (default 400, the number of
items on the script's own page) before the script runs, so neither the service's start nor
the seeding is inside a measured run; each run of the program (bench/anchors-app.sh) is
signed in to it and execs the program. Then runs

    anchors.sh --only ours,floor --visual --runs N --ours bench/anchors-app.sh
               --ours-title '^CorvaneReady$' [further options for anchors.sh]

and prints its table with the ratios against the floor and the goals (start to visually
complete <= 1.15x, CPU <= 1.5x, RSS <= 1.15x).

    /usr/bin/python3 bench/anchors.py [--anchors PATH] [--runs 5] [--items 400] [-- anchors options]

Figures only; nothing is asserted.
"""

import argparse
import csv
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, HERE)

from headless import build_dir  # noqa: E402
from list_account import seed_tasks, settings_text  # noqa: E402
from local_service import LocalService  # noqa: E402

GOALS = [("vc_ms", "start -> visually complete", 1.15), ("cpu_app_s", "CPU s of the app tree", 1.5),
         ("rss_app", "RSS of the app tree", 1.15), ("ready_ms", "start -> first frame with tasks (title)", None),
         ("map_ms", "start -> window mapped", None), ("pss_app", "PSS of the app tree", None)]


def default_anchors():
    for path in (os.path.join(ROOT, "..", "shared", "bench", "anchors.sh"),
                 os.path.join(ROOT, "..", "..", "shared", "bench", "anchors.sh")):
        if os.path.exists(path):
            return os.path.abspath(path)
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--anchors", default=default_anchors(), help="path of anchors.sh")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--items", type=int, default=400)
    parser.add_argument("rest", nargs="*", help="further options for anchors.sh (after --)")
    options = parser.parse_args()
    if not options.anchors:
        raise SystemExit("name the side-by-side script with --anchors PATH")
    build = os.path.abspath(build_dir())
    with LocalService() as service, tempfile.TemporaryDirectory(prefix="corvane-anchors-") as scratch:
        token = seed_tasks(service, options.items)
        settings = os.path.join(scratch, "settings.json")
        with open(settings, "w", encoding="utf-8") as handle:
            handle.write(settings_text(service, token))
        out = os.path.join(scratch, "out")
        command = ["bash", options.anchors, "--only", "ours,floor", "--visual", "--runs", str(options.runs),
                   "--items", str(options.items), "--ours", os.path.join(HERE, "anchors-app.sh"),
                   "--ours-title", "^CorvaneReady$", "--env", "CORVANE_BUILD_DIR=" + build,
                   "--env", "CORVANE_ANCHORS_SETTINGS=" + settings, "--out", out] + options.rest
        print(" ".join(command))
        sys.stdout.flush()
        subprocess.run(command, check=True)
        with open(os.path.join(out, "runs.csv"), encoding="utf-8") as handle:
            rows = [r for r in csv.DictReader(handle) if r["status"] == "ok"]
    print("\nmedians, ours against the floor (the bare WebKitGTK window on a %d-item page)" % options.items)
    for key, label, goal in GOALS:
        ours = [float(r[key]) for r in rows if r["subject"] == "ours" and r[key]]
        floor = [float(r[key]) for r in rows if r["subject"] == "floor" and r[key]]
        if not ours or not floor:
            print("  %-42s n/a" % label)
            continue
        ratio = statistics.median(ours) / statistics.median(floor)
        verdict = "" if goal is None else ("goal <= %.2fx: %s" % (goal, "met" if ratio <= goal else "missed"))
        print("  %-42s %9.2f %9.2f  %5.2fx  %s" % (label, statistics.median(ours), statistics.median(floor),
                                                  ratio, verdict))


if __name__ == "__main__":
    main()
