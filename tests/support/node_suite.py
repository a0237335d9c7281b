"""Runs one page-test file with Node's test runner and fails when it ran nothing.

    python3 node_suite.py NODE FILE

Node's runner exits 0 for a file without tests (it reports the file itself as one passing
test) and for tests that were skipped or marked todo; a suite that silently stops testing
must fail instead. The runner's TAP output is passed through unchanged."""

import os
import re
import subprocess
import sys

RESULT = re.compile(r"^\s*(?:not )?ok \d+ - (.*?)(?:\s+#\s*(SKIP|TODO)\b.*)?$", re.I)


def main():
    node, suite = sys.argv[1], sys.argv[2]
    run = subprocess.run([node, "--test", "--test-reporter=tap", suite], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True)
    sys.stdout.write(run.stdout)
    sys.stdout.flush()
    ran, unrun, failed = 0, [], False
    for line in run.stdout.splitlines():
        match = RESULT.match(line)
        if not match:
            continue
        name, directive = match.group(1), match.group(2)
        failed = failed or line.lstrip().startswith("not ok")
        if directive:
            unrun.append("%s (%s)" % (name, directive.upper()))
        elif os.path.abspath(name) != os.path.abspath(suite):
            ran += 1
    if run.returncode != 0 or failed:
        return run.returncode or 1
    if unrun:
        print("node_suite: tests that did not run: " + ", ".join(unrun), file=sys.stderr)
        return 1
    if ran == 0:
        print("node_suite: %s ran no tests" % suite, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
