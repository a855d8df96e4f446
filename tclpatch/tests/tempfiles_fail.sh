#!/bin/sh
# With /tmp read-only (a private mount namespace), the pipeline's callers
# report that no temporary file could be made, with the system's reason,
# while `load` from a virtual filesystem goes on through a memory file; so
# it does with /tmp mounted noexec. Skipped (77) where a mount namespace
# cannot be had.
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
puts [list [catch {load /ksmount/kstest.so Kstest} msg] \$msg [llength [info commands kstest::switch]]]
TCL
cat >"$work/expected" <<'OUT'
1 {couldn't create input file for command: read-only file system}
1 {couldn't create error file for command: read-only file system}
0 {} 1
OUT
cat >"$work/expected-noexec" <<'OUT'
0 text
0 {}
0 {} 1
OUT
if ! unshare -m true 2>/dev/null; then
  echo "no mount namespace here"; exit 77
fi
# A read-only bind of /tmp onto itself keeps its content visible, so the
# build tree may itself live under /tmp.
for option in ro noexec; do
  expected=$work/expected
  [ "$option" = noexec ] && expected=$work/expected-noexec
  # The build tree, which holds the shell and the script and may itself
  # lie under /tmp, becomes a mount of its own that keeps its rights.
  unshare -m sh -c 'mount --bind /tmp /tmp && mount --bind "$0" "$0" &&
      mount -o remount,bind,'"$option"' /tmp && exec "$@"' "$(dirname "$shell")" \
    "$@" "$shell" "$work/script.tcl" >"$work/out" 2>&1
  if ! cmp -s "$work/out" "$expected"; then
    echo "/tmp $option: expected:"; cat "$expected"; echo "got:"; cat "$work/out"
    exit 1
  fi
done
echo ok
