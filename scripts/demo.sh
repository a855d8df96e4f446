#!/usr/bin/env bash
# The main job: build the runtime and show what it does.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/build.sh" x86_64
exe="$top/build/x86_64/velmox"
echo "Built $exe ($(stat -c %s "$exe") bytes)."
echo "Running it without a payload (an installer with a missing payload):"
"$exe" || echo "(exit status $?)"
