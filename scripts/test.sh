#!/usr/bin/env bash
# Builds both architectures and a sanitizer build of x86_64, and runs every
# test with CTest in each. Exits non-zero when any build or test fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
status=0
start=$SECONDS
elapsed() { echo "$(( (SECONDS - start) / 60 ))m$(( (SECONDS - start) % 60 ))s"; }
# The closing lines, also when a build fails and set -e ends the script: the
# time taken and each suite's CTest summary.
summaries=$(mktemp)
finish() {
  local rc=$?
  echo "=== test.sh: $(elapsed), $([ "$rc" = 0 ] && echo all passed || echo FAILURES)"
  cat "$summaries"
  rm -f "$summaries"
}
trap finish EXIT
# suite NAME DIR CTEST-ARGS...: runs CTest in DIR, keeps its summary line.
suite() {
  local name=$1 dir=$2
  shift 2
  local out
  out=$(mktemp)
  (cd "$dir" && ctest --output-on-failure -j "$jobs" "$@") | tee "$out" || status=1
  sed -n "s/^\([0-9]*% tests passed.*\)/$name: \1/p" "$out" >>"$summaries"
  rm -f "$out"
}

for arch in x86_64 i386; do
  echo "=== $arch: build ($(elapsed))"
  "$top/scripts/build.sh" "$arch"
  echo "=== $arch: test ($(elapsed))"
  suite "$arch" "$top/build/$arch" --timeout 600
done

# x86_64 with AddressSanitizer (leaks included) and UndefinedBehaviorSanitizer.
# Any finding ends the process with status 86 and a report on standard error,
# so the test that ran it fails. Left out here: the check that the runtime
# needs nothing but glibc (the sanitizer runtimes are shared libraries), the
# tests that load a module into Debian's uninstrumented tclsh (*_stock: the
# sanitizer runtime must come first in a process) and the tests that run a
# program under strace (*_strace: the leak checker cannot work under ptrace).
echo "=== asan: build ($(elapsed))"
cmake -S "$top" -B "$top/build/asan" -DVELMOX_ARCH=x86_64 -DVELMOX_SANITIZE=ON >/dev/null
cmake --build "$top/build/asan" -j "$jobs"
echo "=== asan: test ($(elapsed))"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:exitcode=86:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=86"
export LSAN_OPTIONS="suppressions=$top/scripts/lsan.supp:print_suppressions=0"
# Programs that tests run under strace skip the leak check (see the shim).
export PATH="$top/scripts/sanitizer-bin:$PATH"
suite asan "$top/build/asan" --timeout 900 -E '^runtime_needs_only_glibc$|_stock$|_strace$'

exit $status
