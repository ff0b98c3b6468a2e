#!/usr/bin/env bash
# Crash run that counts alerts: the daemon is killed with SIGKILL at random
# moments while alerts open and close, restarted each time on the same
# store, and afterwards every opening on the bus is paired with its closing
# by correlation id. See docs/performance.md ("Crashes and the alert stream").
#
# It starts a throw-away mosquitto on a free loopback port, build/bin/hubsim
# with a generated hub (flapping nodes, no silent ones) and build/bin/waryfox
# with the example configuration's short intervals, availability messages on,
# pointed at that broker; pings every 10 minutes and battery requests every
# 600 (the checking pass pauses 5 s after each probe it sends, so with the
# example's 1-minute pings a restarted daemon would reach the devices late
# in its list only after the next kill). The kills start after --warmup
# seconds, once the first start's sweep of probes is over. One mosquitto_sub listens to the service event
# topic for the whole run, across every restart. Every --power-cycle seconds
# all smoke sensors lose or regain mains power (published by this script as
# the sensors would), so power alerts open and close all the time; the
# flapping nodes add "contact_lost" alerts. The kills come at random gaps
# between --min-gap and --max-gap seconds (the daemon is restarted at once,
# as after a power cut). After the last kill the hub recovers (every node
# answers, every smoke sensor has power) and the daemon gets --settle
# seconds to close what is still open; then it is stopped and the script
# reports, from the alert events on the bus:
#   - leaked: opened and never closed, although every condition ended;
#   - closed twice: one correlation id closed by two different events;
#   - closed without an open: a closing whose id the bus never saw open;
#   - opened twice: one event id opened by two different events;
#   - availability disagreements: devices whose retained availability
#     message lists other alerts than the stream has open for them.
# An event received again with the same id and byte for byte the same
# payload is the same event sent again (a restart publishes what the broker
# may not have acknowledged: at least once); it is counted apart ("sent
# again") and is no fault, as consumers drop a repeated event id.
# The exit status is 0 when all five faults are 0, 1 otherwise (2: bad options).
#
# usage: bench/crash_alerts.sh [--kills K] [--devices N] [--flapping F] [--seed S]
#                              [--min-gap S] [--max-gap S] [--power-cycle S] [--warmup S]
#                              [--settle S] [--log-level L] [--out DIR] [--daemon PATH]
#   --kills K        SIGKILLs (default 50)
#   --devices N      generated devices (default 60)
#   --flapping F     share of flapping nodes in percent (default 50)
#   --min-gap/--max-gap S
#                    seconds between two kills, drawn uniformly (default 4 and 30)
#   --power-cycle S  seconds between two power changes of the smoke sensors
#                    (default 10; 0: none)
#   --warmup S       seconds before the first kill, for the first start's
#                    sweep of pings and battery requests (default 220)
#   --settle S       seconds after the recovery for the last closings (default 150)
#   --log-level L    the daemon's log level (default info; its logs are
#                    daemon/waryfox-<start>.log)
#   --out DIR        where everything goes (default run/crash-alerts); wiped first
#   --daemon PATH    the daemon to run (default build/bin/waryfox)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BIN="$ROOT/build/bin"
EVENT_TOPIC="pt:j1/mt:evt/rt:app/rn:wary_fox/ad:1"
AVAIL_BASE="waryfox/availability"

KILLS=50
DEVICES=60
FLAPPING=50
SEED=1
MIN_GAP=4
MAX_GAP=30
POWER_CYCLE=10
WARMUP=220
SETTLE=150
LOG_LEVEL=info
OUT="$ROOT/run/crash-alerts"
DAEMON_BIN="$BIN/waryfox"

usage() { sed -n '/^# usage:/,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
  case "$1" in
    --kills) KILLS=$2; shift 2 ;;
    --devices) DEVICES=$2; shift 2 ;;
    --flapping) FLAPPING=${2%\%}; shift 2 ;;
    --seed) SEED=$2; shift 2 ;;
    --min-gap) MIN_GAP=$2; shift 2 ;;
    --max-gap) MAX_GAP=$2; shift 2 ;;
    --power-cycle) POWER_CYCLE=$2; shift 2 ;;
    --warmup) WARMUP=$2; shift 2 ;;
    --settle) SETTLE=$2; shift 2 ;;
    --log-level) LOG_LEVEL=$2; shift 2 ;;
    --out) OUT=$2; shift 2 ;;
    --daemon) DAEMON_BIN=$(realpath "$2"); shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "crash_alerts: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
