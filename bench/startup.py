"""Start-up figures of the program on a private headless desktop (Xvfb, software GL).

Prints, as medians over a few runs, each run on a fresh desktop and a fresh HOME:
- the real program: exec → window mapped, exec → first paint of the page (found through
  AT-SPI), and the PSS of the UI, web and network processes once the page has settled;
- exec → the page's first script, measured with the test host (tests/shell/shell_host), which
  runs the real shell and context, on the real start page with one reporting script put in
  front of its own scripts; and the same on a bare page as the baseline in this run, so the
  ratio shows what the real page adds to the shell's own cost.

    /usr/bin/python3 bench/startup.py [--runs N]

Figures only; nothing is asserted (these machines are shared and noisy).
"""

import argparse
import json
import os
import re
import statistics
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

from headless import Desktop, HeadlessError, build_dir, wait_for  # noqa: E402

BINARY = os.path.join(build_dir(), "src", "corvane")
HOST = os.path.join(build_dir(), "tests", "shell", "shell_host")
PROCESS_NAMES = {"corvane": "UI", "WebKitWebProces": "web", "WebKitNetworkPr": "network"}

FIRST_SCRIPT = """const firstScriptAt = Date.now();
window.__DESKTOP__.invoke('test_report', { name: 'first_script', value: firstScriptAt })
  .then(() => window.__DESKTOP__.invoke('test_finish'));
"""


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
    out = {}
    for pid in program.session_members():
        role = PROCESS_NAMES.get(comm(pid))
        if role:
            size = pss_kib(pid)
            if size is not None:
                out[role] = out.get(role, 0) + size
    return out


def settled_memory(program, timeout=10.0):
    """PSS per process once two samples 250 ms apart differ by less than 1 % in total."""
    last = {}
    deadline = time.monotonic() + timeout
    while True:
        now = memory_by_role(program)
        if len(now) == 3 and last and abs(sum(now.values()) - sum(last.values())) < 0.01 * sum(now.values()):
            return now
        if time.monotonic() > deadline:
            return now
        last = now
        time.sleep(0.25)


def real_program_run(index):
    with Desktop("bench_startup_%d" % index, size=(1920, 1080)) as desktop:
        a11y = desktop.accessibility()
        started = time.monotonic()
        app = desktop.start([BINARY])
        wait_for(lambda: desktop.windows("List"), 30, "the window", interval=0.005)
        mapped = time.monotonic() - started
        a11y.wait_for_app("corvane")

        def painted():
            return (a11y.find(role="heading", name="Corvane", states={"showing"})
                    or a11y.find(attributes={"tag": "header"}, states={"showing"}))
        wait_for(painted, 30, "the first paint", interval=0.01)
        paint = time.monotonic() - started
        memory = settled_memory(app)
        return {"mapped_ms": mapped * 1000, "paint_ms": paint * 1000, "pss_kib": memory}


def host_pages(real):
    """A page folder for the test host: the real start page with the reporting script first,
    or a bare page with only that script."""
    folder = tempfile.mkdtemp(prefix="corvane-bench-pages-")
    with open(os.path.join(folder, "first-script.js"), "w", encoding="utf-8") as handle:
        handle.write(FIRST_SCRIPT)
    if real:
        with open(os.path.join(ROOT, "frontend", "index.html"), encoding="utf-8") as handle:
            page = handle.read()
        # Every address of the real page goes to the embedded files under /real/.
        page = re.sub(r'(src|href)="\./', r'\1="/real/', page)
        page = page.replace("<script ", '<script src="./first-script.js"></script>\n<script ', 1)
    else:
        page = '<!doctype html><title>bare</title><script src="./first-script.js"></script>'
    with open(os.path.join(folder, "index.html"), "w", encoding="utf-8") as handle:
        handle.write(page)
    return folder


def first_script_run(index, real):
    pages = host_pages(real)
    try:
        with Desktop("bench_first_script_%d" % index, size=(1920, 1080)) as desktop:
            results = os.path.join(desktop.folder, "results.json")
            started = time.time()
            host = desktop.start([HOST, pages, results, "60"])
            status = host.wait(timeout=90)
            if status != 0:
                raise HeadlessError("the test host ended with %s: %s" % (status, host.stderr()))
            with open(results, encoding="utf-8") as handle:
                first = json.load(handle)["cases"]["first_script"]
        return first - started * 1000
    finally:
        for name in os.listdir(pages):
            os.remove(os.path.join(pages, name))
        os.rmdir(pages)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    options = parser.parse_args()

    runs = [real_program_run(i) for i in range(options.runs)]
    real_first = []
    bare_first = []
    for i in range(options.runs):  # interleaved, so both see the same machine load
        real_first.append(first_script_run(i, real=True))
        bare_first.append(first_script_run(i, real=False))

    def median(values):
        return statistics.median(values)

    print("start-up of %s, median of %d runs (Xvfb 1920x1080, software GL)" % (BINARY, options.runs))
    print("  exec -> window mapped          %7.0f ms" % median([r["mapped_ms"] for r in runs]))
    print("  exec -> first paint (AT-SPI)   %7.0f ms" % median([r["paint_ms"] for r in runs]))
    print("  exec -> first script, real page %6.0f ms" % median(real_first))
    print("  exec -> first script, bare page %6.0f ms   (baseline; ratio %.2f)"
          % (median(bare_first), median(real_first) / median(bare_first)))
    print("PSS after load, median")
    total = 0
    for role in ("UI", "web", "network"):
        sizes = [r["pss_kib"].get(role, 0) for r in runs]
        total += median(sizes)
        print("  %-8s %7.1f MB" % (role, median(sizes) / 1024))
    print("  %-8s %7.1f MB" % ("total", total / 1024))


if __name__ == "__main__":
    main()
