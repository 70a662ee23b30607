#!/usr/bin/env bash
# The site collector on emulated RS-485 lines: socat pty pairs to the
# simulator serving a bus of meters with --wire-time at 9600 baud 8N1 (it
# waits each request's and reply's transmission time and the 3.5-character
# silence before each reply; the collector keeps the silence before each
# request). Every scenario runs at once, each on lines of its own, so the
# figures are ratios measured in one run. The headline rows are the
# collector's defaults (block reads, timeout 500 ms, guard 2 s, quarantine
# 30 s, retries 1, offline after 3), at interval 0 so that the line is the
# limit:
#
#   rate     four meters on one bus: meter-rounds per second against the wire
#            limit, with block reads and with the plug-in's own 20 requests,
#            and CPU per meter-round
#   collectd the same four meters on a line of their own polled by collectd's
#            modbus plug-in (Debian's collectd-core, run as a child of this
#            script with a generated configuration, its service never
#            started) with the same 20 single reads: its meter-rounds per
#            second (from the simulator's count of replies) and CPU
#   dead     one dead meter among four: the other three's rate against three
#            meters alone on a bus
#   late     one meter that answers 5 % of its requests 2.5 s past the
#            timeout: the other three's rate against the same bus without
#            the faults
#   loss     (tuned: guard 50 ms, 20-request rounds) 1 % and 5 % of the
#            exchanges dropped or spoiled (half each), at retries 0, 1 and 2:
#            the share of rounds completed
#   cpu      user + system time of the collector per meter-round (four buses
#            of four meters, block reads and 20-request rounds) next to the
#            probe's (four probes, one meter each)
#
# A measurement, not a test: it fails only when a scenario cannot run.
#
#   scripts/bench-bus.sh                  DURATION=60 (rate, collectd, loss), DEAD_DURATION=300, CPU_DURATION=130
#   SMOKE=1 scripts/bench-bus.sh          a few seconds each, to see that it works
#   DDS_BENCH_BUILD=dir scripts/bench-bus.sh
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${DDS_BENCH_BUILD:-$ROOT/build-bench}
JOBS=${JOBS:-$(nproc)}
if [ "${SMOKE:-0}" = 1 ]; then
  DURATION=${DURATION:-6}
  DEAD_DURATION=${DEAD_DURATION:-6}
  CPU_DURATION=${CPU_DURATION:-6}
  PROBE_ROUNDS=${PROBE_ROUNDS:-5}
else
  DURATION=${DURATION:-60}
  DEAD_DURATION=${DEAD_DURATION:-300}
  CPU_DURATION=${CPU_DURATION:-130}
  PROBE_ROUNDS=${PROBE_ROUNDS:-250}
fi
BAUD=9600
GUARD_MS=${GUARD_MS:-50}

COLLECT=$BUILD/tools/dds3366d-collect
PROBE=$BUILD/tools/dds3366d-probe
SIM=$BUILD/tools/dds3366d-sim
PLUGIN=$BUILD/plugin/dds3366d.so

if [ ! -x "$COLLECT" ] || [ ! -x "$PROBE" ] || [ ! -x "$SIM" ] || [ ! -f "$PLUGIN" ]; then
  timeout 900 cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DDDS_BUILD_TESTS=OFF >/dev/null
  timeout 1200 cmake --build "$BUILD" -j "$JOBS" --target dds3366d-collect dds3366d-probe dds3366d-sim dds3366d
fi
command -v socat >/dev/null || { echo "bench-bus: socat not found; run ./dev setup" >&2; exit 1; }
COLLECTD=${COLLECTD:-/usr/sbin/collectd}
[ -x "$COLLECTD" ] || { echo "bench-bus: collectd not found; run ./dev setup" >&2; exit 1; }

WORK=$(mktemp -d /tmp/dds3366d-bench-bus.XXXXXX)
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT

