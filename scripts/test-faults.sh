#!/usr/bin/env bash
# End-to-end fault runs: the probe (host loop, plug-in, transports) polls the
# meter simulator while the line goes bad in phases, in one probe run per
# link: a serial line (socat pty pair, ROUNDS rounds) and RTU frames over TCP
# (a transparent serial server, TCP_ROUNDS rounds):
#   1. dropped requests and replies with a bad CRC;
#   2. the simulator killed (SIGKILL) mid-run: no meter at all (on TCP the
#      connection is refused and made again with back-off);
#   3. a simulator restarted that answers late (after the probe's timeout,
#      within timeout + guard);
#   4. that one stopped and a simulator with drops and bad CRCs restarted
#      until the end.
# Checks per run: every attempted round either completed or was abandoned;
# the rounds published, the records stored in the history and the rounds
# completed are the same in number and content; no abandoned round
# published anything; no published record holds another request's
# registers; polling recovered after each restart.
#
#   scripts/test-faults.sh              ROUNDS=600 TCP_ROUNDS=300
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
# The native tree that ./dev test has built already; configured here only
# when it is not there yet.
BUILD=${DDS_FAULTS_BUILD:-$ROOT/build}
JOBS=${JOBS:-$(nproc)}
ROUNDS=${ROUNDS:-600}
TCP_ROUNDS=${TCP_ROUNDS:-300}
TIMEOUT_MS=60
# Quiet time after a fault: the late phase answers TIMEOUT_MS + 40 ms after
# each request, well within timeout + guard.
GUARD_MS=200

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

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD" -j "$JOBS" --target dds3366d-probe dds3366d-sim dds3366d history_records >/dev/null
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

