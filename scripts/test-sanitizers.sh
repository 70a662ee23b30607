#!/usr/bin/env bash
# The whole test suite under AddressSanitizer + UndefinedBehaviorSanitizer
# (build-asan) and under ThreadSanitizer (build-tsan), the tools' end-to-end
# tests included. Any sanitizer report ends the test it happens in with a
# failure (-fno-sanitize-recover=all, halt_on_error=1). The ASan run also
# carries the leak and lifetime check (lifetime_tests).
#
# Both trees keep line tables (-g1): line numbers in every report. The
# ASan tree builds with clang at -O0: AddressSanitizer finds the same faults
# as at -O1 (UBSan's object-size check, which needs the optimiser, is
# covered by ASan's bounds checks), and a file compiles in less than half
# the time; its tests take longer, but they run beside the next build. The
# TSan tree builds with g++ at -O1: ThreadSanitizer checks every memory
# access, so unoptimised code would make its tests, the last stage, much
# slower, and -O0 saves only a quarter of its compile time.
#
#   scripts/test-sanitizers.sh                 both, built and run
#   scripts/test-sanitizers.sh asan            AddressSanitizer + UBSan only
#   scripts/test-sanitizers.sh tsan            ThreadSanitizer only
#   scripts/test-sanitizers.sh build asan      only build (./dev test runs the steps apart)
#   scripts/test-sanitizers.sh build-e2e asan  only configure and build what the end-to-end tests run
#   scripts/test-sanitizers.sh test asan       only run the tests of a built tree
#   scripts/test-sanitizers.sh e2e asan        only its end-to-end tests
#   scripts/test-sanitizers.sh ctest asan      only its ctest
#
# ./dev test builds a tree's end-to-end programs first and runs their tests
# (which mostly wait on a line's wire time) beside the rest of that tree's
# build; ctest follows the whole build.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
JOBS=${JOBS:-$(nproc)}
step=all
case "${1:-}" in
  build|build-e2e|test|e2e|ctest) step=$1; shift ;;
esac
which=${1:-all}

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:print_stacktrace=1:abort_on_error=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export LSAN_OPTIONS=print_suppressions=0
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$(cd "$(dirname "$0")" && pwd)/tsan.supp"

passed=0
failed=0

# The programs ctest runs in a configured tree (from its test files, one
# "<program>[N]_include.cmake" per discovered GoogleTest program) with the
# plug-in that the ELF checks read and the tools' end-to-end program: the
# tree builds these and what they depend on, nothing else.
stage_targets() { # tree
  find "$1" -name CTestTestfile.cmake -exec grep -ho '/[A-Za-z0-9_.-]*\[[0-9]*\]_include\.cmake' {} + |
    sed 's#^/##; s#\[.*##' | sort -u
  echo dds3366d
  echo tools_e2e_tests
}

run_one() { # name build-dir sanitizers compiler optimisation
  local name=$1 dir=$2 san=$3 cxx=$4 opt=$5 targets
  if [ "$step" = all ] || [ "$step" = build ] || [ "$step" = build-e2e ]; then
    if ! command -v "$cxx" >/dev/null; then
      echo "-- $name: $cxx not found; run ./dev setup"
      failed=$((failed + 1))
      return
    fi
    echo "-- $name: -fsanitize=$san ($cxx $opt) in $dir"
    # The benchmarks are no tests; leaving them out keeps the builds short.
    cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDDS_SANITIZE="$san" \
      -DCMAKE_CXX_COMPILER="$(command -v "$cxx")" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$opt -g1 -DNDEBUG" \
      -DDDS_BUILD_TOOLS=ON -DDDS_BUILD_BENCH=OFF -DDDS_BUILD_FUZZ=OFF >/dev/null
    # The end-to-end program depends on every program it runs.
    targets=tools_e2e_tests
    [ "$step" = build-e2e ] || targets=$(stage_targets "$dir")
    if ! cmake --build "$dir" -j "$JOBS" --target $targets; then
      echo "-- $name: build failed"
      failed=$((failed + 1))
      return
    fi
    passed=$((passed + 1))
    [ "$step" = build ] || [ "$step" = build-e2e ] && return
  fi
  # The end-to-end tests of the tools run the instrumented probe (with the
  # instrumented plug-in loaded) and simulator as real processes. They mostly
  # wait on a line's wire time, so they run beside ctest, which gets the CPU
  # they leave (nice).
  local e2e=$dir/tools/tests/tools_e2e_tests e2e_log e2e_pid= status=0 start
  start=$(date +%s)
  if [ "$step" = ctest ]; then
    if ctest --test-dir "$dir" --output-on-failure -j "$JOBS" --timeout 600; then
      passed=$((passed + 1))
    else
      failed=$((failed + 1))
    fi
    echo "-- $name: ctest in $(($(date +%s) - start)) s"
    return
  fi
  if [ "$step" = e2e ]; then
    if [ ! -x "$e2e" ]; then
      echo "-- $name: $e2e was not built"
      failed=$((failed + 1))
    elif timeout 600 "$e2e" --gtest_brief=1; then
      passed=$((passed + 1))
    else
      echo "-- $name: end-to-end tests failed"
      failed=$((failed + 1))
    fi
    echo "-- $name: end-to-end tests in $(($(date +%s) - start)) s"
    return
  fi
  e2e_log=$(mktemp /tmp/dds3366d-sanitizer-e2e.XXXXXX)
  if [ -x "$e2e" ]; then
    (
      timeout 600 "$e2e" --gtest_brief=1 || exit
      echo "-- $name: end-to-end tests in $(($(date +%s) - start)) s"
    ) >"$e2e_log" 2>&1 &
    e2e_pid=$!
  fi
  if nice -n 5 ctest --test-dir "$dir" --output-on-failure -j "$JOBS" --timeout 600; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
  echo "-- $name: ctest in $(($(date +%s) - start)) s"
  if [ -z "$e2e_pid" ]; then
    echo "-- $name: $e2e was not built"
    failed=$((failed + 1))
  else
    wait "$e2e_pid" || status=$?
    cat "$e2e_log"
    if [ "$status" -eq 0 ]; then
      passed=$((passed + 1))
    else
      echo "-- $name: end-to-end tests failed"
      failed=$((failed + 1))
    fi
  fi
  rm -f "$e2e_log"
}

case "$which" in
  all|asan) run_one "asan+ubsan" "$ROOT/build-asan" "address,undefined" clang++ -O0 ;;
esac
case "$which" in
  all|tsan) run_one "tsan" "$ROOT/build-tsan" "thread" g++ -O1 ;;
esac

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