# A line: a pty pair and the simulator on its meter end serving the given
# --meter arguments. The collector's end is $WORK/NAME.host.
line() { # name sim-args...
  local name=$1; shift
  socat pty,raw,echo=0,link="$WORK/$name.meter" pty,raw,echo=0,link="$WORK/$name.host" 2>"$WORK/$name.socat" &
  PIDS+=($!)
  local _
  for _ in $(seq 50); do
    [ -e "$WORK/$name.meter" ] && [ -e "$WORK/$name.host" ] && break
    sleep 0.1
  done
  [ -e "$WORK/$name.host" ] || { echo "bench-bus: no pty pair for $name" >&2; exit 1; }
  "$SIM" --port "$WORK/$name.meter" --baud "$BAUD" --wire-time "$@" >"$WORK/$name.sim.out" 2>"$WORK/$name.sim.err" &
  PIDS+=($!)
  SIM_OF[$name]=$!
}
declare -A SIM_OF

# A [[bus]] table for line NAME at the defaults, with extra bus keys (one a
# line, "" for none) and meters "NAME:SLAVE:DATA_ID".
bus() { # line extra-keys meters...
  local name=$1 extra=$2; shift 2
  printf '[[bus]]\nname = "%s"\nkind = "rtu"\nport = "%s"\nbaud = %d\ninterval_s = 0\n' "$name" "$WORK/$name.host" "$BAUD"
  [ -z "$extra" ] || printf '%b\n' "$extra"
  local m
  for m in "$@"; do
    IFS=: read -r meter slave id <<<"$m"
    printf '  [[bus.meter]]\n  name = "%s"\n  slave = %d\n  data_id = %d\n' "$meter" "$slave" "$id"
  done
}
# The tuned buses' keys: 20-request rounds, a short guard, given retries.
tuned() { printf 'guard_ms = %d\\nretries = %d\\nblock_reads = false' "$GUARD_MS" "$1"; }
SINGLE='block_reads = false'

# collectd's configuration: its modbus plug-in polling the slaves given on
# line NAME with the plug-in's 20 requests (the register map's entries, one
# read each: 16-bit or 32-bit), as fast as it can; the values are dropped
# after its cache, as the collector at its defaults writes no output.
collectd_conf() { # name slaves...
  local name=$1 a w s; shift
  local map="$ROOT/meter/register_map.cpp"
  printf 'Hostname "bench"\nFQDNLookup false\nInterval 1\nBaseDir "%s"\nPIDFile "%s"\n' "$WORK/$name.cd" "$WORK/$name.pid"
  printf 'PluginDir "/usr/lib/collectd"\nTypesDB "/usr/share/collectd/types.db"\n'
  printf 'LoadPlugin logfile\n<Plugin logfile>\n  File "%s"\n  LogLevel warning\n</Plugin>\n' "$WORK/$name.log"
  printf 'PostCacheChain "Drop"\n<Chain "Drop">\n  Target "stop"\n</Chain>\n'
  printf 'LoadPlugin modbus\n<Plugin modbus>\n'
  while read -r a w; do
    printf '  <Data "r%s">\n    RegisterBase %s\n    RegisterType %s\n    RegisterCmd ReadHolding\n    Type "gauge"\n    Instance "r%s"\n  </Data>\n' \
      "$a" "$a" "$([ "$w" = 2 ] && echo Uint32 || echo Uint16)" "$a"
  done < <(sed -nE 's/^    \{([0-9]+), ([0-9]+), FIELD\(.*/\1 \2/p' "$map")
  printf '  <Host "%s">\n    Device "%s"\n    Baudrate %d\n    Interval 0.001\n' "$name" "$WORK/$name.host" "$BAUD"
  for s in "$@"; do
    printf '    <Slave %d>\n      Instance "m%d"\n' "$s" "$s"
    sed -nE 's/^    \{([0-9]+), ([0-9]+), FIELD\(.*/      Collect "r\1"/p' "$map"
    printf '    </Slave>\n'
  done
  printf '  </Host>\n</Plugin>\n'
}

# Runs a collector for `seconds` in the background; its CPU time goes to NAME.time.
collect() { # name seconds
  local name=$1 seconds=$2
  { TIMEFORMAT='%3U %3S'; time "$COLLECT" --config "$WORK/$name.toml" --duration "$seconds" \
      >"$WORK/$name.out" 2>"$WORK/$name.err"; } 2>"$WORK/$name.time" &
  PIDS+=($!)
  RUNS+=($!)
}

