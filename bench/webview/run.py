"""The workspace with 5,000 tasks in WebKitGTK's own engine, beside Node for the data path.

Runs the benchmark host (bench/webview/bench_host.cpp, built as webview_bench_host) on a
private headless desktop; the host shows bench/webview/page/bench.html, which boots the real
controller over the real store and a fake platform. Prints medians in milliseconds:
- a full render of the list view (also scrolled, and with a fifth of the rows), as the script
  part (markup, assignment, the controller's own work) and the layout part (style and layout
  forced right after); with the list scrolled, the controller's restoring of the offset lays
  the frame out within the script part;
- search keystrokes through the search path (a first letter, a letter that leaves the shown
  tasks as they were, narrowing to a few rows, clearing back to every row);
- the baselines of the same run: a plain markup text of the frame's length assigned and laid
  out the same way, and the frame's markup parsed outside the document;
- filterTodos and sortTodos over the same tasks in the web view and in Node (this folder's
  node-data.mjs), and the output of bench/page-data.bench.js.

    /usr/bin/python3 bench/webview/run.py [--runs N] [--frontend DIR ...]

Builds nothing (build the webview_bench_host target first). Figures only; nothing is
asserted, since these machines are shared and noisy.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

from headless import Desktop, build_dir  # noqa: E402

HOST = os.path.join(build_dir(), "bench", "webview_bench_host")
GOALS = {"fullRender": 50.0, "searchFirstLetter": 16.0, "searchSameResult": 16.0, "searchNarrowing": 16.0,
         "searchClearing": 16.0}
LABELS = [
    ("fullRender", "full render, list view"),
    ("fullRenderScrolled", "full render, list scrolled halfway"),
    ("fullRenderFifth", "full render, query 'write' (a fifth)"),
    ("searchFirstLetter", "search keystroke '' -> 'c'"),
    ("searchSameResult", "search keystroke 'writ' -> 'write'"),
    ("searchNarrowing", "search keystroke 'item 4' -> 'item 49'"),
    ("searchClearing", "search keystroke 'c' -> ''"),
    ("plainMarkup", "baseline: plain markup, same length"),
    ("parseDetached", "baseline: frame markup, detached parse"),
]


def run_page(frontend, index):
    with tempfile.TemporaryDirectory(prefix="webview-bench-") as scratch:
        results = os.path.join(scratch, "results.json")
        with Desktop("webview-bench-%d" % index, size=(1600, 1000)) as desktop:
            host = desktop.start([HOST, ROOT, results, "600", frontend], label="webview-bench")
            status = host.wait(timeout=630)
        if not os.path.exists(results):
            raise SystemExit("the benchmark host wrote no results (exit status %s): %s"
                             % (status, host.stderr()[-2000:]))
        with open(results, encoding="utf-8") as handle:
            report = json.load(handle)
    if "error" in report:
        raise SystemExit("the benchmark page failed: " + report["error"])
    return report


def combine(reports):
    """Medians over runs of each run's medians."""
    first = reports[0]
    figures = {}
    for key in first["figures"]:
        figures[key] = {part: statistics.median(r["figures"][key][part] for r in reports)
                        for part in ("script", "layout", "total")}
    data = {"baseline": statistics.median(r["dataPath"]["baseline"] for r in reports),
            "rows": [[name, statistics.median(r["dataPath"]["rows"][i][1] for r in reports)]
                     for i, (name, _) in enumerate(first["dataPath"]["rows"])]}
    return dict(first, figures=figures, dataPath=data)


def node_data_path():
    out = subprocess.run(["node", os.path.join(HERE, "node-data.mjs")], check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def print_page(report, runs):
    figures = report["figures"]
    frame = report["frame"]
    plain = figures["plainMarkup"]["total"]
    print("workspace in the web view: WebKitGTK %s" % report["webkit"])
    print("%d tasks, window %dx%d, medians of %d rounds over %d run(s)"
          % (report["tasks"], report["window"][0], report["window"][1], report["rounds"], runs))
    print("frame: %d characters of markup, %d elements (%d svg), %d rows"
          % (frame["markupLength"], frame["elements"], frame["svgElements"], frame["rows"]))
    print()
    print("%-42s %6s %9s %9s %9s %9s  %s" % ("", "rows", "script", "layout", "total", "x plain", "goal"))
    for key, label in LABELS:
        f = figures[key]
        goal = GOALS.get(key)
        verdict = "" if goal is None else ("< %g ms: %s" % (goal, "met" if f["total"] < goal else "missed"))
        shown = report["rows"].get(key, frame["rows"] if key.startswith("fullRender") else None)
        print("%-42s %6s %9.1f %9.1f %9.1f %9.2f  %s"
              % (label, "" if shown is None else shown, f["script"], f["layout"], f["total"], f["total"] / plain,
                 verdict))


def print_data_path(report):
    node = node_data_path()
    print()
    print("data path, %d tasks (goal for filter+sort: < 20 ms); x = ratio to each engine's plain title sort"
          % report["tasks"])
    web = report["dataPath"]
    print("%-36s %22s %22s" % ("", "WebKitGTK " + report["webkit"], node["engine"]))
    rows = [("baseline: plain title sort", web["baseline"], node["dataPath"]["baseline"])]
    rows += [(name, ms, node["dataPath"]["rows"][i][1]) for i, (name, ms) in enumerate(web["rows"])]
    for name, web_ms, node_ms in rows:
        print("%-36s %8.2f ms (x%6.2f) %12.2f ms (x%6.2f)"
              % (name, web_ms, web_ms / web["baseline"], node_ms, node_ms / node["dataPath"]["baseline"]))


def print_comparison(sources, reports):
    """Total ms per figure for each front end, and each one's ratio to the first."""
    print()
    print("the same figures for each front end (total ms; ratio to the first)")
    for i, source in enumerate(sources):
        print("  [%d] %s" % (i, source))
    print("%-42s" % "" + "".join("%18s" % ("[%d]" % i) for i in range(len(sources))))
    for key, label in LABELS:
        first = reports[0]["figures"][key]["total"]
        cells = "".join("%9.1f (x%5.2f)" % (r["figures"][key]["total"], r["figures"][key]["total"] / first)
                        for r in reports)
        print("%-42s%s" % (label, cells))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=1, help="fresh desktops to run the page on, per source tree")
    parser.add_argument("--frontend", action="append", default=None,
                        help="a front-end folder to measure (default: this tree's frontend/); give it again to "
                             "compare in one run, for example with the frontend/ of an earlier commit's worktree")
    args = parser.parse_args()
    if not os.access(HOST, os.X_OK):
        raise SystemExit("build the benchmark host first: cmake --build build --target webview_bench_host")
    runs = max(1, args.runs)
    sources = [os.path.abspath(path) for path in (args.frontend or [os.path.join(ROOT, "frontend")])]

    reports = []
    for s, source in enumerate(sources):
        reports.append(combine([run_page(source, s * runs + i) for i in range(runs)]))
    for source, report in zip(sources, reports):
        if len(sources) > 1:
            print("=== %s" % source)
        print_page(report, runs)
        print_data_path(report)
        print()
    if len(sources) > 1:
        print_comparison(sources, reports)
        print()

    print("bench/page-data.bench.js in Node, same run:")
    sys.stdout.flush()
    subprocess.run(["node", os.path.join(ROOT, "bench", "page-data.bench.js")], check=True)


if __name__ == "__main__":
    main()
