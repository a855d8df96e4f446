#!/usr/bin/env bash
# Builds the libFuzzer programs (clang, AddressSanitizer, UBSan) and runs
# each target for a chosen time, several at once. Not part of CI.
#
# Usage: bench/fuzz.sh [SECONDS [PARALLEL [TARGET...]]]
#   SECONDS   run time per target (default 1800)
#   PARALLEL  targets run at the same time (default 3)
#   TARGET    datafile structure zlib locator (default: all that are built)
# Environment: FUZZ_OUT (default build/fuzz-run): corpora, logs, findings;
#   FUZZ_BUILD (default build/fuzz): the build tree;
#   FUZZ_INSTALLERS: installers whose archives and tails join the seeds.
# Findings land in $FUZZ_OUT/findings/TARGET/; reproduce one with
#   $FUZZ_BUILD/fuzz/fuzz-TARGET FILE
# and keep it as a regression under fuzz/regressions/TARGET/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-1800}
parallel=${2:-3}
shift $(( $# < 2 ? $# : 2 ))
build=${FUZZ_BUILD:-$top/build/fuzz}
out=${FUZZ_OUT:-$top/build/fuzz-run}
fixtures=$top/mk/tests/fixtures

CC=clang-14 CXX=clang++-14 cmake -S "$top" -B "$build" -DVELMOX_ARCH=x86_64 -DVELMOX_FUZZ=ON >/dev/null
targets=("$@")
if [ ${#targets[@]} = 0 ]; then targets=(datafile structure zlib locator); fi
mkdir -p "$out"
built=()
for t in "${targets[@]}"; do
  if cmake --build "$build" -j "$parallel" --target "fuzz-$t" >"$out/build-$t.log" 2>&1; then
    built+=("$t")
  else
    echo "fuzz.sh: fuzz-$t does not build (see $out/build-$t.log), skipped" >&2
  fi
done

# Seeds: the committed ones, the fixture datafiles (with the control byte of
# the datafile target), and the archives and last 32 KiB + 16 bytes of the
# given installers.
for t in "${built[@]}"; do
  mkdir -p "$out/corpus/$t" "$out/findings/$t"
  cp -n "$top/fuzz/seeds/$t/"* "$out/corpus/$t/" 2>/dev/null || true
  cp -n "$top/fuzz/regressions/$t/"* "$out/corpus/$t/" 2>/dev/null || true
  rm -f "$out/corpus/$t/.keep"
done
if [ -d "$out/corpus/datafile" ]; then
  for f in "$fixtures"/*.mk; do
    { printf '\0'; cat "$f"; } >"$out/corpus/datafile/fixture-$(basename "$f")"
  done
fi
for inst in ${FUZZ_INSTALLERS:-}; do
  tclsh8.6 "$top/bench/fuzz-seeds.tcl" "$inst" "$out/corpus"
done

# Per-target limits: the datafile reader must not make a single allocation
# beyond 64 MiB for inputs of this size.
declare -A opts=(
  [datafile]="-malloc_limit_mb=64"
  [structure]="-max_len=1024"
  [zlib]="-max_len=4096"
  [locator]="-max_len=33000"
)

run() {
  local t=$1
  (cd "$out/findings/$t" &&
    "$build/fuzz/fuzz-$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 ${opts[$t]:-} "$out/corpus/$t" >"$out/$t.log" 2>&1) || true
}

echo "fuzz.sh: ${built[*]} for ${secs}s each, $parallel at a time; logs in $out"
running=0
for t in "${built[@]}"; do
  run "$t" &
  running=$((running + 1))
  if [ $running -ge "$parallel" ]; then wait -n; running=$((running - 1)); fi
done
wait

printf '%-10s %10s %8s %8s %s\n' target runs secs exec/s findings
for t in "${built[@]}"; do
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$t.log" | tail -1)
  took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$out/$t.log" | tail -1)
  persec=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$out/$t.log" | tail -1)
  found=$(find "$out/findings/$t" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  printf '%-10s %10s %8s %8s %s\n' "$t" "${runs:-?}" "${took:-?}" "${persec:-?}" "$found"
done
