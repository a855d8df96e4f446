#!/bin/sh
# Traces a test shell that runs pipelines with `<<` input and an error file:
# every temporary file is created new as /tmp/ks and six characters, its
# name is removed before anything is written, and none is left afterwards.
# Usage: tempfiles_strace.sh TESTSHELL [EMULATOR ARGS...]
shell=$1
shift
command -v strace >/dev/null || { echo "strace is not installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/script.tcl" <<'TCL'
puts [exec cat << "input text"]
catch {exec sh -c {echo to-stderr >&2}} msg
puts $msg
set ch [open "|cat << more" r]; puts [read $ch]; close $ch
TCL
# The leak checker of a sanitizer build cannot run under a tracer.
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
export ASAN_OPTIONS
if ! strace -f -qq -e trace=openat,open,unlink,unlinkat,write -o "$work/trace" \
     "$@" "$shell" "$work/script.tcl" >"$work/out" 2>&1; then
  echo "the traced shell failed:"; cat "$work/out"
  exit 1
fi
if ! grep -q 'input text' "$work/out" || ! grep -q 'to-stderr' "$work/out"; then
  echo "unexpected output:"; cat "$work/out"
  exit 1
fi

awk -v names="$work/trace.names" '
  # A new file under /tmp: remember which process made it and what it is
  # called; the next call that process makes must remove the name.
  /open(at)?\(.*"\/tmp\/[^"]*".*O_CREAT/ {
    match($0, /"\/tmp\/[^"]*"/); name = substr($0, RSTART + 1, RLENGTH - 2)
    if (name !~ /^\/tmp\/ks[A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9]$/) {
      print "temporary file with another name: " name; bad = 1
    }
    pending[$1] = name; created[name] = 1; n++
    next
  }
  ($1 in pending) {
    if ($0 !~ /unlink/ || index($0, "\"" pending[$1] "\"") == 0) {
      print "not removed at once: " pending[$1] " (next: " $0 ")"; bad = 1
    }
    delete pending[$1]
  }
  END {
    if (n < 3) { print "expected 3 temporary files, saw " n; bad = 1 }
    for (name in created) print name > names
    exit bad
  }' "$work/trace" || { echo "trace:"; grep -E 'tmp' "$work/trace"; exit 1; }

while read -r name; do
  if [ -e "$name" ]; then echo "left behind: $name"; exit 1; fi
done <"$work/trace.names"
echo "ok: $(wc -l <"$work/trace.names") temporary files"
