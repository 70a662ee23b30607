#!/usr/bin/env bash
# End-to-end tests of the exports against real servers: a mosquitto broker
# (plain, password file, TLS with certificates made by openssl) captured by
# mosquitto_sub, promtool on a scrape of /metrics, and a Prometheus server
# scraping it. Every server is started and stopped by its test on a free
# loopback port; the whole run is bounded.
#
#   scripts/test-exports.sh                    uses build/ (as ./dev test leaves it)
#   DDS_E2E_BUILD=dir scripts/test-exports.sh  another build tree
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${DDS_E2E_BUILD:-$ROOT/build}
JOBS=${JOBS:-$(nproc)}

for tool in mosquitto mosquitto_sub mosquitto_pub mosquitto_passwd openssl promtool prometheus; do
  if ! command -v "$tool" >/dev/null && [ ! -x "/usr/sbin/$tool" ]; then
    echo "test-exports: $tool not found; run ./dev setup" >&2
    echo "0 passed, 1 failed"
    exit 1
  fi
done
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
timeout 1200 cmake --build "$BUILD" -j "$JOBS" --target tools_e2e_exports

REPORT=$(mktemp /tmp/dds3366d-exports-report.XXXXXX.xml)
trap 'rm -f "$REPORT"' EXIT
status=0
timeout 600 "$BUILD/tools/tests/tools_e2e_exports" --gtest_output="xml:$REPORT" || status=$?

tests=$(grep -o -m1 'tests="[0-9]*"' "$REPORT" 2>/dev/null | grep -o '[0-9]*' || echo 0)
failures=$(grep -o -m1 'failures="[0-9]*"' "$REPORT" 2>/dev/null | grep -o '[0-9]*' || echo 0)
if [ "$status" -ne 0 ] && [ "$failures" -eq 0 ]; then
  failures=1 # killed by the time limit or crashed before writing its report
fi
[ "$tests" -ge "$failures" ] || tests=$failures
echo "$((tests - failures)) passed, $failures failed"
[ "$status" -eq 0 ]
