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
. "$(dirname "$0")/lib/e2e-run.sh"

e2e_need test-e2e-collect socat collectd
e2e_build collect_e2e_tests
e2e_gtest 300 "$BUILD/tools/tests/collect/collect_e2e_tests"

# The benchmark script at a few seconds per scenario, collectd included: it
# still runs and reports every figure (the figures themselves are not judged
# here).
SMOKE_LOG=$(mktemp /tmp/dds3366d-bench-bus-smoke.XXXXXX)
TESTS=$((TESTS + 1))
if SMOKE=1 DDS_BENCH_BUILD="$BUILD" timeout 120 bash "$ROOT/scripts/bench-bus.sh" >"$SMOKE_LOG" 2>&1 &&
   [ "$(grep -c 'meter-rounds/s\|ms per round\|%' "$SMOKE_LOG")" -ge 11 ] &&
   grep -qE '^  collectd, 20 requests a round +[0-9.]+ +[0-9.]+ +[0-9.]+ +[1-9]' "$SMOKE_LOG"; then
  echo "[       OK ] bench-bus smoke"
else
  echo "[  FAILED  ] bench-bus smoke:" >&2
  tail -n 20 "$SMOKE_LOG" >&2
  FAILURES=$((FAILURES + 1))
  STATUS=1
fi
rm -f "$SMOKE_LOG"

e2e_summary