RUNS=()
four="--meter 1 --meter 2 --meter 3 --meter 4"

# rate: four meters at the defaults (block reads), and with 20-request rounds
line rateblk $four
line rate20 $four
{ printf 'json = "%s"\n' "$WORK/rateblk.jsonl"; bus rateblk "" b1:1:1 b2:2:2 b3:3:3 b4:4:4; } >"$WORK/rateblk.toml"
{ printf 'json = "%s"\n' "$WORK/rate20.jsonl"; bus rate20 "$SINGLE" r1:1:1 r2:2:2 r3:3:3 r4:4:4; } >"$WORK/rate20.toml"

# collectd: the same four meters on a line of their own
line collectd $four
collectd_conf collectd 1 2 3 4 >"$WORK/collectd.conf"
[ "$(grep -c 'Collect "' "$WORK/collectd.conf")" = 80 ] || { echo "bench-bus: no 20 reads a meter for collectd" >&2; exit 1; }

# loss (tuned): two lines of four meters per setting, 0.5 % drops and 0.5 %
# bad CRCs (1 % of the exchanges), or 2.5 % each (5 %)
for loss in 1 5; do
  p=$(awk -v l="$loss" 'BEGIN { printf "%.4f", l / 200 }')
  for r in 0 1 2; do
    n="loss${loss}r$r"
    line "${n}a" --meter "1:drop=$p,corrupt=$p,seed=1$r$loss" --meter "2:drop=$p,corrupt=$p,seed=2$r$loss" \
      --meter "3:drop=$p,corrupt=$p,seed=3$r$loss" --meter "4:drop=$p,corrupt=$p,seed=4$r$loss"
    line "${n}b" --meter "1:drop=$p,corrupt=$p,seed=5$r$loss" --meter "2:drop=$p,corrupt=$p,seed=6$r$loss" \
      --meter "3:drop=$p,corrupt=$p,seed=7$r$loss" --meter "4:drop=$p,corrupt=$p,seed=8$r$loss"
    { bus "${n}a" "$(tuned "$r")" a1:1:1 a2:2:2 a3:3:3 a4:4:4; bus "${n}b" "$(tuned "$r")" b1:1:11 b2:2:12 b3:3:13 b4:4:14; } \
      >"$WORK/$n.toml"
  done
done

# dead: meter 4 is not on the line; three meters alone for comparison; both
# at the defaults
line dead --meter 1 --meter 2 --meter 3
line three --meter 1 --meter 2 --meter 3
{ printf 'json = "%s"\n' "$WORK/dead.jsonl"; bus dead "" d1:1:1 d2:2:2 d3:3:3 d4:4:4; } >"$WORK/dead.toml"
{ printf 'json = "%s"\n' "$WORK/three.jsonl"; bus three "" t1:1:1 t2:2:2 t3:3:3; } >"$WORK/three.toml"

# late: meter 3 answers 5 % of its requests 3 s after they came (2.5 s past
# the 500 ms timeout), at the defaults; the same bus without the late
# replies beside it
line late --meter 1 --meter 2 --meter "3:late=0.05,late-by=3000,seed=3" --meter 4
line lateclean $four
for n in late lateclean; do
  { printf 'json = "%s"\n' "$WORK/$n.jsonl"; bus "$n" "" "${n}1:1:1" "${n}2:2:2" "${n}3:3:3" "${n}4:4:4"; } >"$WORK/$n.toml"
done

# cpu: four buses of four meters in one collector, at the defaults and with
# 20-request rounds, no JSON lines; four probes, one meter each
: >"$WORK/cpu.toml"
: >"$WORK/cpublk.toml"
for b in 1 2 3 4; do
  line "cpu$b" $four
  bus "cpu$b" "$SINGLE" "c${b}1:1:${b}1" "c${b}2:2:${b}2" "c${b}3:3:${b}3" "c${b}4:4:${b}4" >>"$WORK/cpu.toml"
  line "cpublk$b" $four
  bus "cpublk$b" "" "k${b}1:1:${b}1" "k${b}2:2:${b}2" "k${b}3:3:${b}3" "k${b}4:4:${b}4" >>"$WORK/cpublk.toml"
  line "probe$b"
done

sleep 0.5 # the simulators open their ports
collect rate20 "$DURATION"
collect rateblk "$DURATION"
{ TIMEFORMAT='%3U %3S'; time timeout -s TERM "$DURATION" "$COLLECTD" -f -C "$WORK/collectd.conf" \
    >"$WORK/collectd.out" 2>"$WORK/collectd.err"; } 2>"$WORK/collectd.time" &
PIDS+=($!)
COLLECTD_RUN=$!
for loss in 1 5; do
  for r in 0 1 2; do
    collect "loss${loss}r$r" "$DURATION"
  done
done
collect dead "$DEAD_DURATION"
collect three "$DEAD_DURATION"
collect late "$DEAD_DURATION"
collect lateclean "$DEAD_DURATION"
collect cpu "$CPU_DURATION"
collect cpublk "$CPU_DURATION"
for b in 1 2 3 4; do
  { TIMEFORMAT='%3U %3S'; time "$PROBE" --plugin "$PLUGIN" --port "$WORK/probe$b.host" --baud "$BAUD" --timeout 500 \
      --rounds "$PROBE_ROUNDS" --interval 0 --json >"$WORK/probe$b.jsonl" 2>"$WORK/probe$b.err"; } \
      2>"$WORK/probe$b.time" &
  PIDS+=($!)
  RUNS+=($!)
done
echo "bench-bus: $((${#RUNS[@]})) runs at once; the longest takes about $((CPU_DURATION > DEAD_DURATION ? CPU_DURATION : DEAD_DURATION)) s" >&2
failed=0
for pid in "${RUNS[@]}"; do
  wait "$pid" || failed=1
done
[ "$failed" = 0 ] || { echo "bench-bus: a run failed" >&2; tail -n 3 "$WORK"/*.err >&2; exit 1; }
# collectd ends at its timeout (status 124); its line's simulator counts the replies at its stop.
wait "$COLLECTD_RUN" || [ $? = 124 ] || { echo "bench-bus: collectd failed" >&2; cat "$WORK/collectd.log" >&2; exit 1; }
kill "${SIM_OF[collectd]}"
wait "${SIM_OF[collectd]}" 2>/dev/null || true
cd_replies=$(sed -nE 's/^dds3366d-sim: requests [0-9]+, replies ([0-9]+),.*/\1/p' "$WORK/collectd.sim.err" | tail -1)
[ -n "$cd_replies" ] || { echo "bench-bus: no count from collectd's line" >&2; exit 1; }

# "meter epoch" of each completed round in a JSON lines file.
rounds() { grep '"type":"round"' "$1" | sed -E 's/^\{"meter":"([^"]*)".*"epoch":([0-9.]+).*$/\1 \2/'; }
# Completed rounds per second of the meters given (all if none), from the
# first to the last completion.
rate() { # file [meters...]
  local file=$1; shift
  rounds "$file" | awk -v want="$*" '
    BEGIN { n = split(want, w, " "); for (i = 1; i <= n; i++) keep[w[i]] = 1 }
    (n == 0 || ($1 in keep)) { c++; if (!seen || $2 < first) first = $2; if ($2 > last) last = $2; seen = 1 }
    END { if (c < 2 || last <= first) print 0; else printf "%.6f\n", (c - 1) / (last - first) }'
}
# The lowest ratio of a meter's rate in one file to the same meter's in
# another: meters PREFIX_A<n> and PREFIX_B<n> for each n given.
worst_ratio() { # file-a prefix-a file-b prefix-b n...
  local fa=$1 pa=$2 fb=$3 pb=$4 w=1 n a b
  shift 4
  for n in "$@"; do
    a=$(rate "$fa" "$pa$n")
    b=$(rate "$fb" "$pb$n")
    w=$(awk -v a="$a" -v b="$b" -v w="$w" 'BEGIN { r = b > 0 ? a / b : 0; print (r < w ? r : w) }')
  done
  echo "$w"
}
# Sum of "attempted" and "completed" over the meters' summary lines.
shares() { sed -nE 's/.*: attempted ([0-9]+), completed ([0-9]+),.*/\1 \2/p' "$1" | awk '{ a += $1; c += $2 } END { print a + 0, c + 0 }'; }
cpu_seconds() { awk '{ print $1 + $2 }' "$1"; }

wire20=$(awk -v b="$BAUD" 'BEGIN { printf "%.6f", ((20 * 8 + 7 * 9 + 13 * 7) * 10 + 40 * 35) / b }')
wireblk=$(awk -v b="$BAUD" 'BEGIN { printf "%.6f", ((4 * 8 + 39 + 21 + 7 + 7) * 10 + 8 * 35) / b }')
r20=$(rate "$WORK/rate20.jsonl")
rblk=$(rate "$WORK/rateblk.jsonl")
read -r _ c20 < <(shares "$WORK/rate20.err")
read -r _ cblk < <(shares "$WORK/rateblk.err")
cpu20=$(cpu_seconds "$WORK/rate20.time")
cpublk=$(cpu_seconds "$WORK/rateblk.time")
cdrounds=$(awk -v r="$cd_replies" 'BEGIN { printf "%.2f", r / 20 }')
cdrate=$(awk -v n="$cdrounds" -v d="$DURATION" 'BEGIN { printf "%.6f", n / d }')
cdcpu=$(cpu_seconds "$WORK/collectd.time")

echo
echo "Site collector over socat pty pairs, simulator with --wire-time, $BAUD baud 8N1"
echo
echo "Four meters on one bus at the defaults, interval 0 (${DURATION} s), against collectd's modbus plug-in"
printf '  %-34s %14s %12s %14s %12s\n' "" meter-rounds/s "wire limit" "CPU ms/round" "rounds"
row() { # label rate wire cpu-seconds rounds
  awk -v l="$1" -v r="$2" -v w="$3" -v s="$4" -v c="$5" 'BEGIN {
    printf "  %-34s %14.3f %12s %14.3f %12d\n", l, r, (w > 0 ? sprintf("%.3f", r * w) : "-"), (c > 0 ? 1000 * s / c : 0), c }'
}
row "collector, block reads (default)" "$rblk" "$wireblk" "$cpublk" "$cblk"
row "collector, 20 requests a round" "$r20" "$wire20" "$cpu20" "$c20"
row "collectd, 20 requests a round" "$cdrate" "$wire20" "$cdcpu" "${cdrounds%.*}"
awk -v a="$rblk" -v b="$r20" -v c="$cdrate" -v sa="$cpublk" -v na="$cblk" -v sb="$cpu20" -v nb="$c20" -v sc="$cdcpu" -v nc="$cdrounds" -v wb="$wireblk" 'BEGIN {
  ca = na > 0 ? sa / na : 0; cb = nb > 0 ? sb / nb : 0; cc = nc > 0 ? sc / nc : 0
  printf "  wire limit: 1 / %.4f s = %.3f meter-rounds/s with block reads, 1 / %.4f s = %.3f with 20 requests\n", wb, 1 / wb, '"$wire20"', 1 / '"$wire20"'
  printf "  rate, collector / collectd: block reads %.2fx (goal >= 2.5x) %s, 20 requests %.2fx\n", (c > 0 ? a / c : 0), (c > 0 && a / c >= 2.5) ? "met" : "NOT MET", (c > 0 ? b / c : 0)
  printf "  CPU per meter-round, collector / collectd: block reads %.2fx (goal <= 0.5x) %s, 20 requests %.2fx\n", (cc > 0 ? ca / cc : 0), (cc > 0 && ca / cc <= 0.5) ? "met" : "NOT MET", (cc > 0 ? cb / cc : 0)
  printf "  block reads against the wire limit: %.3f (goal >= 0.95) %s; CPU per meter-round %.3f ms (goal < 1 ms) %s\n", a * wb, (a * wb >= 0.95) ? "met" : "NOT MET", 1000 * ca, (1000 * ca < 1) ? "met" : "NOT MET" }'

