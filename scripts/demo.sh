#!/usr/bin/env bash
# make demo: runs waryfox against a local broker and the hub simulator and
# shows its monitoring at work.
#
# Starts a throw-away mosquitto on a free loopback port, `waryfox-cli watch`
# (one line per alert opened or closed), build/bin/hubsim with
# examples/hubsim-scenario.json (Z-Wave and Zigbee adapters, hub core, device
# services) and build/bin/waryfox with examples/waryfox.json in the folder
# run/ (where waryfox-store.db, the full service log and the broker's files
# land). While the scenario plays, it lists the devices after the inclusion
# and after the exclusion, then runs a siren sweep test. It runs until
# Ctrl-C, then stops everything it started.
#
# Options: --bus adds the raw bus traffic (the service's events and every
# command), --sim the simulator's traffic, --log the whole service log
# (debug lines included) instead of its monitoring lines.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BIN="$ROOT/build/bin"
RUN="$ROOT/run"
EVENT_TOPIC="pt:j1/mt:evt/rt:app/rn:wary_fox/ad:1"

SHOW_BUS=0 SHOW_SIM=0 FULL_LOG=0
usage() {
  echo "usage: scripts/demo.sh [--bus] [--sim] [--log]"
  echo "  --bus  also show the raw bus traffic (service events and commands)"
  echo "  --sim  also show every message the hub simulator receives and sends"
  echo "  --log  show the whole service log (debug lines included)"
}
for arg in "$@"; do
  case "$arg" in
    --bus) SHOW_BUS=1 ;;
    --sim) SHOW_SIM=1 ;;
    --log) FULL_LOG=1 ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done

# Installs and builds what is missing when run on its own (make demo has
# done both already).
if ! command -v mosquitto >/dev/null 2>&1 && [ ! -x /usr/sbin/mosquitto ]; then
  bash scripts/install-deps.sh
fi
if [ ! -x "$BIN/hubsim" ] || [ ! -x "$BIN/waryfox" ] || [ ! -x "$BIN/waryfox-cli" ]; then
  bash scripts/install-deps.sh
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j "$(nproc)" --target hubsim waryfox waryfox-cli
fi
MOSQUITTO=$(command -v mosquitto || echo /usr/sbin/mosquitto)
CLI="$BIN/waryfox-cli"

# Colours only on a terminal; elsewhere (a file, a pipe) the colour codes of
# the programs' own lines (the service's log levels) are taken out too.
if [ -t 1 ]; then
  C_DEMO=$'\e[1m' C_WATCH=$'\e[1;33m' C_CLI=$'\e[36m' C_SVC=$'\e[34m' C_SIM=$'\e[32m'
  C_BUS=$'\e[35m' C_OFF=$'\e[0m'
  STRIP_COLOUR=""
else
  C_DEMO="" C_WATCH="" C_CLI="" C_SVC="" C_SIM="" C_BUS="" C_OFF=""
  STRIP_COLOUR='s/\x1b\[[0-9;]*m//g;'
fi
say() { echo "${C_DEMO}[demo]${C_OFF} $*"; }
# tag TAG COLOUR: prefixes every line read with the coloured tag. The
# output pipelines ignore Ctrl-C (it reaches every process of the demo) so
# that they show the programs' last lines while those shut down.
tag() { sed -u "${STRIP_COLOUR}s/^/${2}[$1]${C_OFF} /"; }

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() {
  local p
  for _ in $(seq 1 50); do
    p=$((20000 + RANDOM % 40000))
    if ! port_in_use "$p"; then echo "$p"; return 0; fi
  done
  return 1
}

PIDS=()
cleanup() {
  trap - INT TERM HUP EXIT
  echo
  say "stopping"
  # Last started first: the service (it takes a few seconds to shut down and
  # still talks to the broker meanwhile), then the rest, the broker last.
  local i pid
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
    pid=${PIDS[i]}
    kill -TERM "$pid" 2>/dev/null || continue
    for _ in $(seq 1 80); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  say "stopped; the service's database and full log are in $RUN"
}
trap cleanup EXIT
trap 'cleanup; exit 0' INT TERM HUP

rm -rf "$RUN"
mkdir -p "$RUN"
PORT=$(free_port) || { say "no free port found"; exit 1; }
URI="tcp://127.0.0.1:$PORT"

