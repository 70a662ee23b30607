# Shared by the end-to-end test scripts (sourced, not run): the build tree,
# building the test targets, and running one GoogleTest program with a time
# limit and counting its results from its XML report.
#
#   BUILD   the tree (DDS_E2E_BUILD, default build/), configured if it is not
#   JOBS    build parallelism
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=${DDS_E2E_BUILD:-$ROOT/build}
JOBS=${JOBS:-$(nproc)}

# e2e_need NAME TOOL...: every tool on PATH (or in /usr/sbin), or a failed run.
e2e_need() {
  local name=$1 tool
  shift
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null && [ ! -x "/usr/sbin/$tool" ]; then
      echo "$name: $tool not found; run ./dev setup" >&2
      echo "0 passed, 1 failed"
      exit 1
    fi
  done
}

# e2e_build TARGET...: configures the tree if needed and builds the targets.
e2e_build() {
  if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  timeout 1200 cmake --build "$BUILD" -j "$JOBS" --target "$@"
}

# e2e_gtest SECONDS PROGRAM [ARGS...]: runs a GoogleTest program within the
# time limit; sets TESTS, FAILURES and STATUS (a kill or a crash before the
# report counts as a failure).
e2e_gtest() {
  local limit=$1 report
  shift
  report=$(mktemp /tmp/dds3366d-e2e-report.XXXXXX.xml)
  STATUS=0
  timeout "$limit" "$@" --gtest_output="xml:$report" || STATUS=$?
  TESTS=$(grep -o -m1 'tests="[0-9]*"' "$report" 2>/dev/null | grep -o '[0-9]*' || echo 0)
  FAILURES=$(grep -o -m1 'failures="[0-9]*"' "$report" 2>/dev/null | grep -o '[0-9]*' || echo 0)
  rm -f "$report"
  if [ "$STATUS" -ne 0 ] && [ "$FAILURES" -eq 0 ]; then
    FAILURES=1 # killed by the time limit or crashed before writing its report
  fi
  [ "$TESTS" -ge "$FAILURES" ] || TESTS=$FAILURES
}

# e2e_summary: the "N passed, M failed" line, and the status to exit with.
e2e_summary() {
  echo "$((TESTS - FAILURES)) passed, $FAILURES failed"
  [ "$STATUS" -eq 0 ]
}
