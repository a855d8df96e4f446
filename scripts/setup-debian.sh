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
  build-essential g++ g++-multilib cmake make pkg-config file binutils
  # interpreter library, compression library and tclvfs, both architectures
  tcl8.6 tcl8.6-dev tcl8.6-dev:i386 libtcl8.6:i386 tcl8.6-doc
  zlib1g-dev zlib1g-dev:i386
  tcl-vfs tcl-vfs:i386
  # tests: GoogleTest sources, thread extension, expect, strace, python,
  # the i386 emulator for kernels without 32-bit support
  googletest tcl-thread tcl-thread:i386 tcl-expect strace python3 qemu-user
  # sanitizers and fuzzing
  clang libclang-rt-14-dev valgrind
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
echo "setup-debian.sh: all dependencies are installed"
