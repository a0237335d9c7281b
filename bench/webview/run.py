"""The workspace with thousands of tasks in WebKitGTK's own engine, beside Node for the data path.

Runs the benchmark host (bench/webview/bench_host.cpp, built as webview_bench_host) on a
private headless desktop; the host shows bench/webview/page/bench.html, which boots the real
controller over the real store and a fake platform. Prints, for the list, the timeline and the
week views, medians in milliseconds, each as the script part (markup, assignment, the
controller's own work) and the layout part (style and layout forced right after); the week's
scrolling figures are of its undated panel, and its editor is opened from an undated row:
- a full render (every round swaps the store's tasks between two sets, the same tasks under
  other ids, so every round orders them anew and draws other rows), at the top, with a task
  fewer in every other round (so the counts around the list change too), and with the list
  scrolled halfway;
- a scroll step (150 px, the controller's answer to the scroll event included) and a jump of the
  scroll bar to a third or two thirds of the list;
- opening the task editor on a shown task;
- search keystrokes through the search path (a first letter, a letter that leaves the shown
  tasks as they were, narrowing to a few rows, clearing back to every row);
- the baselines of the same run: a plain markup text of the list frame's length assigned and
  laid out the same way, and that frame's markup parsed outside the document;
- filterTodos and sortTodos over the same tasks in the web view and in Node (this folder's
  node-data.mjs), and the output of bench/page-data.bench.js.
A figure whose step was seen not to do its work (a render that drew nothing new, a scroll that
did not move, no editor opened) prints why instead of a verdict.

    /usr/bin/python3 bench/webview/run.py [--tasks N ...] [--runs N] [--rounds N] [--frontend DIR ...]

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
GOALS = {"fullRender": 50.0, "fullRenderCounts": 50.0, "fullRenderScrolled": 50.0, "scrollStep": 16.0, "scrollJump": 16.0,
         "openEditor": 16.0, "searchFirstLetter": 16.0, "searchSameResult": 16.0, "searchNarrowing": 16.0,
         "searchClearing": 16.0}
LABELS = [
    ("fullRender", "full render (other tasks)"),
    ("fullRenderCounts", "full render, other tasks and counts"),
    ("fullRenderScrolled", "full render, scrolled halfway"),
    ("scrollStep", "scroll step, 150 px"),
    ("scrollJump", "scroll bar jump to 1/3 or 2/3"),
    ("openEditor", "open the editor on a task"),
    ("searchFirstLetter", "search keystroke '' -> 'c'"),
    ("searchSameResult", "search keystroke 'writ' -> 'write'"),
    ("searchNarrowing", "search keystroke 'item 4' -> 'item 49'"),
    ("searchClearing", "search keystroke 'c' -> ''"),
]
BASELINES = [
    ("plainMarkup", "baseline: plain markup, list frame's length"),
    ("parseDetached", "baseline: list frame markup, detached parse"),
]
PARTS = ("script", "layout", "total", "worst")


def run_page(frontend, index, tasks, rounds):
    # The page's own time grows with the tasks (a render took seconds before the speed work).
    timeout = 600 + tasks // 10
    with tempfile.TemporaryDirectory(prefix="webview-bench-") as scratch:
        results = os.path.join(scratch, "results.json")
        with Desktop("webview-bench-%d" % index, size=(1600, 1000)) as desktop:
            query = "tasks=%d" % tasks + ("&rounds=%d" % rounds if rounds else "")
            host = desktop.start([HOST, ROOT, results, str(timeout), frontend, query], label="webview-bench")
            status = host.wait(timeout=timeout + 30)
        if not os.path.exists(results):
            raise SystemExit("the benchmark host wrote no results (exit status %s): %s"
                             % (status, host.stderr()[-2000:]))
        with open(results, encoding="utf-8") as handle:
            report = json.load(handle)
    if "error" in report:
        raise SystemExit("the benchmark page failed: " + report["error"])
    return report


def median_figure(figures):
    out = {part: statistics.median(f[part] for f in figures) for part in PARTS}
    reasons = [f["invalid"] for f in figures if "invalid" in f]
    if reasons:
        out["invalid"] = reasons[0]
    return out


def combine(reports):
    """Medians over runs of each run's medians; a figure invalid in any run stays invalid."""
    first = reports[0]
    views = {}
    for view, measured in first["views"].items():
        views[view] = dict(measured, figures={key: median_figure([r["views"][view]["figures"][key] for r in reports])
                                              for key in measured["figures"]})
    baselines = {key: median_figure([r["baselines"][key] for r in reports]) for key in first["baselines"]}
    data = {"baseline": statistics.median(r["dataPath"]["baseline"] for r in reports),
            "rows": [[name, statistics.median(r["dataPath"]["rows"][i][1] for r in reports)]
                     for i, (name, _) in enumerate(first["dataPath"]["rows"])]}
    return dict(first, views=views, baselines=baselines, dataPath=data)