cat >"$RUN/mosquitto.conf" <<EOF
user $(id -un)
persistence false
allow_anonymous true
listener $PORT 127.0.0.1
log_dest file $RUN/mosquitto.log
log_type error
log_type warning
log_type notice
log_type information
EOF
say "broker: mosquitto on $URI (log in run/mosquitto.log)"
"$MOSQUITTO" -c "$RUN/mosquitto.conf" 2>>"$RUN/mosquitto.log" &
PIDS+=($!)
for _ in $(seq 1 50); do port_in_use "$PORT" && break; sleep 0.1; done
port_in_use "$PORT" || { say "the broker did not start; see $RUN/mosquitto.log"; exit 1; }

sed "s#tcp://127.0.0.1:1883#$URI#" "$ROOT/examples/waryfox.json" >"$RUN/waryfox.json"
echo "demo-site-0001" >"$RUN/site-id"

if [ "$SHOW_BUS" -eq 1 ]; then
  say "bus: the service's events on $EVENT_TOPIC and every command (pt:j1/mt:cmd/#)"
  mosquitto_sub -h 127.0.0.1 -p "$PORT" -i demo-bus -v -t "$EVENT_TOPIC" -t 'pt:j1/mt:cmd/#' \
    > >(trap "" INT; tag bus "$C_BUS") 2>&1 &
  PIDS+=($!)
fi

say "alerts: waryfox-cli -c run/waryfox.json watch"
"$CLI" -c "$RUN/waryfox.json" watch > >(trap "" INT; tag watch "$C_WATCH") 2>&1 &
PIDS+=($!)

say "hub simulator: build/bin/hubsim -s examples/hubsim-scenario.json"
SIM_QUIET=-q
[ "$SHOW_SIM" -eq 1 ] && SIM_QUIET=
"$BIN/hubsim" -s "$ROOT/examples/hubsim-scenario.json" -b "$URI" $SIM_QUIET \
  > >(trap "" INT; tee "$RUN/hubsim.out" | tag hubsim "$C_SIM") 2>&1 &
PIDS+=($!)
# The service asks the adapters for their node lists at once (and only again
# a minute later when they do not answer): it starts once the simulator has
# subscribed, which is also the moment the scenario's times count from.
for _ in $(seq 1 100); do grep -q "hubsim: connected" "$RUN/hubsim.out" 2>/dev/null && break; sleep 0.1; done
grep -q "hubsim: connected" "$RUN/hubsim.out" || { say "the hub simulator did not connect"; exit 1; }
START=$(date +%s)

# The service's log: its monitoring lines (every info, warning and error
# line, and the debug line that starts each rule on a device), or all of it
# with --log. The whole log is kept in run/waryfox.log.
if [ "$FULL_LOG" -eq 1 ]; then
  svc_filter() { cat; }
else
  svc_filter() {
    grep --line-buffered -E 'INFO|WARN|ERRO|level=|Loading configs|Executing \[ [a-zA-Z]+ \] for device .* start'
  }
fi
say "service: build/bin/waryfox -c run/waryfox.json (working directory run/, log in run/waryfox.log)"
(cd "$RUN" && exec "$BIN/waryfox" -c "$RUN/waryfox.json") \
  > >(trap "" INT; tee "$RUN/waryfox.log" | svc_filter | tag waryfox "$C_SVC") 2>&1 &
PIDS+=($!)

# wait_until SECONDS: waits until that many seconds after the start of the scenario.
wait_until() {
  local until=$((START + $1))
  while [ "$(date +%s)" -lt "$until" ]; do sleep 1; done
}
# cli ARGS...: runs waryfox-cli against the demo's service, tagged.
cli() {
  say "waryfox-cli $*"
  "$CLI" -c "$RUN/waryfox.json" "$@" 2>&1 | tag cli "$C_CLI" || true
}

say "the scenario (examples/hubsim-scenario.json), in seconds from now:"
say "   3-60  node 5 (Kitchen plug, mains) drops off the network, then comes back"
say "  20-40  node 16 (Living room smoke sensor) loses mains power, then gets it back"
say "  45-55  node 12 (Hallway smoke sensor) has its cover removed, then put back"
say "  65     the cloud bridge reports a site sync; 70: node 22 is included; 95: excluded"
say " ~105    a siren sweep test over the smoke sensors"
say "press Ctrl-C to stop"

wait_until 80
cli devices
wait_until 100
cli devices
wait_until 105
cli siren-test run --no-activity-timeout 5
say "the scenario is over; the service goes on pinging node 5 every minute. Ctrl-C stops the demo."
while true; do sleep 1; done
