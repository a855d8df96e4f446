#!/bin/sh
# Each executable given lists the switch kestovaDisablePthreadJoin, a 4-byte
# global object, in its dynamic symbol table.
status=0
for exe in "$@"; do
  if readelf -W --dyn-syms "$exe" |
     grep -Eq ' 4 +OBJECT +GLOBAL +DEFAULT +[0-9]+ kestovaDisablePthreadJoin$'; then
    echo "ok: $exe"
  else
    echo "missing kestovaDisablePthreadJoin in the dynamic symbols of $exe"
    status=1
  fi
done
exit $status