done
for v in KILLS DEVICES FLAPPING SEED MIN_GAP MAX_GAP POWER_CYCLE WARMUP SETTLE; do
  [[ "${!v}" =~ ^[0-9]+$ ]] || { echo "crash_alerts: --${v,,} must be a whole number" >&2; exit 2; }
done
[ "$MIN_GAP" -ge 1 ] && [ "$MAX_GAP" -ge "$MIN_GAP" ] \
  || { echo "crash_alerts: need 1 <= --min-gap <= --max-gap" >&2; exit 2; }
for b in "$DAEMON_BIN" "$BIN/hubsim"; do
  [ -x "$b" ] || { echo "crash_alerts: $b is missing: build it first" >&2; exit 1; }
done
MOSQUITTO=$(command -v mosquitto || echo /usr/sbin/mosquitto)
[ -x "$MOSQUITTO" ] || { echo "crash_alerts: mosquitto is not installed" >&2; exit 1; }
for c in mosquitto_sub mosquitto_pub; do
  command -v $c >/dev/null || { echo "crash_alerts: $c is not installed" >&2; exit 1; }
done

rm -rf "$OUT"
mkdir -p "$OUT/daemon"
OUT=$(cd "$OUT" && pwd)  # the daemon runs in $OUT/daemon: no relative paths
NAME=crash_alerts
# The broker, the daemon's configuration and the clean-up at the end.
# shellcheck source=bench/run-lib.sh
. "$ROOT/bench/run-lib.sh"
start_broker

# Every message on the service event topic, as "<receive time> <payload>",
# for the whole run (the alert events are picked out of it). The subscriber
# writes the file itself, so that the clean-up ends it by its pid: at the
# end of a pipeline it was left running, reconnecting to the stopped
# broker, and the run never ended.
stdbuf -oL mosquitto_sub -h 127.0.0.1 -p "$PORT" -i crash-events -F '%U %p' -t "$EVENT_TOPIC" \
  >"$OUT/events.txt" 2>&1 &
PIDS+=($!)
# The Z-Wave adapter's first node list (which nodes are smoke sensors).
stdbuf -oL mosquitto_sub -h 127.0.0.1 -p "$PORT" -i crash-nodes -F '%p' \
  -t 'pt:j1/mt:evt/rt:ad/rn:zw/ad:1' 2>/dev/null | grep -m1 'all_nodes_report' >"$OUT/zw-nodes.json" &
PIDS+=($!)

# The kill schedule (seconds since the hub started), drawn once, and the
# recovery 40 s after the last kill, when the restarted daemon runs again.
awk -v k="$KILLS" -v lo="$MIN_GAP" -v hi="$MAX_GAP" -v seed="$SEED" -v t="$WARMUP" 'BEGIN {
  srand(seed); for (i = 0; i < k; i++) { t += lo + rand() * (hi - lo); printf "%.3f\n", t } }' \
  >"$OUT/kill-times.txt"
LAST_KILL=$(tail -1 "$OUT/kill-times.txt")
RECOVER=$(awk -v t="${LAST_KILL:-$WARMUP}" 'BEGIN {printf "%d", t + 40}')

"$BIN/hubsim" --generate "$DEVICES" --seed "$SEED" --event-rate 2 --flapping "$FLAPPING%" \
  --silent 0% --recover-after "$RECOVER" -b "$URI" -q >"$OUT/hubsim.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 1 100); do grep -q "hubsim: connected" "$OUT/hubsim.log" && break; sleep 0.1; done
grep -q "hubsim: connected" "$OUT/hubsim.log" || { echo "crash_alerts: hubsim did not connect" >&2; exit 1; }
HUB_START=$(date +%s.%N)

