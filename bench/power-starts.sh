#!/usr/bin/env bash
# Time to alert in a building-wide power event, on the real daemon and a real
# broker, after the three ways a hub's daemon starts. See docs/performance.md,
# "Time to alert after a start".
#
# It runs bench/soak.sh three times side by side (each with its own
# mosquitto on a free loopback port, its own hubsim and daemon and its own
# folder), with the packaged configuration's intervals and the PacingMode
# asked for, on `hubsim --generate N` (seed 1, one device event a second, its
# flapping and silent shares, no recovery):
#   fresh    an empty store; every smoke sensor reports "ac_off" 2.5 minutes
#            after the start;
#   restart  a store left 4 hours before the start (soak.sh --start restart:
#            a first life loads the inventory, its store is made warm and
#            aged with waryfox-store age); the power event 30 s after the
#            start;
#   calm     the same warm store, not aged; the power event after 2.5
#            minutes.
# Then one table: per start, over how many seconds the alarms reached the
# broker, the smoke sensors' "smoke_sensor_ac_off" alerts timed each from
# its sensor's alarm (min, median, p95, max, how many came), and
# the radio (the most pings in flight, the smallest gap between two probes,
# the most probes in any 60 s, the nodes probed).
#
# usage: bench/power-starts.sh [--devices N] [--pacing MODE] [--minutes M]
#                              [--starts fresh,restart,calm] [--out DIR]
#   --minutes  each run's length (18); the power event's alerts are counted
#              up to its end
#   --out      where the runs go (default run/power-starts/N-MODE), one
#              folder per start with soak.sh's output; table.txt beside them
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

DEVICES=500
PACING=probes
MINUTES=18
STARTS=fresh,restart,calm
OUT=""
usage() { sed -n '/^# usage:/,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
  case "$1" in
    --devices) DEVICES=$2; shift 2 ;;
    --pacing) PACING=$2; shift 2 ;;
    --minutes) MINUTES=$2; shift 2 ;;
    --starts) STARTS=$2; shift 2 ;;
    --out) OUT=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "power-starts: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
done
[ -n "$OUT" ] || OUT="$ROOT/run/power-starts/$DEVICES-$PACING"
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)

PIDS=()
stop_runs() {
  local pid
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap 'stop_runs; exit 130' INT TERM

for start in ${STARTS//,/ }; do
  case "$start" in
    fresh|calm) at=2.5 ;;
    restart) at=0.5 ;;
    *) echo "power-starts: unknown start $start" >&2; exit 2 ;;
  esac
  bench/soak.sh --devices "$DEVICES" --minutes "$MINUTES" --config packaged --pacing "$PACING" \
    --start "$start" --power-event-min "$at" --recover-after-min none --event-rate 1 \
    --out "$OUT/$start" >"$OUT/$start.log" 2>&1 &
  PIDS+=($!)
done
status=0
for pid in "${PIDS[@]}"; do wait "$pid" || status=1; done
trap - INT TERM

{
  echo "power event on $DEVICES devices, PacingMode \"$PACING\", packaged intervals, $MINUTES-minute runs"
  printf "%-8s | %-5s | %-9s | %-42s | %-8s | %-7s | %-9s | %s\n" start event "alarms, s" \
    "smoke_sensor_ac_off from its alarm, s" "in flight" "gap, s" "most/60 s" "probes; nodes probed"
  for start in ${STARTS//,/ }; do
    s="$OUT/$start/summary.txt"
    if [ ! -s "$s" ]; then
      printf "%-8s | no summary: see %s\n" "$start" "$OUT/$start.log"
      status=1
      continue
    fi
    event=$(grep -o 'power event at minute [0-9.]*' "$s" | awk '{print $NF}')
    outages=$(grep -m1 'in the power event' "$s" | sed -E 's/.*: ([0-9]+) outages, ([0-9]+) without.*/\2 of \1 unalerted/')
    times=$(grep -A2 -m1 'in the power event' "$s" | grep 'from the alarm' | sed -E 's/.*alert, [0-9]+: min ([0-9]+), median ([0-9]+), p95 ([0-9]+), max ([0-9]+) s/\1 \/ \2 \/ \3 \/ \4/')
    spread=$(grep -A1 -m1 'in the power event' "$s" | grep -o 'broker over [0-9.]* s' | awk '{print $3}')
    inflight=$(grep -o 'at most [0-9]* pings in flight' "$s" | awk '{print $3}')
    gap=$(grep -o 'smallest gap [0-9.-]*' "$s" | awk '{print $3}')
    most=$(grep -o 'at most [0-9]* in any 60 s' "$s" | awk '{print $3}')
    probes=$(grep -o '^probes: [0-9]* pings, [0-9]* battery' "$s" | awk '{print $2 + $4}')
    nodes=$(grep -o '[0-9]* nodes probed' "$s" | awk '{print $1}')
    printf "%-8s | %-5s | %-9s | %-42s | %-8s | %-7s | %-9s | %s\n" "$start" "${event}m" "$spread" "$times ($outages)" \
      "$inflight" "$gap" "$most" "$probes; $nodes"
  done
} | tee "$OUT/table.txt"
exit $status
