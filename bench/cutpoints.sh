#!/usr/bin/env bash
# The share of 4 KiB-spaced cut points of a hello installer that end with
# the fixed failure message, and how the others end. A download that stops
# early leaves the first N bytes; those inside the runtime's own bytes are
# the ones the runtime's file layout and its early size check are for.
# Usage: bench/cutpoints.sh BUILDER RUNTIME [STEP]   (prefix VELMOX_RUN for
# an emulator)
set -euo pipefail
builder=$1 runtime=$2 step=${3:-4096}
VELMOX_RUN=${VELMOX_RUN:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
message="Installer payload initialization failed. This is likely due to an incomplete or corrupt downloaded file."
mkdir "$work/hello"
echo 'puts hello' >"$work/hello/main.tcl"
$VELMOX_RUN "$builder" build "$work/hello" -o "$work/hello.run" --runtime "$runtime" >/dev/null
size=$(stat -c %s "$work/hello.run")
rsize=$(stat -c %s "$runtime")
declare -A count=()
total=0 inruntime=0 fixedruntime=0
for ((n = step; n < size; n += step)); do
  head -c "$n" "$work/hello.run" >"$work/cut"
  chmod +x "$work/cut"
  set +e
  # (timeout reports a signal as 128 + its number, without a word from the shell.)
  timeout 60 $VELMOX_RUN "$work/cut" >"$work/out" 2>"$work/err" </dev/null
  rc=$?
  set -e
  if [ "$rc" -ge 128 ]; then
    what="signal $((rc - 128))"
  elif [ "$rc" = 1 ] && [ ! -s "$work/out" ] && [ "$(cat "$work/err")" = "$message" ]; then
    what="fixed message"
  else
    what="status $rc, other output"
  fi
  count[$what]=$(( ${count[$what]:-0} + 1 ))
  total=$((total + 1))
  if [ "$n" -lt "$rsize" ]; then
    inruntime=$((inruntime + 1))
    [ "$what" = "fixed message" ] && fixedruntime=$((fixedruntime + 1))
  fi
done
echo "hello installer: $size bytes, runtime $rsize bytes; cut every $step bytes: $total cut points"
for what in "${!count[@]}"; do
  awk -v w="$what" -v c="${count[$what]}" -v t="$total" 'BEGIN { printf "  %-26s %5d  (%.1f%%)\n", w, c, 100 * c / t }'
done
awk -v f="$fixedruntime" -v t="$inruntime" \
  'BEGIN { printf "inside the runtime: %d of %d cut points end with the fixed message (%.1f%%)\n", f, t, 100 * f / t }'
