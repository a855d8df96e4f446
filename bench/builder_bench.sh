#!/bin/sh
# The builder beside the tools an author would compare it with, as whole
# processes taking turns (bench/runcmp.c):
#  1. building an installer from a 100 MiB folder of 2,000 files beside
#     `tar czf` (target: at most 0.3 times the wall time) and beside
#     `tar cf - | pigz` with as many threads (target: at most 1.0 times);
#     the builder's peak memory (target: at most 32 MiB + 4 MiB a thread);
#  2. extracting 100,000 small files beside `tar xf` of the same files
#     (target: at most 1.5 times).
# Usage: builder_bench.sh BUILDER RUNTIME RUNCMP ?RUNS?  (in a scratch folder)
set -eu
builder=$1 runtime=$2 runcmp=$3 runs=${4:-5}
here=$(cd "$(dirname "$0")" && pwd)
work=$(pwd)/velmox-builder-bench
mkdir -p "$work"
threads=$(nproc)
tclsh8.6 "$here/make-folders.tcl" big "$work/big"
tclsh8.6 "$here/make-folders.tcl" many "$work/many"

echo "== 1. build from 100 MiB in 2,000 files, $threads threads"
"$runcmp" -n "$runs" \
  "tar-czf=tar czf $work/big.tgz -C $work/big ." \
  "tar-pigz=tar cf - -C $work/big . | pigz -p $threads > $work/big-pigz.tgz" \
  "build=$builder build $work/big -o $work/big.run --runtime $runtime --threads $threads" | tee "$work/build.txt"
rss=$(awk '$1 == "build" && $2 ~ /^[0-9.]+$/ { print $4 }' "$work/build.txt")
limit=$(( (32 + 4 * threads) * 1024 ))
echo "build peak memory: $rss KiB (target: at most $limit KiB) $([ "$rss" -le "$limit" ] && echo ok || echo MISSED)"
awk '/^build \/ tar-czf:/ { print "target build / tar czf <= 0.3:", ($5 + 0 <= 0.3 ? "ok" : "MISSED") }
     /^build \/ tar-pigz:/ { print "target build / tar | pigz <= 1.0:", ($5 + 0 <= 1.0 ? "ok" : "MISSED") }' \
  "$work/build.txt"
ls -l "$work/big.tgz" "$work/big-pigz.tgz" "$work/big.run" | awk '{ print $5, $9 }'

echo "== 2. extract 100,000 small files"
[ -f "$work/many.tar" ] || tar cf "$work/many.tar" -C "$work/many" .
"$builder" build "$work/many" -o "$work/many.run" --runtime "$runtime" --force
"$runcmp" -n "$runs" -p "rm -rf $work/out && mkdir $work/out && sync" \
  "tar-xf=tar xf $work/many.tar -C $work/out" \
  "extract=$builder extract $work/many.run $work/out" | tee "$work/extract.txt"
awk '/^extract \/ tar-xf:/ { print "target extract / tar xf <= 1.5:", ($5 + 0 <= 1.5 ? "ok" : "MISSED") }' \
  "$work/extract.txt"
