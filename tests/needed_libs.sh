#!/usr/bin/env bash
# The runtime may depend on glibc's own libraries and nothing else.
set -euo pipefail
exe=$1
bad=$(readelf -d "$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' |
  grep -v -E '^(libc\.so\.6|libm\.so\.6|libdl\.so\.2|libpthread\.so\.0|librt\.so\.1|ld-linux(-x86-64)?\.so\.[12])$' || true)
if [ -n "$bad" ]; then
  echo "$exe needs libraries beyond glibc: $bad" >&2
  exit 1
fi
echo "$exe: only glibc libraries needed"
