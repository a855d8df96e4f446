#!/usr/bin/env bash
# The long case: an installer whose kit holds a 3 GiB file, stored as it is
# (so the installer passes 2 GiB, signed) and one compressed, built,
# verified and read through the installer: whole in pieces, and with seeks
# past 2 GiB.
# Run for each architecture: bench/outside_3g.sh build/x86_64, then
# build/i386 (RUN="qemu-i386 -L /" where the kernel cannot run i386
# programs). Needs about 7 GiB of disk in TMPDIR; takes minutes.
# BUILDER names another velmox-build (a native one, when the emulator would
# take the better part of an hour to pack 3 GiB): the installers it makes
# for this build's runtime are the same.
set -euo pipefail
build=$(cd "$1" && pwd)
read -r -a run <<<"${RUN:-}"
if [ -n "${BUILDER:-}" ]; then
  builder=("$BUILDER")
else
  builder=("${run[@]}" "$build/velmox-build")
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/kit/data"
truncate -s 3G "$work/kit/data/huge"
printf 'the last bytes' | dd of="$work/kit/data/huge" bs=1 seek=$((3 * 1024 * 1024 * 1024 - 14)) conv=notrunc 2>/dev/null
cat >"$work/kit/main.tcl" <<'TCL'
set f [open [file join [::tcl::kitpath] data huge] rb]
set n 0
while {[set piece [read $f 1048576]] ne ""} { incr n [string length $piece] }
seek $f -14 end
set last [read $f]
seek $f [expr {(2 << 30) + 5}]
binary scan [read $f 4] H* mid
close $f
puts "$n [file size [file join [::tcl::kitpath] data huge]] $last $mid"
TCL
# The stored one is signed and checks its signature at start: all of it
# is read then, past 2 GiB, on i386 too.
"${builder[@]}" keygen "$work/key" >/dev/null
for level in 0 1; do
  sign=()
  [ $level = 0 ] && sign=(--sign "$work/key" --require-signature)
  "${builder[@]}" build "$work/kit" -o "$work/huge.run" --runtime "$build/velmox" --level $level "${sign[@]}"
  ls -l "$work/huge.run"
  "${builder[@]}" verify --no-start "$work/huge.run"
  out=$(/usr/bin/time -f "level $level: %e s, peak RSS %M KiB" "${run[@]}" "$work/huge.run")
  echo "$out"
  [ "$out" = "3221225472 3221225472 the last bytes 00000000" ] || { echo "wrong: $out" >&2; exit 1; }
  rm -f "$work/huge.run"
done
