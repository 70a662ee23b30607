#!/usr/bin/env bash
# End-to-end round time on an emulated serial line: the probe (plug-in, host
# layer, libmodbus) against a plain libmodbus loop that issues the same 20
# requests with the same line discipline, both over one socat pty pair to the
# simulator with --wire-time (it waits each request's and reply's
# transmission time and the 3.5-character silence before the reply, at 9600
# baud 8N1; the probe and the loop keep the silence before each request). A measurement, not a test: it
# fails only when a side cannot complete its rounds.
#
#   scripts/bench-wire.sh                 ROUNDS=20 rounds per side and pass
#   DDS_BENCH_BUILD=dir scripts/bench-wire.sh
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${DDS_BENCH_BUILD:-$ROOT/build-bench}
ROUNDS=${ROUNDS:-20}
PASSES=${PASSES:-2}
BAUD=9600
JOBS=${JOBS:-$(nproc)}

PROBE=$BUILD/tools/dds3366d-probe
SIM=$BUILD/tools/dds3366d-sim
LOOP=$BUILD/bench/wire/dds3366d-wire-loop
PLUGIN=$BUILD/plugin/dds3366d.so

if [ ! -x "$PROBE" ] || [ ! -x "$SIM" ] || [ ! -x "$LOOP" ] || [ ! -f "$PLUGIN" ]; then
  timeout 900 cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DDDS_BUILD_TESTS=OFF >/dev/null
  timeout 1200 cmake --build "$BUILD" -j "$JOBS" --target dds3366d-probe dds3366d-sim dds3366d-wire-loop dds3366d
fi
command -v socat >/dev/null || { echo "bench-wire: socat not found; run ./dev setup" >&2; exit 1; }

WORK=$(mktemp -d /tmp/dds3366d-bench-wire.XXXXXX)
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT

socat pty,raw,echo=0,link="$WORK/meter" pty,raw,echo=0,link="$WORK/host" 2>"$WORK/socat.err" &
PIDS+=($!)
for _ in $(seq 50); do
  [ -e "$WORK/meter" ] && [ -e "$WORK/host" ] && break
  sleep 0.1
done
[ -e "$WORK/meter" ] && [ -e "$WORK/host" ] || { echo "bench-wire: no pty pair" >&2; cat "$WORK/socat.err" >&2; exit 1; }

"$SIM" --port "$WORK/meter" --baud "$BAUD" --wire-time --seed 1 >"$WORK/sim.out" 2>&1 &
PIDS+=($!)

# Mode 5 with every numeric signal in all four threshold groups: the
# heaviest round the plug-in has.
{
  echo '{"appSetting": {"b_mode": "5"}, "thresholdSetting": {'
  i=0
  for name in 当前组合有功总电能 当前正向有功总电能 当前反向有功总电能 电压 电流 有功功率 功率因数 频率 \
              无功功率 视在功率 秒（BCD解码） 分（BCD解码） 时（BCD解码） 周（BCD解码） 日（BCD解码） \
              月（BCD解码） 年（BCD解码） 通信地址; do
    [ "$i" -gt 0 ] && echo ','
    printf '"S%02d": {"SignalName": "%s", "ID": "04183%02d",' "$i" "$name" "$i"
    printf ' "UpValue": "1000000000", "UpReconverValue": "900000000", "UpAlarmLevel": "1",'
    printf ' "Up2Value": "2000000000", "Up2ReconverValue": "1800000000", "Up2AlarmLevel": "2",'
    printf ' "LowValue": "-1000000000", "LowReconverValue": "-900000000", "LowAlarmLevel": "3",'
    printf ' "Low2Value": "-2000000000", "Low2ReconverValue": "-1800000000", "Low2AlarmLevel": "4"}'
    i=$((i + 1))
  done
  echo '}}'
} >"$WORK/settings.json"

# Each line of standard input with the time it arrived (seconds, microsecond
# resolution) in front.
stamp() { local line; while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done; }