LINK=
RUN=
SIM_AT=    # where the simulator serves: the pty, or HOST:PORT
start_sim() { # phase name, simulator options...
  local name=$1; shift
  local out=$RUN/sim-$name.out
  if [ "$LINK" = serial ]; then
    "$SIM" --port "$SIM_AT" "$@" >"$out" 2>&1 &
  else
    "$SIM" --rtu-tcp "$SIM_AT" "$@" >"$out" 2>&1 &
  fi
  SIM_PID=$!
  local i
  for i in $(seq 600); do
    grep -q 'serving slave' "$out" && break
    sleep 0.1
  done
  if [ "$SIM_AT" = 127.0.0.1:0 ]; then # the port it took, for the restarts
    SIM_AT=$(sed -n 's/.*serving slave [0-9]* on \(.*\)$/\1/p' "$out" | head -1)
  fi
}
kill_sim() { # signal
  kill -"$1" "$SIM_PID" 2>/dev/null || true
  wait "$SIM_PID" 2>/dev/null || true
  SIM_PID=
}
# Rounds the probe has attempted so far (completed ones and abandoned ones).
attempted_so_far() {
  local done abandoned
  done=$(wc -l <"$RUN/rounds.jsonl")
  abandoned=$(grep -c 'abandoned' "$RUN/probe.err" || true)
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

run_faults() { # link (serial or rtu-tcp), rounds, rounds without a meter
  LINK=$1
  local rounds=$2 outage=$3
  RUN=$WORK/$LINK
  mkdir -p "$RUN"
  echo "-- $LINK: $rounds rounds"
  local line
  if [ "$LINK" = serial ]; then
    socat pty,raw,echo=0,link="$RUN/meter" pty,raw,echo=0,link="$RUN/host" 2>"$RUN/socat.err" &
    SOCAT_PID=$!
    for _ in $(seq 600); do
      [ -e "$RUN/meter" ] && [ -e "$RUN/host" ] && break
      sleep 0.1
    done
    [ -e "$RUN/meter" ] || { echo "no pty pair"; cat "$RUN/socat.err"; failed=$((failed + 1)); return; }
    # Keeps the meter's end of the line open while no simulator runs, so that
    # the line itself survives a killed simulator, as a real cable does.
    exec 3<>"$RUN/meter"
    SIM_AT=$RUN/meter
    line=(--port "$RUN/host")
  else
    SIM_AT=127.0.0.1:0
  fi

  start_sim faults1 --drop 0.005 --corrupt 0.005 --seed 11
  [ "$LINK" = serial ] || line=(--rtu-tcp "$SIM_AT")
  sleep 0.3
  # The guard keeps these late replies out; a lost one is not awaited past
  # its timeout (--quarantine 0), so that every fault costs its own round.
  timeout 600 "$PROBE" "${line[@]}" --rounds "$rounds" --interval 0 --timeout "$TIMEOUT_MS" --guard "$GUARD_MS" \
    --quarantine 0 --json --history "$RUN/history.db" --data-id 5156 >"$RUN/rounds.jsonl" 2>"$RUN/probe.err" &
  PROBE_PID=$!

  local t0 t1 mark_killed mark_late mark_restart
  t0=$(date +%s)
  wait_rounds $((rounds / 3))
  kill_sim KILL                             # phase 2: no meter
  mark_killed=$(attempted_so_far)
  wait_rounds $((mark_killed + outage))
  start_sim late --delay $((TIMEOUT_MS + 40)) --seed 12   # phase 3: late replies
  mark_late=$(attempted_so_far)
  wait_rounds $((mark_late + 20))
  kill_sim TERM
  start_sim faults2 --drop 0.005 --corrupt 0.005 --seed 13   # phase 4
  mark_restart=$(attempted_so_far)

  local probe_rc=0
  wait "$PROBE_PID" || probe_rc=$?
  PROBE_PID=
  t1=$(date +%s)
  kill_sim TERM
  if [ -n "$SOCAT_PID" ]; then
    exec 3>&-
    kill "$SOCAT_PID" 2>/dev/null || true
    wait "$SOCAT_PID" 2>/dev/null || true
    SOCAT_PID=
  fi

  local summary attempted completed timeouts errors published stored abandoned recovered late foreign after_kill
  summary=$(grep '^dds3366d-probe: attempted' "$RUN/probe.err" | tail -1 || true)
  echo "probe: $summary (exit $probe_rc, $((t1 - t0)) s)"
  num() { sed -n "s/.*$1 \([0-9]*\).*/\1/p" <<<"$summary"; }
  attempted=$(num attempted)
  completed=$(num completed)
  timeouts=$(num timeouts)
  errors=$(num errors)
  published=$(wc -l <"$RUN/rounds.jsonl")
  "$BUILD/tools/tests/history_records" "$RUN/history.db" >"$RUN/stored-hex.txt" 2>/dev/null || true
  stored=$(wc -l <"$RUN/stored-hex.txt")
  abandoned=$(grep -c 'round [0-9]* abandoned' "$RUN/probe.err" || true)

  # Round numbers of the published rounds and of the abandoned ones.
  sed -n 's/^{"round":\([0-9]*\),.*/\1/p' "$RUN/rounds.jsonl" | sort >"$RUN/published.txt"
  sed -n 's/.*round \([0-9]*\) abandoned.*/\1/p' "$RUN/probe.err" | sort >"$RUN/abandoned.txt"
  # The records themselves: as published, and as stored in the history.
  sed -n 's/.*"record":"\([0-9a-f]*\)".*/\1/p' "$RUN/rounds.jsonl" | sort >"$RUN/published-records.txt"
  sort "$RUN/stored-hex.txt" >"$RUN/stored-records.txt"
  recovered=$(awk -v m="$mark_restart" '$1 > m' "$RUN/published.txt" | wc -l)
  late=$(awk -v a="$mark_late" -v b="$mark_restart" '$1 > a && $1 <= b' "$RUN/published.txt" | wc -l)
  # Bytes 52..57 of every record: the meter's address 1, code 0x0140 (9600 8N1)
  # and program enable 0, as the simulator serves them. A reply taken for the
  # wrong request would shift other registers into them.
  foreign=$(sed -n 's/.*"record":"\([0-9a-f]*\)".*/\1/p' "$RUN/rounds.jsonl" | cut -c105-116 | grep -vc '^010040010000$' || true)
  # Rounds begun after the kill (the one under way may still take a reply that
  # was on the line) until the late simulator started.
  after_kill=$(awk -v a="$mark_killed" -v b="$mark_late" '$1 > a + 1 && $1 <= b' "$RUN/published.txt" | wc -l)

  echo "figures: rounds $rounds, attempted $attempted, completed $completed, published $published," \
    "stored $stored, abandoned $abandoned (timeouts $timeouts, errors $errors)"
  echo "phases: simulator killed after round $mark_killed, late simulator from round $mark_late," \
    "restarted from round $mark_restart; completed: $after_kill without a meter, $late with" \
    "late replies, $recovered after the restart"
  local f
  for f in "$RUN"/sim-*.out; do
    echo "$(basename "$f" .out): $(tail -1 "$f")"
  done

  check "$LINK: the probe ran all $rounds rounds" test "${attempted:-0}" -eq "$rounds"
  check "$LINK: every round completed or was abandoned" test $((completed + abandoned)) -eq "${attempted:-0}"
  check "$LINK: published = completed" test "$published" -eq "${completed:--1}"
  check "$LINK: stored = completed" test "$stored" -eq "${completed:--1}"
  check "$LINK: the stored records are the published ones" \
    cmp -s "$RUN/published-records.txt" "$RUN/stored-records.txt"
  check "$LINK: no abandoned round published anything" \
    test -z "$(comm -12 "$RUN/published.txt" "$RUN/abandoned.txt")"
  check "$LINK: no published record holds foreign register values" test "$foreign" -eq 0
  check "$LINK: nothing completed without a meter" test "$after_kill" -eq 0
  check "$LINK: nothing completed with late replies" test "$late" -eq 0
  check "$LINK: polling recovered after the restart" test "$recovered" -gt $(((rounds - mark_restart) / 2))
  check "$LINK: most rounds completed" test "${completed:-0}" -gt $((rounds / 2))
}

run_faults serial "$ROUNDS" 10
# Without a converter each round waits the connection's back-off (0.25 s,
# doubling): a few rounds make a long outage.
run_faults rtu-tcp "$TCP_ROUNDS" 4
finish
