#!/usr/bin/env bash
# Start-up time of the real daemon on a generated hub: from the process's
# start to "READY=1" (store open, broker connected) and to "Monitoring N
# devices" (the inventories loaded, the loops running), as the service
# manager hears them: each daemon gets a NOTIFY_SOCKET of its own, read by
# a small listener that stamps each message as it comes.
#
# It starts a throw-away mosquitto on a free loopback port, build/bin/hubsim
# with `--generate N` (seed 1, one event a second) and then K daemons at once,
# each with the packaged configuration's intervals in a folder of its own
# (its own store, client id and metrics port), on
#   empty    an empty store (the first start), or
#   warm     the store a first life of the daemon on this hub left when it
#            was stopped after loading the inventory (copied for each).
# With --strace each daemon runs under `strace -f -c` and the summary adds
# its fdatasync and fsync calls (strace slows the start: time a start
# without it).
#
# usage: bench/starts.sh [--devices N] [--store empty|warm] [--daemons K]
#                        [--strace] [--out DIR] [--daemon PATH]
#   --out     where everything goes (default run/starts); wiped first
#   --daemon  the daemon to run (default build/bin/waryfox)
# Prints one line per daemon and their largest figures; exit status 1 when
# a daemon did not reach "Monitoring" within 120 s.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BIN="$ROOT/build/bin"

DEVICES=2000
STORE_KIND=empty
DAEMONS=1
STRACE=""
OUT="$ROOT/run/starts"
DAEMON_BIN="$BIN/waryfox"
usage() { sed -n '/^# usage:/,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
  case "$1" in
    --devices) DEVICES=$2; shift 2 ;;
    --store) STORE_KIND=$2; shift 2 ;;
    --daemons) DAEMONS=$2; shift 2 ;;
    --strace) STRACE=yes; shift ;;
    --out) OUT=$2; shift 2 ;;
    --daemon) DAEMON_BIN=$(realpath "$2"); shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "starts: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
done
case "$STORE_KIND" in empty|warm) ;; *) echo "starts: --store must be empty or warm" >&2; exit 2 ;; esac
[[ "$DAEMONS" =~ ^[1-9][0-9]*$ ]] || { echo "starts: --daemons must be 1 or more" >&2; exit 2; }
for b in "$DAEMON_BIN" "$BIN/hubsim"; do
  [ -x "$b" ] || { echo "starts: $b is missing: build it first (RelWithDebInfo)" >&2; exit 1; }
done
MOSQUITTO=$(command -v mosquitto || echo /usr/sbin/mosquitto)
[ -x "$MOSQUITTO" ] || { echo "starts: mosquitto is not installed" >&2; exit 1; }
command -v python3 >/dev/null || { echo "starts: python3 is needed for the notification listener" >&2; exit 1; }
[ -z "$STRACE" ] || command -v strace >/dev/null || { echo "starts: strace is not installed" >&2; exit 1; }

rm -rf "$OUT"
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
NAME=starts
# shellcheck source=bench/run-lib.sh
. "$ROOT/bench/run-lib.sh"
start_broker
"$BIN/hubsim" --generate "$DEVICES" --seed 1 --event-rate 1 -b "$URI" -q >"$OUT/hubsim.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 1 100); do grep -q "hubsim: connected" "$OUT/hubsim.log" && break; sleep 0.1; done
grep -q "hubsim: connected" "$OUT/hubsim.log" || { echo "starts: hubsim did not connect; see $OUT/hubsim.log" >&2; exit 1; }

# The listener: binds one datagram socket per folder given, prints
# "<folder index> <seconds since the epoch> <message>" per notification,
# and ends when each has said "Monitoring", or after `limit` seconds.
LISTENER='
import os, select, socket, sys, time
limit, dirs = float(sys.argv[1]), sys.argv[2:]
socks = {}
for i, d in enumerate(dirs):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind(os.path.join(d, "notify"))
    socks[s] = i
open(os.path.join(dirs[0], "..", "listening"), "w").close()
left, end = set(range(len(dirs))), time.time() + limit
while left and time.time() < end:
    ready, _, _ = select.select(list(socks), [], [], 0.5)
    for s in ready:
        msg = s.recv(4096).decode(errors="replace").replace("\n", " ")
        print(socks[s], "%.6f" % time.time(), msg, flush=True)
        if "STATUS=Monitoring" in msg:
            left.discard(socks[s])
'

