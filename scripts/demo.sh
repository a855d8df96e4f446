#!/usr/bin/env bash
# The main job: build the runtime and the builder, make the sample installer
# from examples/ and run it into a temporary folder. The installer stays in
# build/demo/ so that it can be looked at and run again.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/build.sh" x86_64
build="$top/build/x86_64"
out="$top/build/demo"
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

installer="$out/velmox-sample-installer"
rm -f "$installer"
"$build/velmox-build" build "$top/examples" -o "$installer"
echo "Built $installer ($(stat -c %s "$installer") bytes) from examples/."
"$build/velmox-build" verify "$installer"

echo "Running it: $installer --prefix $work/prefix --unattended"
"$installer" --prefix "$work/prefix" --unattended
echo "Installed files:"
(cd "$work/prefix" && find . -type f | sort)
echo "Running the installed program:"
"$work/prefix/bin/velmox-hello"
echo
echo "The installer is kept at $installer; run it again with"
echo "  $installer --help"
