#!/usr/bin/env bash
# What the installers' checks cost, each beside the same without checks
# (installers made with VELMOX_BUILD_NO_CHECKS=1, which leaves the checksums
# out), timed as whole processes by spawn_alternate (posix_spawn,
# alternating), with the ratio of the medians:
#  1. start-up of a hello installer (target: at most 1.03 times);
#  2. reading a 100 MiB stored file from a kit (target: at most 1.05 times);
#  3. building an installer from a 100 MiB folder (target: at most 1.05 times);
#  4. verify of a 100 MiB installer on one core (target: at most 0.5 s).
# Usage: bench/integrity_bench.sh BUILD-DIR [RUNS]   (e.g. build/x86_64)
# (spawn_alternate runs commands by full path: env and taskset are looked up.)
set -euo pipefail
build=$(cd "$1" && pwd)
runs=${2:-200}
top=$(cd "$(dirname "$0")/.." && pwd)
work=${BENCH_WORK:-$build/bench/integrity-work}
mkdir -p "$work"
builder=$build/velmox-build runtime=$build/velmox alternate=$build/bench/spawn_alternate
echo "machine: $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg)"
# compare RUNS A COMMAND-A B COMMAND-B (commands are split at spaces)
compare() {
  "$alternate" "$1" "$2=$3" "$4=$5" | tee "$work/last"
  awk -v a="$2" -v b="$4" '$1 == a { wa = $2; ca = $3 } $1 == b { wb = $2; cb = $3 }
    END { printf "ratio %s/%s: wall %.3f, CPU %.3f\n", b, a, wb / wa, cb / ca }' "$work/last"
}

mkdir -p "$work/hello"
echo 'puts hello' >"$work/hello/main.tcl"
"$builder" build "$work/hello" -o "$work/hello.run" --runtime "$runtime"
VELMOX_BUILD_NO_CHECKS=1 "$builder" build "$work/hello" -o "$work/hello-off.run" --runtime "$runtime"
echo "1. hello installer start-up, without checks (A) and with (B), target B/A <= 1.03:"
compare "$runs" off "$work/hello-off.run" on "$work/hello.run"

mkdir -p "$work/big"
[ -s "$work/big/big.bin" ] || head -c $((100 << 20)) /dev/urandom >"$work/big/big.bin"
cat >"$work/big/main.tcl" <<'TCL'
set f [open [file join [::tcl::kitpath] big.bin] rb]
set n [string length [read $f]]
close $f
TCL
"$builder" build "$work/big" -o "$work/big.run" --runtime "$runtime"
VELMOX_BUILD_NO_CHECKS=1 "$builder" build "$work/big" -o "$work/big-off.run" --runtime "$runtime"
echo "2. reading a 100 MiB stored file, without checks (A) and with (B), target B/A <= 1.05:"
compare $((runs / 10)) off "$work/big-off.run" on "$work/big.run"

# The folder of the installer benchmark: 2,000 files, 100 MiB, text and
# random bytes; made here when that benchmark has not made it.
data=$build/bench/velmox-installers-bench/data
if [ ! -e "$data/.complete" ]; then
  data=$work/data
  if [ ! -e "$data/.complete" ]; then
    rm -rf "$data"
    for i in $(seq 0 1999); do
      mkdir -p "$data/d$((i % 40))"
      if [ $((i % 5)) -lt 3 ]; then
        head -c $(((1024 + (i * 7919) % 104000) * 3 / 4)) /dev/urandom | base64 -w 76 >"$data/d$((i % 40))/f$i.dat"
      else
        head -c $((1024 + (i * 7919) % 104000)) /dev/urandom >"$data/d$((i % 40))/f$i.dat"
      fi
    done
    echo 'puts "a big installer"' >"$data/main.tcl"
    touch "$data/.complete"
  fi
fi
echo "3. building from a 100 MiB folder, without checksums (A) and with (B), target B/A <= 1.05:"
compare 5 off "$(command -v env) VELMOX_BUILD_NO_CHECKS=1 $builder build $data -o $work/data-off.run --runtime $runtime" \
  on "$builder build $data -o $work/data.run --runtime $runtime"

echo "4. verify of the 100 MiB installer on one core (A), target <= 500 ms:"
"$alternate" 10 "verify=$(command -v taskset) -c 0 $builder verify $work/big.run"
