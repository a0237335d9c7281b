#!/bin/sh
# The real program as the "ours" subject of the side-by-side start-up script (anchors.sh):
# signs the run's private config folder in to a local List service that is already running
# (started and seeded outside the measured process tree by bench/anchors.py, which passes
# CORVANE_ANCHORS_SETTINGS), then execs the program, so the measured process is the program
# itself. The probe library (bench/probe) mirrors the page's title into the window title and
# adds one page script that sets the title "CorvaneReady" once the first frame with tasks has
# been painted: that title is what the script waits for.
set -eu
build=${CORVANE_BUILD_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build}
here=$(cd "$(dirname "$0")" && pwd)
folder=${XDG_CONFIG_HOME:-$HOME/.config}/org.tarnwick.list
# A returning user's runs start from the warm-up run's folders: keep what the program wrote.
if [ ! -e "$folder/settings.json" ]; then
  mkdir -p "$folder"
  (umask 077 && cp "$CORVANE_ANCHORS_SETTINGS" "$folder/settings.json")
fi
export LD_PRELOAD="$build/bench/libcorvane_probe.so"
export CORVANE_PROBE_SCRIPT="$here/probe/page-probe.js"
export CORVANE_PROBE_OPTIONS='{"readyTitle":"CorvaneReady"}'
exec "$build/src/corvane"
