#!/usr/bin/env bash
# Time from start to the first window on the screen, as whole processes
# (mapwait: posix_spawn, alternating, medians of wall and CPU time): an
# installer built with --tk whose main.tcl is tk_window.tcl beside Debian's
# wish8.6 running the same script, and the sample installer's wizard. Then
# the size that --tk adds to the sample installer.
# Usage: bench/tk_start.sh BUILDER RUNTIME. RUNS in the environment:
# rounds (50). Runs its own X server (Xvfb).
set -euo pipefail
builder=$1 runtime=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
xpid=
cleanup() {
  [ -z "$xpid" ] || kill "$xpid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cc -O2 "$here/mapwait.c" -o "$work/mapwait" -lX11
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xpid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=:$(cat "$work/display")
mkdir "$work/window"
cp "$here/tk_window.tcl" "$work/window/main.tcl"
"$builder" build --tk "$work/window" -o "$work/window.run" --runtime "$runtime" >/dev/null
"$builder" build --tk "$here/../examples" -o "$work/sample-tk.run" --runtime "$runtime" >/dev/null
"$builder" build "$here/../examples" -o "$work/sample.run" --runtime "$runtime" >/dev/null
"$work/mapwait" "${RUNS:-50}" "wish8.6=$(command -v wish8.6) $work/window/main.tcl" \
  "installer=$work/window.run" "sample-wizard=$work/sample-tk.run --prefix=$work/p"
plain=$(stat -c %s "$work/sample.run")
tk=$(stat -c %s "$work/sample-tk.run")
echo "sample installer: $plain bytes; with --tk: $tk bytes (+$(( (tk - plain) / 1024 )) KiB)"
