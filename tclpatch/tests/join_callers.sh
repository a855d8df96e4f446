#!/bin/sh
# The linker's --wrap=pthread_join changes every pthread_join of the
# program, so only the interpreter library may call it: its notifier
# shutdown and Tcl_JoinThread. Reads the cross-reference table of each link
# map given (-Map with --cref) and fails when another object refers to it.
status=0
for map in "$@"; do
  [ -r "$map" ] || { echo "no link map $map"; status=1; continue; }
  callers=$(awk '
    /^Cross Reference Table/ { cref = 1; next }
    !cref { next }
    /^[^ ]/ { sym = $1; first = 1; file = $2 }
    /^ / { first = 0; file = $1 }
    (sym == "pthread_join" || sym == "__wrap_pthread_join") && !first { print file }
  ' "$map" | sort -u)
  unexpected=$(printf '%s\n' "$callers" |
    grep -Ev 'libtcl8\.6\.a\((tclUnixThrd|tclUnixNotfy)\.o\)$|libtclpatch\.a\(threadswitch\.cc\.o\)$' |
    grep -v '^$')
  if [ -z "$callers" ]; then
    echo "$map: no cross references for pthread_join (was the map made with --cref?)"
    status=1
  elif [ -n "$unexpected" ]; then
    echo "$map: pthread_join is also called from:"; echo "$unexpected"
    status=1
  else
    echo "ok: $map"
  fi
done
exit $status
