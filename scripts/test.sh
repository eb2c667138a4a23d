#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test.
#   scripts/test.sh                 normal build in build/
#   scripts/test.sh --sanitize address|thread [ctest -L label ...]
# Extra arguments go to ctest. Exits non-zero on any failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sanitize=""
if [ "${1:-}" = "--sanitize" ]; then
  sanitize="$2"
  shift 2
fi
build="$root/build${sanitize:+-$sanitize}"
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DQUORB_SANITIZE="$sanitize" >/dev/null
jobs=$(nproc)
cmake --build "$build" -j "$jobs"
export QT_QPA_PLATFORM=offscreen
if [ "$sanitize" = "thread" ]; then
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 die_after_fork=0 suppressions=$root/scripts/tsan.supp"
fi
# The AddressSanitizer, LeakSanitizer and UBSan options (leak suppressions in
# scripts/lsan.supp) are set per test by tests/CMakeLists.txt, so a plain
# ctest in build-address runs the same way.
cd "$build"
status=0
ctest --output-on-failure --timeout 900 -j "$(( jobs > 4 ? 4 : jobs ))" "$@" || status=$?
# The failing checks again at the end, where a long log's tail shows them.
if [ "$status" -ne 0 ] && [ -f Testing/Temporary/LastTest.log ]; then
  echo "Failing checks:"
  awk '/^[0-9]+\/[0-9]+ Test: / { test = $3 }
       /^(FAIL!|QFATAL)/ { print test ": " $0; left = 8; next }
       left > 0 { print test ": " $0; left = /^   Loc:/ ? 0 : left - 1 }' Testing/Temporary/LastTest.log | head -80
fi
exit "$status"