def verdict(key, figure):
    if "invalid" in figure:
        return "not measured: " + figure["invalid"]
    goal = GOALS.get(key)
    if goal is None:
        return ""
    return "< %g ms: %s" % (goal, "met" if figure["total"] < goal and figure["worst"] < goal * 2 else "missed")


def node_data_path(tasks):
    out = subprocess.run(["node", os.path.join(HERE, "node-data.mjs"), str(tasks)], check=True, capture_output=True,
                         text=True)
    return json.loads(out.stdout)


def print_page(report, runs):
    print("workspace in the web view: WebKitGTK %s" % report["webkit"])
    print("%d tasks, window %dx%d, medians of %d rounds over %d run(s); 'worst' is the slowest round"
          % (report["tasks"], report["window"][0], report["window"][1], report["rounds"], runs))
    for view, measured in report["views"].items():
        frame = measured["frame"]
        print()
        print("%s view: %d characters of markup, %d elements (%d svg), %d rows drawn, list size told %d, "
              "scroll height %d px" % (view, frame["markupLength"], frame["elements"], frame["svgElements"],
                                       frame["rows"], frame["listSize"], frame["scrollHeight"]))
        print("%-40s %6s %9s %9s %9s %9s  %s" % ("", "rows", "script", "layout", "total", "worst", "goal"))
        for key, label in LABELS:
            f = measured["figures"][key]
            shown = measured["rows"].get(key, "")
            print("%-40s %6s %9.1f %9.1f %9.1f %9.1f  %s"
                  % (label, shown, f["script"], f["layout"], f["total"], f["worst"], verdict(key, f)))
    print()
    for key, label in BASELINES:
        f = report["baselines"][key]
        print("%-47s %9.1f %9.1f %9.1f %9.1f" % (label, f["script"], f["layout"], f["total"], f["worst"]))


def print_data_path(report):
    node = node_data_path(report["tasks"])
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
    print("%-50s" % "" + "".join("%18s" % ("[%d]" % i) for i in range(len(sources))))
    for view in reports[0]["views"]:
        for key, label in LABELS:
            first = reports[0]["views"][view]["figures"][key]["total"]
            totals = [r["views"][view]["figures"][key]["total"] for r in reports]
            cells = "".join("%9.1f (x%5s)" % (total, "%.2f" % (total / first) if first else "-") for total in totals)
            print("%-50s%s" % ("%s: %s" % (view, label), cells))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tasks", type=int, action="append", default=None,
                        help="how many tasks (default: 5,000 and 20,000); give it again for more sizes")
    parser.add_argument("--runs", type=int, default=1, help="fresh desktops to run the page on, per source tree")
    parser.add_argument("--rounds", type=int, default=0, help="timed rounds per figure (default: the page's own)")
    parser.add_argument("--frontend", action="append", default=None,
                        help="a front-end folder to measure (default: this tree's frontend/); give it again to "
                             "compare in one run, for example with the frontend/ of an earlier commit's worktree")
    args = parser.parse_args()
    if not os.access(HOST, os.X_OK):
        raise SystemExit("build the benchmark host first: cmake --build build --target webview_bench_host")
    runs = max(1, args.runs)
    sources = [os.path.abspath(path) for path in (args.frontend or [os.path.join(ROOT, "frontend")])]

    page = 0
    for tasks in args.tasks or [5000, 20000]:
        # The runs of the front ends alternate, so a change in the machine's load falls on all of them.
        measured = [[] for _ in sources]
        for _ in range(runs):
            for i, source in enumerate(sources):
                measured[i].append(run_page(source, page, tasks, args.rounds))
                page += 1
        reports = [combine(m) for m in measured]
        for source, report in zip(sources, reports):
            print("=== %s, %d tasks" % (source, tasks))
            print_page(report, runs)
            print_data_path(report)
            print()
        if len(sources) > 1:
            print_comparison(sources, reports)
            print()
        sys.stdout.flush()

    print("bench/page-data.bench.js in Node, same run:")
    sys.stdout.flush()
    subprocess.run(["node", os.path.join(ROOT, "bench", "page-data.bench.js")], check=True)


if __name__ == "__main__":
    main()
