#!/bin/sh
# Traces an installer that loads a library from its kit, then kills it with
# SIGKILL while it waits: every open of the copy's name creates it
# exclusively, the loader opens the copy through its descriptor, never by
# that name, and nothing of it is left in /tmp.
# Usage: load_strace.sh BUILDER RUNTIME LIBRARY [EMULATOR ARGS...]
builder=$1 runtime=$2 library=$3
shift 3
command -v strace >/dev/null || { echo "strace is not installed"; exit 77; }
work=$(mktemp -d)
trap 'exec 3>&-; rm -rf "$work"' EXIT
mkdir -p "$work/kit/lib"
cp "$library" "$work/kit/lib/kstest.so"
cat >"$work/kit/main.tcl" <<'TCL'
load [file join $::tcl::kitpath lib kstest.so] Kstest
puts "loaded [pid] [llength [info commands kstest::switch]]"
flush stdout
gets stdin
TCL
"$@" "$builder" build "$work/kit" -o "$work/app.run" --runtime "$runtime" >/dev/null || exit 1
mkfifo "$work/in"
exec 3<>"$work/in"
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
export ASAN_OPTIONS
strace -f -qq -e trace=open,openat,creat,unlink,unlinkat -o "$work/trace" \
  "$@" "$work/app.run" <"$work/in" >"$work/out" 2>&1 &
tracer=$!
for _ in $(seq 300); do
  grep -q '^loaded' "$work/out" && break
  sleep 0.1
done
set -- $(cat "$work/out")
if [ "$1 $3" != "loaded 1" ]; then
  echo "the installer did not load the library:"; cat "$work/out"; kill "$tracer"; exit 1
fi
kill -9 "$2"
wait "$tracer" 2>/dev/null

awk -v names="$work/names" '
  /"\/tmp\/ks[^"]*"/ {
    match($0, /"\/tmp\/ks[^"]*"/); name = substr($0, RSTART + 1, RLENGTH - 2)
    if ($0 ~ /unlink/) { removed[name] = 1; next }
    if ($0 !~ /O_CREAT/ || $0 !~ /O_EXCL/) { print "opened without O_CREAT|O_EXCL: " $0; bad = 1 }
    if (name in made) { print "opened twice: " name; bad = 1 }
    made[name] = 1; n++
    copyfd = $NF
  }
  # Tcl names the descriptor /proc/PID/fd/N once it has resolved the link.
  copyfd != "" && $0 ~ ("\"/proc/[a-z0-9]+/fd/" copyfd "\"") { viafd++ }
  END {
    if (n < 1) { print "no copy was made in /tmp"; bad = 1 }
    if (viafd < 1) { print "the copy was not loaded through its descriptor"; bad = 1 }
    for (name in made) {
      if (!(name in removed)) { print "never removed: " name; bad = 1 }
      print name > names
    }
    exit bad
  }' "$work/trace" || { echo "trace:"; grep -E 'tmp/ks|proc/self/fd' "$work/trace"; exit 1; }
while read -r name; do
  if [ -e "$name" ]; then echo "left behind: $name"; exit 1; fi
done <"$work/names"
echo "ok: $(wc -l <"$work/names") copy, opened exclusively, loaded through its descriptor, removed"
