#!/bin/sh
# With /tmp read-only (a private mount namespace), the library's callers
# report that no temporary file could be made, with the system's reason.
# Skipped (77) where a mount namespace cannot be had.
# Usage: tempfiles_fail.sh TESTSHELL TESTEXTENSION [EMULATOR ARGS...]
shell=$1 ext=$2
shift 2
work=$(mktemp -d -p "$PWD" ks-fail.XXXXXX)
trap 'rm -rf "$work"' EXIT
cp "$ext" "$work/kstest.so"
tar -C "$work" -cf "$work/ext.tar" kstest.so
cat >"$work/script.tcl" <<TCL
puts [list [catch {exec cat << text} msg] \$msg]
puts [list [catch {exec true} msg] \$msg]
package require vfs::tar
vfs::tar::Mount $work/ext.tar /ksmount
puts [list [catch {load /ksmount/kstest.so Kstest} msg] \$msg]
TCL
cat >"$work/expected" <<'OUT'
1 {couldn't create input file for command: read-only file system}
1 {couldn't create error file for command: read-only file system}
1 {couldn't create temporary file: read-only file system}
OUT
if ! unshare -m true 2>/dev/null; then
  echo "no mount namespace here"; exit 77
fi
# A read-only bind of /tmp onto itself keeps its content visible, so the
# build tree may itself live under /tmp.
unshare -m sh -c 'mount --bind /tmp /tmp && mount -o remount,bind,ro /tmp && exec "$@"' sh \
  "$@" "$shell" "$work/script.tcl" >"$work/out" 2>&1
if ! cmp -s "$work/out" "$work/expected"; then
  echo "expected:"; cat "$work/expected"; echo "got:"; cat "$work/out"
  exit 1
fi
echo ok