daemon_config "$ROOT/examples/waryfox.json" "$LOG_LEVEL" \
  | sed -E -e "s#\"PingInterval\": *[0-9]+#\"PingInterval\": 10#" \
    -e "s#\"BatteryReportInterval\": *[0-9]+#\"BatteryReportInterval\": 600#" \
    -e "0,/^\{/s##{\n  \"AvailabilityTopic\": \"$AVAIL_BASE\",#" >"$OUT/daemon/waryfox.json"
echo "crash-site-0001" >"$OUT/daemon/site-id"

RUNS=0
start_daemon() {
  RUNS=$((RUNS + 1))
  (cd "$OUT/daemon" && exec "$DAEMON_BIN" -c "$OUT/daemon/waryfox.json") \
    >>"$OUT/daemon/stdout.log" 2>"$OUT/daemon/waryfox-$RUNS.log" &
  DAEMON=$!
}
since_start() { awk -v s="$HUB_START" -v n="$(date +%s.%N)" 'BEGIN {printf "%.3f", n - s}'; }
reached() { awk -v t="$1" -v n="$(since_start)" 'BEGIN {exit !(n >= t)}'; }

smoke_sensors() {
  grep -oE '"address":"[0-9]+","hash":"zw_271_(4099|4100)_3"' "$OUT/zw-nodes.json" | cut -d'"' -f4
}
# Every smoke sensor reports `event` ("ac_off" or "ac_on") on its power alarm.
power_event() {
  local node
  for node in $(smoke_sensors); do
    mosquitto_pub -h 127.0.0.1 -p "$PORT" -i "crash-power-$node" -q 1 \
      -t "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:alarm_power/ad:${node}_0" \
      -m "{\"type\":\"evt.alarm.report\",\"serv\":\"alarm_power\",\"val_t\":\"str_map\",\"val\":{\"event\":\"$1\",\"status\":\"activ\"},\"props\":null,\"tags\":null,\"ver\":\"1\",\"corid\":\"\",\"ctime\":\"$(date -u +%Y-%m-%dT%H:%M:%S.%3NZ)\",\"uid\":\"$(cat /proc/sys/kernel/random/uuid)\"}"
  done
}
alert_events() { grep '"evt.alert.sys_report"' "$OUT/events.txt" || true; }
opened_so_far() { alert_events | grep -c '"state":"open"' || true; }

echo "crash_alerts: $DEVICES devices, $FLAPPING% flapping, $KILLS kills $MIN_GAP-$MAX_GAP s apart, recovery at ${RECOVER} s; output in $OUT"
echo "crash_alerts: $(grep -m1 'generated' "$OUT/hubsim.log")"
# The smoke sensors' power cycles, on a task of their own: the kills fall
# at their own moments, not only after a burst of reports.
power_cycles() {
  local next=$POWER_CYCLE power=ac_on
  while true; do
    while ! reached "$next"; do sleep 0.05; done
    next=$((next + POWER_CYCLE))
    [ -s "$OUT/zw-nodes.json" ] || continue
    if [ "$power" = ac_on ]; then power=ac_off; else power=ac_on; fi
    power_event "$power"
  done
}
start_daemon
POWER_PID=""
if [ "$POWER_CYCLE" -gt 0 ]; then
  power_cycles &
  POWER_PID=$!
  PIDS+=("$POWER_PID")
fi
KILLED=0
: >"$OUT/kills.txt"
while read -r at; do
  while ! reached "$at"; do sleep 0.02; done
  kill -KILL "$DAEMON" 2>/dev/null || echo "crash_alerts: the daemon had ended before kill $((KILLED + 1))"
  wait "$DAEMON" 2>/dev/null || true
  KILLED=$((KILLED + 1))
  echo "$(date +%s.%N) $at" >>"$OUT/kills.txt"
  echo "crash_alerts: kill $KILLED at $at s, $(opened_so_far) alerts opened so far"
  start_daemon
done <"$OUT/kill-times.txt"
if [ -n "$POWER_PID" ]; then
  kill "$POWER_PID" 2>/dev/null || true
  wait "$POWER_PID" 2>/dev/null || true
fi

