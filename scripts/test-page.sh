#!/usr/bin/env bash
# The live page: its browser test (headless Chromium, the system's, driven
# through the DevTools protocol by tools/tests/page/browser/page.test.mjs
# with node's test runner) against a collector polling the simulator with a
# week of history, and a short run of the history endpoint's benchmark so
# that it keeps working. The page's unit tests run with ctest. Every server
# and the browser are started on free loopback ports and stopped by pid.
# The screenshot and the load time are kept in $DDS_ARTIFACTS (default
# <build>/artifacts).
#
#   scripts/test-page.sh                    uses build/ (as ./dev test leaves it)
#   DDS_E2E_BUILD=dir scripts/test-page.sh  another build tree
#   CHROMIUM=/path/to/chrome scripts/test-page.sh
set -euo pipefail
. "$(dirname "$0")/lib/e2e-run.sh"
export DDS_BUILD=$BUILD
export DDS_ARTIFACTS=${DDS_ARTIFACTS:-$BUILD/artifacts}

e2e_need test-page node
targets=(dds3366d-collect dds3366d-sim page_history_fill page_fixture_server)
if [ ! -f "$BUILD/CMakeCache.txt" ] || grep -q '^DDS_BUILD_BENCH:BOOL=ON' "$BUILD/CMakeCache.txt"; then
  targets+=(dds3366d_page_bench)
fi
e2e_build "${targets[@]}"

TAP=$(mktemp /tmp/dds3366d-page-report.XXXXXX.tap)
trap 'rm -f "$TAP"' EXIT
status=0
(cd "$ROOT" && timeout 300 node --test --test-reporter=spec --test-reporter-destination=stdout \
  --test-reporter=tap --test-reporter-destination="$TAP" tools/tests/page/browser/page.test.mjs) || status=$?
passed=$(grep -o -m1 '^# pass [0-9]*' "$TAP" | grep -o '[0-9]*$' || echo 0)
failed=$(grep -o -m1 '^# fail [0-9]*' "$TAP" | grep -o '[0-9]*$' || echo 0)
if [ "$status" -ne 0 ] && [ "$failed" -eq 0 ]; then
  failed=1 # killed by the time limit, or a hook failed
fi

# The benchmark, briefly: a week of 5 s rounds through the history endpoint.
if [ -x "$BUILD/tools/bench/dds3366d_page_bench" ]; then
  if timeout 300 "$BUILD/tools/bench/dds3366d_page_bench" --benchmark_min_time=0.05 --benchmark_filter=-YearFile; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