echo
echo "One dead meter among four, defaults (${DEAD_DURATION} s)"
rdead=$(rate "$WORK/dead.jsonl" d1 d2 d3)
rthree=$(rate "$WORK/three.jsonl")
worst=$(worst_ratio "$WORK/dead.jsonl" d "$WORK/three.jsonl" t 1 2 3)
read -r da dc < <(sed -nE 's/.*meter d4 .*: attempted ([0-9]+), completed ([0-9]+),.*/\1 \2/p' "$WORK/dead.err")
awk -v d="$rdead" -v t="$rthree" -v w="$worst" -v a="$da" 'BEGIN {
  printf "  the other three %.3f meter-rounds/s, three alone %.3f: %.3f (worst meter %.3f; goal >= 0.95) %s\n", d, t, (t > 0 ? d / t : 0), w, (w >= 0.95) ? "met" : "NOT MET"
  printf "  the dead meter was tried %d times\n", a }'

echo
echo "One meter late on 5 % of its requests by 2.5 s past the timeout, among four, defaults (${DEAD_DURATION} s)"
rlate=$(rate "$WORK/late.jsonl" late1 late2 late4)
rclean=$(rate "$WORK/lateclean.jsonl" lateclean1 lateclean2 lateclean4)
worst=$(worst_ratio "$WORK/late.jsonl" late "$WORK/lateclean.jsonl" lateclean 1 2 4)
read -r la lc < <(sed -nE 's/.*meter late3 .*: attempted ([0-9]+), completed ([0-9]+),.*/\1 \2/p' "$WORK/late.err")
awk -v d="$rlate" -v t="$rclean" -v w="$worst" -v a="$la" -v c="$lc" 'BEGIN {
  printf "  the other three %.3f meter-rounds/s, without the late replies %.3f: %.3f (worst meter %.3f; goal >= 0.90) %s\n", d, t, (t > 0 ? d / t : 0), w, (w >= 0.90) ? "met" : "NOT MET"
  printf "  the late meter completed %d of %d rounds\n", c, a }'

