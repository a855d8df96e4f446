#!/usr/bin/env bash
# Files kept outside the archive, as whole processes side by side:
#  1. start-up of an installer carrying 1 GiB that main.tcl does not read,
#     beside a hello installer (wall, CPU, peak resident memory);
#  2. `file copy` of a 1 GiB kit file to disk beside `cp` of the same bytes
#     from a plain file (time, peak resident memory);
#  3. reading a 100 MiB compressed kit file in 64 KiB pieces beside
#     `zlib decompress` of its stored bytes whole in tclsh8.6.
# Times: spawn_alternate (posix_spawn, alternating, medians) and hyperfine
# -N for the short runs; runcmp (also medians, alternating, and peak RSS of
# the process tree) for the copies and the memory. Needs about 4 GiB of
# disk in TMPDIR.
# Usage: bench/outside_bench.sh BUILD-DIR [TCLSH]; RUNS sets the rounds of
# the short runs (200).
set -euo pipefail
build=$(cd "$1" && pwd)
tclsh=${2:-$(command -v tclsh8.6)}
runs=${RUNS:-200}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
builder=$build/velmox-build
runtime=$build/velmox
spawn=$build/bench/spawn_alternate
runcmp=$build/bench/runcmp

mkdir -p "$work/hello" "$work/big/data" "$work/packed/data"
echo 'puts hello' >"$work/hello/main.tcl"
echo 'puts hello' >"$work/big/main.tcl"
# Real bytes, not a sparse file: cp would skip the holes.
head -c 1G /dev/urandom >"$work/payload"
cp "$work/payload" "$work/big/data/payload"
"$builder" build "$work/hello" -o "$work/hello.run" --runtime "$runtime"
"$builder" build "$work/big" -o "$work/big.run" --runtime "$runtime"
ls -l "$work/hello.run" "$work/big.run"

echo "== 1. start-up: 1 GiB unread beside hello"
"$spawn" "$runs" "hello=$work/hello.run" "1GiB-unread=$work/big.run"
hyperfine -N --warmup 20 --runs "$runs" "$work/hello.run" "$work/big.run"
"$runcmp" -n 50 "hello=$work/hello.run >/dev/null" "1GiB-unread=$work/big.run >/dev/null"

echo "== 2. file copy of a 1 GiB kit file beside cp"
cat >"$work/copy.tcl" <<'TCL'
file copy [file join [::tcl::kitpath] data payload] [lindex $argv 0]
TCL
mkdir -p "$work/copier/data"
cp "$work/copy.tcl" "$work/copier/main.tcl"
ln "$work/big/data/payload" "$work/copier/data/payload" 2>/dev/null || cp "$work/big/data/payload" "$work/copier/data/"
"$builder" build "$work/copier" -o "$work/copier.run" --runtime "$runtime"
"$runcmp" -n 7 -p "rm -f $work/out" "cp=cp $work/payload $work/out" "file-copy=$work/copier.run $work/out"
cmp "$work/payload" "$work/out"

echo "== 3. 100 MiB compressed kit file in 64 KiB pieces beside zlib decompress in tclsh8.6"
# (yes ends by SIGPIPE, which pipefail would take for a failure.)
(set +o pipefail; yes 'a line of text in a file that compresses well' | head -c 100M >"$work/packed/data/text")
cat >"$work/packed/main.tcl" <<'TCL'
set f [open [file join [::tcl::kitpath] data text] rb]
set n 0
while {[set piece [read $f 65536]] ne ""} { incr n [string length $piece] }
close $f
TCL
"$builder" build "$work/packed" -o "$work/packed.run" --runtime "$runtime"
cat >"$work/compress.tcl" <<'TCL'
set f [open [lindex $argv 0] rb]; set d [read $f]; close $f
set f [open [lindex $argv 1] wb]; puts -nonewline $f [zlib compress $d 6]; close $f
TCL
"$tclsh" "$work/compress.tcl" "$work/packed/data/text" "$work/text.z"
cat >"$work/whole.tcl" <<TCL
set f [open $work/text.z rb]
set d [zlib decompress [read \$f]]
close \$f
TCL
"$builder" list -l "$work/packed.run" | grep data/text
ls -l "$work/text.z"
"$spawn" 20 "tclsh-zlib-whole=$tclsh $work/whole.tcl" "kit-64KiB-pieces=$work/packed.run"
hyperfine -N --warmup 2 --runs 20 "$tclsh $work/whole.tcl" "$work/packed.run"
"$runcmp" -n 10 "tclsh-zlib-whole=$tclsh $work/whole.tcl" "kit-64KiB-pieces=$work/packed.run"
uptime
