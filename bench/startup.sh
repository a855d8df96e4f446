#!/usr/bin/env bash
# Start-up of a hello installer beside stock tclsh8.6 running the same
# main.tcl from disk, as whole processes: spawn_alternate (posix_spawn,
# alternating, medians of wall and CPU time) and hyperfine.
# Usage: bench/startup.sh SPAWN_ALTERNATE TCLSH BUILDER RUNTIME [BUILDER RUNTIME]...
# Each builder/runtime pair makes one installer (a "before" and an "after"
# build can be compared in one run). RUNS in the environment: rounds (500).
set -euo pipefail
spawn=$1 tclsh=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/hello"
echo 'puts hello' >"$work/hello/main.tcl"
commands=("tclsh8.6=$tclsh $work/hello/main.tcl")
hyper=("$tclsh $work/hello/main.tcl")
n=0
while [ $# -ge 2 ]; do
  n=$((n + 1))
  "$1" build "$work/hello" -o "$work/hello$n.run" --runtime "$2" >/dev/null
  commands+=("installer$n=$work/hello$n.run")
  hyper+=("$work/hello$n.run")
  shift 2
done
"$spawn" "${RUNS:-500}" "${commands[@]}"
if command -v hyperfine >/dev/null; then
  hyperfine -N --warmup 20 --runs "${RUNS:-500}" "${hyper[@]}"
fi
