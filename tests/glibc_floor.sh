#!/usr/bin/env bash
# The runtime runs on glibc 2.28 and later: none of the symbol versions it
# needs from glibc's libraries may be newer. Prints the newest one it needs.
set -euo pipefail
exe=$1
floor=${2:-2.28}
versions=$(readelf -W --version-info "$exe" | sed -n 's/.*Name: GLIBC_\([0-9.]*\).*/\1/p' | sort -uV)
if [ -z "$versions" ]; then
  echo "$exe: no glibc symbol versions found" >&2
  exit 1
fi
newest=$(printf '%s\n' "$versions" | tail -n1)
if [ "$(printf '%s\n%s\n' "$floor" "$newest" | sort -V | tail -n1)" != "$floor" ]; then
  echo "$exe needs GLIBC_$newest, newer than $floor; symbols that need more than $floor:" >&2
  readelf -W --dyn-syms "$exe" | sed -n 's/.* \([^ @]*\)@GLIBC_\([0-9.]*\).*/\2 \1/p' | sort -uV |
    while read -r v s; do
      [ "$(printf '%s\n%s\n' "$floor" "$v" | sort -V | tail -n1)" = "$floor" ] || echo "  $s GLIBC_$v" >&2
    done
  exit 1
fi
echo "$exe: needs glibc $newest at most (floor $floor)"