echo
echo "Tuned: rounds completed with lost or spoiled exchanges (guard ${GUARD_MS} ms, 20-request rounds, two buses of four meters each, ${DURATION} s)"
printf '  %-8s %-8s %9s %9s %8s\n' loss retries attempted completed share
for loss in 1 5; do
  for r in 0 1 2; do
    read -r a c < <(shares "$WORK/loss${loss}r$r.err")
    awk -v l="$loss" -v r="$r" -v a="$a" -v c="$c" 'BEGIN {
      s = a > 0 ? c / a : 0
      goal = (l == 1 && r == 1) ? (s >= 0.99 ? "  (goal >= 0.99) met" : "  (goal >= 0.99) NOT MET") : ""
      printf "  %-8s %-8d %9d %9d %7.2f%%%s\n", l " %", r, a, c, 100 * s, goal }'
  done
done

echo
echo "Host CPU per meter-round (user + system), no outputs (${CPU_DURATION} s)"
read -r _ cc < <(shares "$WORK/cpu.err")
ccpu=$(cpu_seconds "$WORK/cpu.time")
pc=0
pcpu=0
for b in 1 2 3 4; do
  pc=$((pc + $(grep -c '"record"' "$WORK/probe$b.jsonl" || true)))
  pcpu=$(awk -v a="$pcpu" -v b="$(cpu_seconds "$WORK/probe$b.time")" 'BEGIN { print a + b }')
done
read -r _ kc < <(shares "$WORK/cpublk.err")
kcpu=$(cpu_seconds "$WORK/cpublk.time")
awk -v c="$kc" -v s="$kcpu" 'BEGIN { printf "  collector, block reads (4 buses x 4 meters)  %6d rounds %7.3f s: %.3f ms per round (goal < 1 ms) %s\n", c, s, 1000 * s / c, (1000 * s / c < 1) ? "met" : "NOT MET" }'
awk -v c="$cc" -v s="$ccpu" 'BEGIN { printf "  collector, 20 requests a round               %6d rounds %7.3f s: %.3f ms per round\n", c, s, 1000 * s / c }'
awk -v c="$pc" -v s="$pcpu" 'BEGIN { printf "  probe, 20 requests (4 x 1 meter)             %6d rounds %7.3f s: %.3f ms per round\n", c, s, (c > 0) ? 1000 * s / c : 0 }'