# The simulator must answer before the measured runs start.
ready=0
for _ in 1 2 3 4 5; do
  if timeout 10 "$LOOP" --port "$WORK/host" --baud "$BAUD" --rounds 1 --timeout-ms 500 >/dev/null 2>&1; then
    ready=1
    break
  fi
  sleep 0.2
done
[ "$ready" = 1 ] || { echo "bench-wire: the simulator does not answer" >&2; cat "$WORK/sim.out" >&2; exit 1; }

budget=$((ROUNDS * 3 + 30))
for pass in $(seq "$PASSES"); do
  timeout "$budget" "$PROBE" --plugin "$PLUGIN" --port "$WORK/host" --baud "$BAUD" --timeout 500 \
    --settings "$WORK/settings.json" --rounds "$ROUNDS" --interval 0 --json 2>"$WORK/probe.err" \
    | stamp >"$WORK/probe.$pass" || { echo "bench-wire: the probe failed" >&2; tail -5 "$WORK/probe.err" >&2; exit 1; }
  timeout "$budget" "$LOOP" --port "$WORK/host" --baud "$BAUD" --timeout-ms 500 --rounds "$ROUNDS" \
    2>"$WORK/loop.err" | stamp >"$WORK/loop.$pass" || { echo "bench-wire: the plain loop failed" >&2; cat "$WORK/loop.err" >&2; exit 1; }
done

# Round time = the time between two consecutive round lines of one run
# (rounds run back to back); the first line of a run has no predecessor.
gaps() { # pattern files...
  local pattern=$1; shift
  local f
  for f in "$@"; do
    awk -v pat="$pattern" '$0 ~ pat { if (have) printf "%.6f\n", $1 - last; last = $1; have = 1 }' "$f"
  done
}
gaps '"round"' "$WORK"/probe.* | sort -n >"$WORK/probe.gaps"
gaps ' round [0-9]+:' "$WORK"/loop.* | sort -n >"$WORK/loop.gaps"

awk -v baud="$BAUD" -v probe="$WORK/probe.gaps" -v loop="$WORK/loop.gaps" '
function load(file, a,   n, v) { n = 0; while ((getline v < file) > 0) a[++n] = v; close(file); return n }
function median(a, n) { return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
function mean(a, n,   i, s) { s = 0; for (i = 1; i <= n; i++) s += a[i]; return s / n }
BEGIN {
  np = load(probe, p); nl = load(loop, l)
  if (np == 0 || nl == 0) { print "bench-wire: no complete rounds to compare"; exit 1 }
  bits = 10                                   # 8N1: start, 8 data, stop
  request_bytes = 20 * 8
  reply_bytes = 7 * 9 + 13 * 7                # 7 two-register and 13 one-register reads
  silences = 40                               # before every request and every reply
  wire = ((request_bytes + reply_bytes) * bits + silences * 3.5 * bits) / baud
  emulated = ((request_bytes + reply_bytes) * bits + 20 * 3.5 * bits) / baud   # simulator: every frame, and the silence before each reply
  pm = median(p, np); lm = median(l, nl)
  printf "\nRound time over a socat pty pair, simulator with --wire-time, %d baud 8N1\n", baud
  printf "%-34s %9s %9s %9s %9s %7s\n", "", "median s", "mean s", "min s", "max s", "rounds"
  printf "%-34s %9.4f %9.4f %9.4f %9.4f %7d\n", "probe (plug-in + host + libmodbus)", pm, mean(p, np), p[1], p[np], np
  printf "%-34s %9.4f %9.4f %9.4f %9.4f %7d\n", "plain libmodbus loop", lm, mean(l, nl), l[1], l[nl], nl
  printf "\nprobe / plain loop (median)                 %7.4f   (goal <= 1.05) %s\n", pm / lm, pm / lm <= 1.05 ? "met" : "NOT MET"
  printf "wire limit of the round (%d bytes, %d silences) %.4f s; probe / limit %.4f\n", request_bytes + reply_bytes, silences, wire, pm / wire
  printf "emulated by the simulator (frames + reply silences) %.4f s, plus the silences the probe keeps\n", emulated
  printf "probe above the plain loop: %.2f ms per round\n", (pm - lm) * 1000
}'
