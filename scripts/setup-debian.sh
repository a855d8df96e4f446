#!/usr/bin/env bash
# Installs every build and test dependency of velmox from Debian's packages.
# Idempotent; run as root on Debian 12.
set -euo pipefail

if [ "$(id -u)" != 0 ]; then
  echo "setup-debian.sh: run as root" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386

fi

packages=(
  # toolchain
  build-essential g++ g++-multilib cmake make file binutils
  # interpreter library, compression library and tclvfs, both architectures
  tcl8.6 tcl8.6-dev tcl8.6-dev:i386 libtcl8.6:i386
  zlib1g-dev zlib1g-dev:i386
  tcl-vfs tcl-vfs:i386
  # the installers' checksums (xxHash, used from its header) and signatures
  libxxhash-dev libsodium-dev libsodium-dev:i386
  # tests: GoogleTest sources, thread extension, expect, strace, python,
  # the i386 emulator for kernels without 32-bit support
  googletest tcl-thread tcl-thread:i386 tcl-expect strace python3 qemu-user
  # Tk in installers: Debian's static Tk (a stubs build) for both
  # architectures, whose module links the X11 client libraries; the
  # graphical tests' X server, screenshots (xwd) and their conversion to
  # PNG, and the client libraries for i386; wish8.6 for the benchmark
  tk8.6 tk8.6-dev tk8.6-dev:i386 libtk8.6:i386
  libx11-6:i386 libxft2:i386 libfontconfig1:i386 libxss1:i386
  xvfb x11-apps netpbm fonts-dejavu-core
  # sanitizers and fuzzing
  clang libclang-rt-14-dev
  # the old userland the runtime is built against, Debian's Tcl source,
  # a legacy locale for the tests, whole-process benchmarks (and pigz, which
  # the builder's benchmark compares with)
  debootstrap dpkg-dev locales hyperfine pigz
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The mirror that apt is configured with, and this system's suite.
mirror=$(sed -n 's/^URIs: *\(http[^ ]*\/debian\)\/* *$/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n1)
if [ -z "$mirror" ]; then
  mirror=$(sed -n 's/^deb  *\(\[[^]]*\] *\)\{0,1\}\(http[^ ]*\/debian\)\/* .*/\2/p' /etc/apt/sources.list 2>/dev/null | head -n1)
fi
mirror=${mirror:-http://deb.debian.org/debian}
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")

# Debian's source package of the installed Tcl: the runtime's build compiles
# it against the old userland below (cmake/tcl-source.cmake).
srcdir=/opt/velmox/src
tclversion=$(dpkg-query -W -f='${Version}' tcl8.6-dev:"$(dpkg --print-architecture)")
if [ "$(cat "$srcdir/tcl8.6/.velmox-version" 2>/dev/null)" != "$tclversion" ]; then
  list=/etc/apt/sources.list.d/velmox-src.sources
  if ! grep -qs "^Suites: $suite\$" "$list"; then
    printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
      "$mirror" "$suite" >"$list"
    apt-get update -qq
  fi
  work=$(mktemp -d)
  chown _apt "$work" 2>/dev/null || true
  (cd "$work" && apt-get source -qq "tcl8.6=$tclversion" >/dev/null)
  mkdir -p "$srcdir"
  rm -rf "$srcdir/tcl8.6"
  mv "$work"/tcl8.6-*/ "$srcdir/tcl8.6"
  echo "$tclversion" >"$srcdir/tcl8.6/.velmox-version"
  rm -rf "$work"
fi

# The old userland (Debian 11, glibc 2.31): its compilers and C library build
# the runtime, so that installers run on older systems than this one; the
# tests also run installers inside it. Absolute symbolic links in it are made
# relative, so that it works as a sysroot from outside.
root=/opt/velmox/bullseye
if [ ! -e "$root/.velmox-ready" ]; then
  rm -rf "$root.tmp"
  debootstrap --variant=minbase --arch=amd64 \
    --include=build-essential,g++-multilib,zlib1g-dev,lib32z1-dev \
    bullseye "$root.tmp" "$mirror" >/dev/null
  find "$root.tmp/usr/lib" "$root.tmp/usr/lib32" "$root.tmp/usr/lib64" -type l -lname '/*' |
    while read -r link; do ln -sfnr "$root.tmp$(readlink "$link")" "$link"; done
  touch "$root.tmp/.velmox-ready"
  rm -rf "$root"
  mv "$root.tmp" "$root"
fi

# A legacy (non-UTF-8) locale for the tests of the system encoding.
if ! locale -a 2>/dev/null | grep -qix 'ru_RU.koi8r'; then
  localedef -i ru_RU -f KOI8-R ru_RU.KOI8-R
fi

echo "setup-debian.sh: all dependencies are installed"
