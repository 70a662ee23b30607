#!/usr/bin/env bash
# End-to-end fault run: the probe (host loop, plug-in, libmodbus) polls the
# meter simulator over an emulated serial line (socat pty pair) while the
# line goes bad in phases, in one probe run of ROUNDS rounds:
#   1. dropped requests and replies with a bad CRC;
#   2. the simulator killed (SIGKILL) mid-run: no meter at all;
#   3. a simulator restarted that answers late (after the probe's timeout);
#   4. that one stopped and a simulator with drops and bad CRCs restarted
#      until the end.
# Checks: every attempted round either completed or was abandoned; the
# rounds published, the records stored in the history and the rounds
# completed are the same in number and content; no abandoned round
# published anything; polling recovered after each restart.
#
#   scripts/test-faults.sh              ROUNDS=600
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${DDS_FAULTS_BUILD:-$ROOT/build-faults}
JOBS=${JOBS:-$(nproc)}
ROUNDS=${ROUNDS:-600}
TIMEOUT_MS=60

passed=0
failed=0
check() { # description, then a command that must succeed
  local what=$1; shift
  if "$@"; then
    passed=$((passed + 1)); echo "ok   $what"
  else
    failed=$((failed + 1)); echo "FAIL $what"
  fi
}
finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit $?
}

command -v socat >/dev/null || { echo "socat not found (./dev setup)"; failed=1; finish; }
command -v sqlite3 >/dev/null || { echo "sqlite3 not found (./dev setup)"; failed=1; finish; }

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDDS_BUILD_TESTS=OFF \
  -DDDS_BUILD_BENCH=OFF -DDDS_BUILD_FUZZ=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target dds3366d-probe dds3366d-sim dds3366d >/dev/null
PROBE=$BUILD/tools/dds3366d-probe
SIM=$BUILD/tools/dds3366d-sim

