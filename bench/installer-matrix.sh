#!/usr/bin/env bash
# The corrupt-installer matrix over a builder-made installer in full: every
# cut point after the runtime and CHANGES seeded changes (default 20000),
# for the build tree BUILD (default build/x86_64). CTest runs a sample of it.
# Usage: bench/installer-matrix.sh [BUILD [CHANGES]]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/x86_64}
cd "$build"
VELMOX_MATRIX_ALL=1 VELMOX_MATRIX_CHANGES=${2:-20000} \
  ctest -R '^corrupt_builder_installer_matrix$' --output-on-failure --timeout 7200
