#!/usr/bin/env bash
# Builds both architectures and a sanitizer build of x86_64, and runs every
# test with CTest in each. Exits non-zero when any build or test fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
status=0
start=$SECONDS
elapsed() { echo "$(( (SECONDS - start) / 60 ))m$(( (SECONDS - start) % 60 ))s"; }

for arch in x86_64 i386; do
  echo "=== $arch: build ($(elapsed))"
  "$top/scripts/build.sh" "$arch"
  echo "=== $arch: test ($(elapsed))"
  (cd "$top/build/$arch" && ctest --output-on-failure -j "$jobs" --timeout 600) || status=1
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
(cd "$top/build/asan" && ctest --output-on-failure -j "$jobs" --timeout 900 \
  -E '^runtime_needs_only_glibc$|_stock$|_strace$') || status=1

echo "=== test.sh: $(elapsed), $([ $status = 0 ] && echo all passed || echo FAILURES)"
exit $status