# Daemon `i`'s folder: the packaged configuration on this broker, its own
# client id and metrics port.
prepare() {
  local dir=$1 i=$2
  mkdir -p "$dir"
  METRICS_PORT=$(free_port) || { echo "starts: no free port found" >&2; exit 1; }
  daemon_config "$ROOT/packaging/waryfox.json" info \
    | sed -E "s#\"MqttClientId\": *\"[^\"]*\"#\"MqttClientId\": \"waryfox-start-$i\"#" >"$dir/waryfox.json"
  echo "starts-site-$i" >"$dir/site-id"
}
# Starts the daemons of the folders given at once, each with the listener's
# socket; their pids in STARTED, their start times in STARTED_AT.
start_daemons() {
  local dir
  STARTED=() STARTED_AT=()
  for dir in "$@"; do
    local run=("$DAEMON_BIN" -c "$dir/waryfox.json")
    [ -z "$STRACE" ] || run=(strace -f -ttt -e trace=fdatasync,fsync,sync_file_range -o "$dir/strace.txt" "${run[@]}")
    STARTED_AT+=("$(date +%s.%N)")
    (cd "$dir" && NOTIFY_SOCKET="$dir/notify" exec "${run[@]}") >"$dir/stdout.log" 2>"$dir/waryfox.log" &
    STARTED+=($!)
    PIDS+=($!)
  done
}
listen() {
  rm -f "$OUT/listening"
  python3 -c "$LISTENER" 120 "$@" >"$OUT/notify.txt" 2>"$OUT/listener.log" &
  LISTENER_PID=$!
  for _ in $(seq 1 50); do [ -e "$OUT/listening" ] && return 0; sleep 0.1; done
  echo "starts: the notification listener did not start; see $OUT/listener.log" >&2
  exit 1
}
stop_daemons() {
  local pid child
  for pid in "$@"; do
    # Under strace the signal goes to the traced daemon (strace itself
    # does not pass it on).
    child=$(ps --ppid "$pid" -o pid= 2>/dev/null | head -1 | tr -d ' ' || true)
    [ -z "$STRACE" ] || [ -z "$child" ] || kill -TERM "$child" 2>/dev/null || true
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "$@"; do wait "$pid" 2>/dev/null || true; done
}

DIRS=()
for i in $(seq 1 "$DAEMONS"); do
  prepare "$OUT/daemon-$i" "$i"
  DIRS+=("$OUT/daemon-$i")
done
if [ "$STORE_KIND" = warm ]; then
  # A first life loads the inventory and writes its store when stopped.
  prepare "$OUT/first-life" 0
  listen "$OUT/first-life"
  saved_strace=$STRACE STRACE=""
  start_daemons "$OUT/first-life"
  STRACE=$saved_strace
  wait "$LISTENER_PID" || true
  grep -q "STATUS=Monitoring" "$OUT/notify.txt" \
    || { echo "starts: the first life did not load the inventory; see $OUT/first-life/waryfox.log" >&2; exit 1; }
  stop_daemons "${STARTED[@]}"
  for dir in "${DIRS[@]}"; do cp "$OUT/first-life/waryfox-store.db" "$dir/"; done
  echo "starts: warm store of $(stat -c %s "$OUT/first-life/waryfox-store.db") bytes from a first life"
fi

listen "${DIRS[@]}"
start_daemons "${DIRS[@]}"
wait "$LISTENER_PID" || true
# The store's writes of the start end with the load; let a last one land.
sleep 1
stop_daemons "${STARTED[@]}"

status=0
echo "start of $DAEMONS daemon(s) at once on $DEVICES devices, $STORE_KIND store"
for i in $(seq 0 $((DAEMONS - 1))); do
  dir=${DIRS[$i]}
  line=$(awk -v i="$i" -v t0="${STARTED_AT[$i]}" '$1 == i && /READY=1/ && !r {r = $2 - t0}
    $1 == i && /STATUS=Monitoring/ && !m {m = $2 - t0; at = $2; what = $0; sub(/.*STATUS=/, "", what)}
    END {printf "%s %s %s %s", r ? sprintf("%.3f", r) : "-", m ? sprintf("%.3f", m) : "-", m ? at : 0, what}' "$OUT/notify.txt")
  read -r ready monitoring monitoring_at what <<<"$line"
  syncs=""
  if [ -n "$STRACE" ]; then
    # Lines "PID TIME call(...) = 0"; a call split by another task's shows
    # as "<unfinished ...>" and "<... call resumed>": its first line counts.
    syncs=$(awk -v at="$monitoring_at" '!/resumed>/ {n++; if ($2 <= at) s++}
      END {printf "%d syncs (fdatasync, fsync) up to \"Monitoring\", %d with the stop", s, n}' "$dir/strace.txt")
    syncs="; $syncs"
  fi
  echo "  daemon $((i + 1)): ready after ${ready} s, \"${what:-no Monitoring}\" after ${monitoring} s$syncs"
  [ "$monitoring" != - ] || status=1
done | tee "$OUT/summary.txt"
grep -q 'no Monitoring' "$OUT/summary.txt" && status=1
exit $status
