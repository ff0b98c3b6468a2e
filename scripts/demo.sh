#!/usr/bin/env bash
# make demo: runs waryfox against a local broker and the hub simulator.
#
# Starts a throw-away mosquitto on a free loopback port, build/bin/hubsim with
# examples/hubsim-scenario.json (Z-Wave and Zigbee adapters, hub core, device
# services) and build/bin/waryfox with examples/waryfox.json, in the folder
# run/ (where waryfox-store.db and the broker's files land). It shows the
# service's log, the simulator's traffic and what appears on the bus (the
# service's events and every command) until Ctrl-C, then stops everything it
# started.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BIN="$ROOT/build/bin"
RUN="$ROOT/run"
EVENT_TOPIC="pt:j1/mt:evt/rt:app/rn:wary_fox/ad:1"

# Installs and builds what is missing when run on its own (make demo has
# done both already).
if ! command -v mosquitto >/dev/null 2>&1 && [ ! -x /usr/sbin/mosquitto ]; then
  bash scripts/install-deps.sh
fi
if [ ! -x "$BIN/hubsim" ] || [ ! -x "$BIN/waryfox" ]; then
  bash scripts/install-deps.sh
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j "$(nproc)" --target hubsim $( [ -f src/main.cpp ] && echo waryfox )
fi
MOSQUITTO=$(command -v mosquitto || echo /usr/sbin/mosquitto)

# Colours only on a terminal.
if [ -t 1 ]; then
  C_BUS=$'\e[35m' C_SIM=$'\e[32m' C_DEMO=$'\e[1m' C_OFF=$'\e[0m'
else
  C_BUS="" C_SIM="" C_DEMO="" C_OFF=""
fi
say() { echo "${C_DEMO}[demo]${C_OFF} $*"; }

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
  trap - INT TERM EXIT
  echo
  say "stopping"
  # The service first (it takes a few seconds to shut down), then the rest.
  local pid
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for _ in $(seq 1 80); do
    local alive=0
    for pid in "${PIDS[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ "$alive" -eq 0 ] && break
    sleep 0.1
  done
  for pid in "${PIDS[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  say "stopped; the service's files are in $RUN"
}
trap cleanup EXIT
trap 'cleanup; exit 0' INT TERM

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

say "bus: the service's events on $EVENT_TOPIC and every command (pt:j1/mt:cmd/#)"
mosquitto_sub -h 127.0.0.1 -p "$PORT" -i demo-watch -v -t "$EVENT_TOPIC" -t 'pt:j1/mt:cmd/#' \
  > >(sed -u "s/^/${C_BUS}[bus]${C_OFF} /") 2>&1 &
PIDS+=($!)

say "hub simulator: build/bin/hubsim -s examples/hubsim-scenario.json"
"$BIN/hubsim" -s "$ROOT/examples/hubsim-scenario.json" -b "$URI" \
  > >(sed -u "s/^/${C_SIM}[hubsim]${C_OFF} /") 2>&1 &
PIDS+=($!)

sed "s#tcp://127.0.0.1:1883#$URI#" "$ROOT/examples/waryfox.json" >"$RUN/waryfox.json"
echo "demo-site-0001" >"$RUN/site-id"
if [ -x "$BIN/waryfox" ]; then
  sleep 0.5
  say "service: build/bin/waryfox -c run/waryfox.json (working directory run/)"
  (cd "$RUN" && exec "$BIN/waryfox" -c "$RUN/waryfox.json") &
  PIDS+=($!)
else
  say "build/bin/waryfox is not built yet: only the broker and the simulator run"
fi

say "press Ctrl-C to stop"
while true; do sleep 1; done
