#!/usr/bin/env bash
# Builds both architectures and runs every test with CTest.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
status=0
for arch in x86_64 i386; do
  echo "=== $arch: build"
  "$top/scripts/build.sh" "$arch"
  echo "=== $arch: test"
  (cd "$top/build/$arch" && ctest --output-on-failure -j "$jobs" --timeout 600) || status=1
done
exit $status
