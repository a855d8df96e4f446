#!/usr/bin/env bash
# Builds velmox for one architecture (x86_64 or i386) into build/ARCH.
# Extra arguments go to cmake's configure step.
set -euo pipefail
arch=${1:-x86_64}
shift || true
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
cmake -S "$top" -B "$top/build/$arch" -DVELMOX_ARCH="$arch" "$@" >/dev/null
cmake --build "$top/build/$arch" -j "$jobs"
