#!/usr/bin/env bash
# Builds both architectures and makes the release packages into
# build/packages: for each architecture a Debian package and a tarball
# holding its builder and both runtimes (with their Tcl library).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/build.sh" x86_64
"$top/scripts/build.sh" i386
mkdir -p "$top/build/packages"
for arch in x86_64 i386; do
  (cd "$top/build/$arch" && cpack -B "$top/build/packages" >/dev/null)
done
rm -rf "$top/build/packages/_CPack_Packages"
ls -l "$top/build/packages"
