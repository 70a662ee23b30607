#!/usr/bin/env bash
# End-to-end tests of the site collector: the built dds3366d-collect with the
# built dds3366d.so against the simulator serving buses of meters (a socat pty
# line and a Modbus TCP gateway, RTU over TCP with a dropped connection, a
# meter moved to another address by a second client), a clean stop with the
# history restored per meter, pymodbus as an independent peer, a bad
# configuration, and a short smoke run of scripts/bench-bus.sh. Every process
# is started and stopped by the tests themselves; the whole run is bounded.
#
#   scripts/test-e2e-collect.sh                    uses build/ (as ./dev test leaves it)
#   DDS_E2E_BUILD=dir scripts/test-e2e-collect.sh  another build tree
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${DDS_E2E_BUILD:-$ROOT/build}
JOBS=${JOBS:-$(nproc)}

command -v socat >/dev/null || { echo "test-e2e-collect: socat not found; run ./dev setup" >&2; echo "0 passed, 1 failed"; exit 1; }
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
timeout 1200 cmake --build "$BUILD" -j "$JOBS" --target collect_e2e_tests

REPORT=$(mktemp /tmp/dds3366d-collect-e2e-report.XXXXXX.xml)
trap 'rm -f "$REPORT"' EXIT
status=0
timeout 300 "$BUILD/tools/tests/collect/collect_e2e_tests" --gtest_output="xml:$REPORT" || status=$?

tests=$(grep -o -m1 'tests="[0-9]*"' "$REPORT" 2>/dev/null | grep -o '[0-9]*' || echo 0)
failures=$(grep -o -m1 'failures="[0-9]*"' "$REPORT" 2>/dev/null | grep -o '[0-9]*' || echo 0)
if [ "$status" -ne 0 ] && [ "$failures" -eq 0 ]; then
  failures=1 # killed by the time limit or crashed before writing its report
fi
[ "$tests" -ge "$failures" ] || tests=$failures

# The benchmark script at a few seconds per scenario: it still runs and
# reports every figure (the figures themselves are not judged here).
SMOKE_LOG=$(mktemp /tmp/dds3366d-bench-bus-smoke.XXXXXX)
tests=$((tests + 1))
if SMOKE=1 DDS_BENCH_BUILD="$BUILD" timeout 120 bash "$ROOT/scripts/bench-bus.sh" >"$SMOKE_LOG" 2>&1 &&
   [ "$(grep -c 'meter-rounds/s\|ms per round\|%' "$SMOKE_LOG")" -ge 11 ]; then
  echo "[       OK ] bench-bus smoke"
else
  echo "[  FAILED  ] bench-bus smoke:" >&2
  tail -n 20 "$SMOKE_LOG" >&2
  failures=$((failures + 1))
  status=1
fi
rm -f "$SMOKE_LOG"

echo "$((tests - failures)) passed, $failures failed"
[ "$status" -eq 0 ]
