#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan, device code with coverage)
# in build-fuzz and runs each for a bounded time from its seed corpus in
# fuzz/corpus/<target>/. New inputs go to build-fuzz/corpus/, never into the
# repository. A crash, a sanitizer report or an undocumented exception fails
# the run; the reproducer is left in build-fuzz/artifacts/.
#
#   scripts/test-fuzz.sh                 every target, FUZZ_SECONDS (60) each
#   FUZZ_SECONDS=10 scripts/test-fuzz.sh poll_sequence
#   scripts/test-fuzz.sh --build-only    only build (./dev test runs the steps apart)
#   scripts/test-fuzz.sh --run-only      only run the built targets
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$ROOT/build-fuzz
JOBS=${JOBS:-$(nproc)}
SECONDS_EACH=${FUZZ_SECONDS:-60}
step=all
case "${1:-}" in
  --build-only) step=build; shift ;;
  --run-only) step=run; shift ;;
esac
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  targets=(device_io_control init_setting poll_sequence load_from_cache)
fi

CXX_CLANG=$(command -v clang++ || true)
if [ -z "$CXX_CLANG" ]; then
  echo "clang++ not found (./dev setup installs it)"; echo "0 passed, 1 failed"; exit 1
fi

if [ "$step" != run ]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$CXX_CLANG" \
    -DDDS_SANITIZE=address,undefined,fuzzer-no-link -DDDS_BUILD_FUZZ=ON \
    -DDDS_BUILD_TESTS=OFF -DDDS_BUILD_TOOLS=OFF -DDDS_BUILD_BENCH=OFF >/dev/null
  cmake --build "$BUILD" -j "$JOBS" --target $(printf 'fuzz_%s ' "${targets[@]}")
  [ "$step" = build ] && exit 0
fi

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:print_stacktrace=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

mkdir -p "$BUILD/artifacts" "$BUILD/logs"
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$BUILD/corpus/$t"
  # All targets at once: the run takes about SECONDS_EACH in all.
  "$BUILD/fuzz/fuzz_$t" "$BUILD/corpus/$t" "$ROOT/fuzz/corpus/$t" \
    -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$BUILD/artifacts/$t-" >"$BUILD/logs/$t.log" 2>&1 &
  pids+=($!)
done

passed=0
failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  log=$BUILD/logs/$t.log
  if wait "${pids[$i]}"; then
    passed=$((passed + 1)); verdict=ok
  else
    failed=$((failed + 1)); verdict=FAILED
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 || true)
  printf '%-20s %s: %s executions in %ss, %s, corpus %s files\n' "$t" "$verdict" "${execs:-?}" \
    "$SECONDS_EACH" "${cov:-cov: ?}" "$(find "$BUILD/corpus/$t" "$ROOT/fuzz/corpus/$t" -type f | wc -l)"
  if [ "$verdict" = FAILED ]; then
    grep -E 'ERROR|SUMMARY|fault:|terminate|Test unit written' "$log" | head -20 || true
    echo "   full log: $log"
  fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
