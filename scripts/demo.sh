#!/usr/bin/env bash
# The main job: build the runtime and the builder, make the sample installer
# from examples/ and run it into a temporary folder.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/build.sh" x86_64
build="$top/build/x86_64"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

installer="$work/velmox-sample-installer"
"$build/velmox-build" build "$top/examples" -o "$installer"
echo "Built $installer ($(stat -c %s "$installer") bytes) from examples/."
"$build/velmox-build" verify "$installer"

echo "Running it: $installer --prefix $work/prefix --unattended"
"$installer" --prefix "$work/prefix" --unattended
echo "Installed files:"
(cd "$work/prefix" && find . -type f | sort)
echo "Running the installed program:"
"$work/prefix/bin/velmox-hello"