WORK=$(mktemp -d /tmp/dds3366d-faults.XXXXXX)
SOCAT_PID=
SIM_PID=
PROBE_PID=
cleanup() {
  local pid
  for pid in $PROBE_PID $SIM_PID $SOCAT_PID; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  exec 3>&- 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

socat pty,raw,echo=0,link="$WORK/meter" pty,raw,echo=0,link="$WORK/host" 2>"$WORK/socat.err" &
SOCAT_PID=$!
for _ in $(seq 50); do
  [ -e "$WORK/meter" ] && [ -e "$WORK/host" ] && break
  sleep 0.1
done
[ -e "$WORK/meter" ] || { echo "no pty pair"; cat "$WORK/socat.err"; failed=1; finish; }
# Keeps the meter's end of the line open while no simulator runs, so that
# the line itself survives a killed simulator, as a real cable does.
exec 3<>"$WORK/meter"

start_sim() { # phase name, simulator options...
  local name=$1; shift
  "$SIM" --port "$WORK/meter" "$@" >"$WORK/sim-$name.out" 2>&1 &
  SIM_PID=$!
}
kill_sim() { # signal
  kill -"$1" "$SIM_PID" 2>/dev/null || true
  wait "$SIM_PID" 2>/dev/null || true
  SIM_PID=
}
# Rounds the probe has attempted so far (completed ones and abandoned ones).
attempted_so_far() {
  local done abandoned
  done=$(wc -l <"$WORK/rounds.jsonl")
  abandoned=$(grep -c 'abandoned' "$WORK/probe.err" || true)
  echo $((done + abandoned))
}
# Waits until the probe has attempted at least N rounds (at most 120 s).
wait_rounds() {
  local n=$1 i
  for i in $(seq 1200); do
    [ "$(attempted_so_far)" -ge "$n" ] && return 0
    kill -0 "$PROBE_PID" 2>/dev/null || return 0
    sleep 0.1
  done
  echo "the probe did not reach $n rounds in time"
  return 1
}

start_sim faults1 --drop 0.005 --corrupt 0.005 --seed 11
sleep 0.3
timeout 600 "$PROBE" --port "$WORK/host" --rounds "$ROUNDS" --interval 0 --timeout "$TIMEOUT_MS" \
  --json --history "$WORK/history.db" --data-id 5156 >"$WORK/rounds.jsonl" 2>"$WORK/probe.err" &
PROBE_PID=$!

t0=$(date +%s)
wait_rounds $((ROUNDS / 3))
kill_sim KILL                             # phase 2: no meter
mark_killed=$(attempted_so_far)
wait_rounds $((mark_killed + 10))
start_sim late --delay $((TIMEOUT_MS + 40)) --seed 12   # phase 3: late replies
mark_late=$(attempted_so_far)
wait_rounds $((mark_late + 20))
kill_sim TERM
start_sim faults2 --drop 0.005 --corrupt 0.005 --seed 13   # phase 4
mark_restart=$(attempted_so_far)

probe_rc=0
wait "$PROBE_PID" || probe_rc=$?
PROBE_PID=
t1=$(date +%s)
kill_sim TERM

summary=$(grep '^dds3366d-probe: attempted' "$WORK/probe.err" | tail -1 || true)
echo "probe: $summary (exit $probe_rc, $((t1 - t0)) s)"
num() { sed -n "s/.*$1 \([0-9]*\).*/\1/p" <<<"$summary"; }
attempted=$(num attempted)
completed=$(num completed)
timeouts=$(num timeouts)
errors=$(num errors)
published=$(wc -l <"$WORK/rounds.jsonl")
stored=$(sqlite3 "$WORK/history.db" 'SELECT COUNT(*) FROM history' 2>/dev/null || echo 0)
abandoned=$(grep -c 'round [0-9]* abandoned' "$WORK/probe.err" || true)

# Round numbers of the published rounds and of the abandoned ones.
sed -n 's/^{"round":\([0-9]*\),.*/\1/p' "$WORK/rounds.jsonl" | sort >"$WORK/published.txt"
sed -n 's/.*round \([0-9]*\) abandoned.*/\1/p' "$WORK/probe.err" | sort >"$WORK/abandoned.txt"
# The records themselves: as published, and as stored in the history.
sed -n 's/.*"record":"\([0-9a-f]*\)".*/\1/p' "$WORK/rounds.jsonl" | sort >"$WORK/published-records.txt"
sqlite3 "$WORK/history.db" 'SELECT lower(hex(record)) FROM history' 2>/dev/null | sort \
  >"$WORK/stored-records.txt" || true
recovered=$(awk -v m="$mark_restart" '$1 > m' "$WORK/published.txt" | wc -l)
late=$(awk -v a="$mark_late" -v b="$mark_restart" '$1 > a && $1 <= b' "$WORK/published.txt" | wc -l)
# Bytes 52..57 of every record: the meter's address 1, code 0x0140 (9600 8N1)
# and program enable 0, as the simulator serves them. A reply taken for the
# wrong request would shift other registers into them.
foreign=$(sed -n 's/.*"record":"\([0-9a-f]*\)".*/\1/p' "$WORK/rounds.jsonl" | cut -c105-116 | grep -vc '^010040010000$' || true)
# Rounds begun after the kill (the one under way may still take a reply that
# was on the line) until the late simulator started.
after_kill=$(awk -v a="$mark_killed" -v b="$mark_late" '$1 > a + 1 && $1 <= b' "$WORK/published.txt" | wc -l)

echo "figures: rounds $ROUNDS, attempted $attempted, completed $completed, published $published," \
  "stored $stored, abandoned $abandoned (timeouts $timeouts, errors $errors)"
echo "phases: simulator killed after round $mark_killed, late simulator from round $mark_late," \
  "restarted from round $mark_restart; completed: $after_kill without a meter, $late with" \
  "late replies, $recovered after the restart"
for f in "$WORK"/sim-*.out; do
  echo "$(basename "$f" .out): $(tail -1 "$f")"
done

check "the probe ran all $ROUNDS rounds" test "${attempted:-0}" -eq "$ROUNDS"
check "every round completed or was abandoned" test $((completed + abandoned)) -eq "${attempted:-0}"
check "published = completed" test "$published" -eq "${completed:--1}"
check "stored = completed" test "$stored" -eq "${completed:--1}"
check "the stored records are the published ones" cmp -s "$WORK/published-records.txt" "$WORK/stored-records.txt"
check "no abandoned round published anything" \
  test -z "$(comm -12 "$WORK/published.txt" "$WORK/abandoned.txt")"
check "no published record holds foreign register values" test "$foreign" -eq 0
check "nothing completed without a meter" test "$after_kill" -eq 0
check "polling recovered after the restart" test "$recovered" -gt $(((ROUNDS - mark_restart) / 2))
check "most rounds completed" test "${completed:-0}" -gt $((ROUNDS / 2))
finish
