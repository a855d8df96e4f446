#!/bin/sh
# Installs velmox into a temporary prefix, moves the installation
# elsewhere, and builds, verifies and runs the sample installer from there
# as an author would on a machine without Tcl: in a private mount namespace
# with the host's Tcl hidden, with an empty environment and LANG=C. Then
# the Debian package and the tarball, made from the same build.
# Usage: install.sh BUILD-TREE ARCH [EMULATOR ARGS...] (exit 77: skipped,
# no mount namespaces). Under an emulator the builder cannot start the
# installer it checks, so verify skips the start there.
set -eu
build=$1
arch=$2
shift 2
start=
[ $# -eq 0 ] || start=--no-start
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "install.sh: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/first" --strip >/dev/null
# The layout is relocatable: the builder finds everything beside itself.
mv "$work/first" "$work/moved"
prefix=$work/moved
for f in bin/velmox-build lib/velmox/$arch/velmox share/velmox/tcl8.6/init.tcl share/velmox/vfs/mk4vfs.tcl \
    share/man/man1/velmox-build.1 share/man/man1/velmox.1 share/bash-completion/completions/velmox-build \
    share/doc/velmox/examples/main.tcl; do
  [ -e "$prefix/$f" ] || fail "$f is not installed"
done
[ -x "$prefix/share/doc/velmox/examples/payload/bin/velmox-hello" ] || fail "the sample lost its modes"

if [ "$(id -u)" != 0 ] || ! unshare -m true 2>/dev/null; then
  echo "install.sh: no private mount namespace here; the run without Tcl is skipped"
  exit 77
fi
# The installed builder, with the host's Tcl hidden and nothing in the
# environment but LANG=C.
unshare -m sh -c '
  set -e
  mount -t tmpfs none /usr/share/tcltk
  mount -t tmpfs none /usr/lib/tcltk
  prefix=$1 work=$2 start=$3
  shift 3
  cd "$work"
  env -i LANG=C "$@" "$prefix/bin/velmox-build" build "$prefix/share/doc/velmox/examples" -o sample.run
  env -i LANG=C "$@" "$prefix/bin/velmox-build" verify $start sample.run
  env -i LANG=C "$@" ./sample.run --prefix="$work/p" --unattended
  env -i LANG=C "$work/p/bin/velmox-hi"
' sh "$prefix" "$work" "$start" "$@" >"$work/out.txt" 2>&1 || { cat "$work/out.txt"; fail "the installed builder does not work without Tcl"; }
started="boot record and Tcl library start"
[ -z "$start" ] || started="start not checked"
grep -q "sample.run: ok (.*$started)" "$work/out.txt" || { cat "$work/out.txt"; fail "verify"; }
grep -q "Hello from a file" "$work/out.txt" || { cat "$work/out.txt"; fail "the installed sample"; }

# A library of another Tcl patch level is refused.
cp -r "$prefix/share/velmox/tcl8.6" "$work/other"
sed -i 's/require -exact Tcl [0-9.]*/require -exact Tcl 8.6.99/' "$work/other/init.tcl"
if "$@" "$prefix/bin/velmox-build" build "$prefix/share/doc/velmox/examples" -o "$work/x.run" \
    --tcl-library "$work/other" 2>"$work/err.txt"; then
  fail "a library of Tcl 8.6.99 was taken"
fi
grep -q "that of Tcl 8.6.99, but the runtime" "$work/err.txt" || { cat "$work/err.txt"; fail "message"; }

# The packages: what they hold, where.
(cd "$build" && cpack -B "$work/packages" >/dev/null)
deb=$(ls "$work"/packages/*.deb)
tgz=$(ls "$work"/packages/*.tar.gz)
dpkg-deb -c "$deb" >"$work/deb.txt"
for f in ./usr/bin/velmox-build ./usr/lib/velmox/$arch/velmox ./usr/share/velmox/tcl8.6/init.tcl \
    ./usr/share/man/man1/velmox-build.1; do
  grep -q " $f\$" "$work/deb.txt" || fail "$f is not in $deb"
done
tar tzf "$tgz" >"$work/tgz.txt"
top=$(basename "$tgz" .tar.gz)
for f in bin/velmox-build lib/velmox/$arch/velmox share/velmox/tcl8.6/init.tcl; do
  grep -q "^$top/$f\$" "$work/tgz.txt" || fail "$f is not in $tgz"
done
echo "install.sh: installed, moved, built and ran without Tcl; packages hold the layout"