# The end of every condition: power back on every smoke sensor now, and the
# hub's recovery (every node answers, each sends a sign of life).
while ! reached "$RECOVER"; do sleep 0.2; done
power_event ac_on
echo "crash_alerts: the hub recovered at $(since_start) s; $SETTLE s for the last closings"
sleep "$SETTLE"
power_event ac_on
sleep 10
kill -0 "$DAEMON" 2>/dev/null || echo "crash_alerts: the daemon is not running at the end (see $OUT/daemon)"
# What the availability messages say now, one line per device with alerts:
# "<technology>:<address> <alert names, sorted>".
alert_events >"$OUT/alerts.txt"
timeout 5 mosquitto_sub -h 127.0.0.1 -p "$PORT" -i crash-avail -F '%t %p' --retained-only \
  -W 3 -t "$AVAIL_BASE/#" 2>/dev/null >"$OUT/availability.txt" || true

awk -v avail="$OUT/availability.txt" -v base="$AVAIL_BASE" '
  function field(line, key,   re) {
    re = "\"" key "\":\"[^\"]*\""
    return match(line, re) ? substr(line, RSTART + length(key) + 4, RLENGTH - length(key) - 5) : ""
  }
  # An event seen again with the same id and the same payload bytes is the
  # same event sent again after a restart (at least once): counted as a
  # repeat, which consumers drop. Another event with that id is a fault.
  {
    state = field($0, "state"); name = field($0, "name"); dev = field($0, "device_addr")
    payload = substr($0, index($0, " ") + 1)
    if (state == "open") {
      id = field($0, "event_id")
      if (id in opayload) {
        if (opayload[id] == payload) { repeats++; print "sent again: open " id " " name " " dev }
        else { reopened++; print "opened twice: " id " " name " " dev }
        next
      }
      opayload[id] = payload; oname[id] = name; odev[id] = dev; nopen++
      byname[name]++
    } else if (state == "closed") {
      id = field($0, "event_cor_id")
      if (id in cpayload) {
        if (cpayload[id] == payload) { repeats++; print "sent again: close " id " " name " " dev }
        else { twice++; print "closed twice: " id " " name " " dev }
        next
      }
      cpayload[id] = payload; nclose++
    }
  }
  END {
    for (id in opayload) {
      if (!(id in cpayload)) { leaked++; print "leaked: " id " " oname[id] " " odev[id]; still[odev[id]] = still[odev[id]] " " oname[id] }
    }
    for (id in cpayload) {
      if (!(id in opayload)) { orphan++; print "closed without an open: " id }
    }
    # The availability view against the stream: technology "zw" shows as
    # "zwave" in the alert events.
    while ((getline line < avail) > 0) {
      split(line, parts, " "); topic = parts[1]
      sub("^" base "/", "", topic)
      if (topic == "service") continue
      n = split(topic, tp, "/"); tech = tp[1] == "zw" ? "zwave" : tp[1]
      dev = tech ":" tp[2]
      alerts = match(line, /"alerts":\[[^]]*\]/) ? substr(line, RSTART + 10, RLENGTH - 11) : ""
      gsub(/"/, "", alerts); gsub(/,/, " ", alerts)
      if (alerts != "") shown[dev] = " " alerts
    }
    for (d in shown) if (!(d in still) || sorted(still[d]) != sorted(shown[d])) { disagree++; print "availability shows" shown[d] " for " d ", the stream" still[d] }
    for (d in still) if (!(d in shown)) { disagree++; print "availability shows nothing for " d ", the stream" still[d] }
    printf "crash_alerts: alerts opened %d, closed %d;", nopen, nclose
    for (n in byname) printf " %s %d", n, byname[n]
    printf "\n"
    printf "crash_alerts: leaked %d, closed twice %d, closed without an open %d, opened twice %d, availability disagreements %d; sent again (same id, same bytes) %d\n",
      leaked, twice, orphan, reopened, disagree, repeats
    exit ((leaked + twice + orphan + reopened + disagree) > 0 ? 1 : 0)
  }
  function sorted(s,   a, n, i, j, t, out) {
    n = split(s, a, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    out = ""; for (i = 1; i <= n; i++) out = out " " a[i]
    return out
  }' "$OUT/alerts.txt" | tee "$OUT/summary.txt"
status=${PIPESTATUS[0]}
echo "crash_alerts: $KILLED kills, $RUNS daemon starts"
exit "$status"
