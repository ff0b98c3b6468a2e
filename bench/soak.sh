#!/usr/bin/env bash
# Soak run: waryfox against a large simulated hub for a given time, with the
# figures an operator wants: the daemon's resident and private memory, its
# CPU share, the bytes it writes to disk (write_bytes of /proc/PID/io: a
# column per minute in samples.csv, and in the summary the first minute's,
# the steady state's from minute 5 to the recovery, a minute and a day, and
# against the store file's size), the alerts it opened and closed, and the
# messages per second it publishes. See docs/performance.md.
#
# It starts a throw-away mosquitto on a free loopback port, build/bin/hubsim
# with a generated hub (--generate), and build/bin/waryfox with the example
# configuration (its short intervals) pointed at that broker, at log level
# info; it listens to the service event topic, to every command
# (pt:j1/mt:cmd/#: what the daemon sends to the peers) and to the smoke
# sensors' power alarms, samples the daemon from /proc every minute into
# samples.csv and prints a summary at the end: memory, CPU, messages, the
# alerts paired with their closings, the probes (pings and battery
# requests) with their spacing, and the time from each power alarm to its
# "smoke_sensor_ac_off" alert (pairs in ac-off.csv).
#
# How the daemon starts (--start):
#   fresh    on an empty store: the first start (the default);
#   calm     on a store as a running daemon leaves it: a first life of the
#            daemon on this hub loads the inventory (--prep-sec, 40 s), is
#            stopped, and its store is edited as the time-to-alert
#            benchmark's warm store is made: every device heard from within
#            its last 10 minutes (or wake-up interval), pinged within the
#            ping interval and asked for its battery within the battery
#            interval before the stop, nothing in progress (waryfox-store
#            dump, jq, waryfox-store load);
#   restart  the same store left 4 hours before the start: after the edit
#            `waryfox-store age` moves every time stamp 240 minutes back,
#            so every ping is due, as after a 4-hour downtime.
# The summary then adds the radio's figures: the most pings in flight at
# once (a ping counts from its send to its "evt.ping.report", or to the
# ping time-out when none comes), the nodes probed per kind (the first
# sweep while it lasts), the smallest gap and the most probes in any 60 s.
#
# usage: bench/soak.sh [--minutes M] [--short] [--devices N] [--event-rate R]
#                      [--flapping F] [--silent S] [--seed S]
#                      [--recover-after-min X|none] [--config example|packaged|FILE]
#                      [--pacing every-rule|probes|radio-queue] [--power-event-min P]
#                      [--broker-outage AT:LENGTH]
#                      [--start fresh|calm|restart] [--prep-sec S]
#                      [--log-level L] [--out DIR] [--daemon PATH]
#   --short          a 4-minute try-out (recovery after 2 minutes)
#   --config         whose intervals: the example's (default) or the packaged
#                    configuration's, or a file of your own
#   --pacing         sets PacingMode in the daemon's configuration
#   --power-event-min P
#                    a building-wide power event: P minutes (2.5 allowed)
#                    after the measured daemon started, every smoke sensor
#                    reports "ac_off" (published by this script as the
#                    sensors would); power comes back 30 minutes later when
#                    the run lasts that long
#   --broker-outage AT:LENGTH
#                    kills the broker AT minutes after the measured daemon
#                    started and starts it again on the same port LENGTH
#                    minutes later (nothing persisted); the summary adds the
#                    daemon's own lines on the loss and the return
#   --start          fresh, calm or restart (above)
#   --out DIR        where everything goes (default run/soak); wiped first
#   --daemon PATH    the daemon to run (default build/bin/waryfox); an ARM build
#                    (build-arm64/bin/waryfox) runs under qemu through binfmt_misc
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BIN="$ROOT/build/bin"
EVENT_TOPIC="pt:j1/mt:evt/rt:app/rn:wary_fox/ad:1"

MINUTES=30
DEVICES=2000
RATE=10
FLAPPING=10
SILENT=2
SEED=1
RECOVER_MIN=""
CONFIG=example
PACING=""
POWER_MIN=""
OUTAGE=""
START_KIND=fresh
PREP_SEC=40
LOG_LEVEL=info
OUT="$ROOT/run/soak"
DAEMON_BIN="$BIN/waryfox"

usage() { sed -n '/^# usage:/,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) MINUTES=$2; shift 2 ;;
    --short) MINUTES=4; RECOVER_MIN=2; shift ;;
    --devices) DEVICES=$2; shift 2 ;;
    --event-rate) RATE=$2; shift 2 ;;
    --flapping) FLAPPING=${2%\%}; shift 2 ;;
    --silent) SILENT=${2%\%}; shift 2 ;;
    --seed) SEED=$2; shift 2 ;;
    --recover-after-min) RECOVER_MIN=$2; shift 2 ;;
    --config) CONFIG=$2; shift 2 ;;
    --pacing) PACING=$2; shift 2 ;;
    --power-event-min) POWER_MIN=$2; shift 2 ;;
    --broker-outage) OUTAGE=$2; shift 2 ;;
    --start) START_KIND=$2; shift 2 ;;
    --prep-sec) PREP_SEC=$2; shift 2 ;;
    --log-level) LOG_LEVEL=$2; shift 2 ;;
    --out) OUT=$2; shift 2 ;;
    --daemon) DAEMON_BIN=$(realpath "$2"); shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "soak: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
done
[[ "$MINUTES" =~ ^[0-9]+$ ]] && [ "$MINUTES" -ge 2 ] || { echo "soak: --minutes must be 2 or more" >&2; exit 2; }
# Recovery leaves 8 minutes (a third of a short run) for the alerts to close.
if [ -z "$RECOVER_MIN" ]; then
  if [ "$MINUTES" -ge 20 ]; then RECOVER_MIN=$((MINUTES - 8)); else RECOVER_MIN=$((MINUTES * 2 / 3)); fi
fi
[ "$RECOVER_MIN" = none ] || { [[ "$RECOVER_MIN" =~ ^[0-9]+$ ]] && [ "$RECOVER_MIN" -lt "$MINUTES" ]; } \
  || { echo "soak: --recover-after-min must be less than --minutes, or none" >&2; exit 2; }
case "$CONFIG" in
  example) CONFIG_FILE="$ROOT/examples/waryfox.json" ;;
  packaged) CONFIG_FILE="$ROOT/packaging/waryfox.json" ;;
  *) CONFIG_FILE=$CONFIG ;;
esac
[ -r "$CONFIG_FILE" ] || { echo "soak: cannot read the configuration $CONFIG_FILE" >&2; exit 2; }
case "$PACING" in
  ""|every-rule|probes|radio-queue) ;;
  *) echo "soak: --pacing must be every-rule, probes or radio-queue" >&2; exit 2 ;;
esac
[ -z "$POWER_MIN" ] || { [[ "$POWER_MIN" =~ ^[0-9]+(\.[0-9]+)?$ ]] \
  && awk -v p="$POWER_MIN" -v m="$MINUTES" 'BEGIN {exit !(p < m)}'; } \
  || { echo "soak: --power-event-min must be less than --minutes" >&2; exit 2; }
[ -z "$OUTAGE" ] || [[ "$OUTAGE" =~ ^[0-9]+(\.[0-9]+)?:[0-9]+(\.[0-9]+)?$ ]] \
  || { echo "soak: --broker-outage must be AT:LENGTH in minutes" >&2; exit 2; }
case "$START_KIND" in
  fresh|calm|restart) ;;
  *) echo "soak: --start must be fresh, calm or restart" >&2; exit 2 ;;
esac
[[ "$PREP_SEC" =~ ^[0-9]+$ ]] && [ "$PREP_SEC" -ge 10 ] || { echo "soak: --prep-sec must be 10 or more" >&2; exit 2; }
command -v mosquitto_pub >/dev/null || { echo "soak: mosquitto_pub is not installed" >&2; exit 1; }
# The middle column of the summary: minute 5, or half-way in a short run.
if [ "$MINUTES" -ge 10 ]; then MID=5; else MID=$((MINUTES / 2)); fi

for b in "$DAEMON_BIN" "$BIN/hubsim" "$BIN/waryfox-store"; do
  [ -x "$b" ] || { echo "soak: $b is missing: build it first (RelWithDebInfo)" >&2; exit 1; }
done
MOSQUITTO=$(command -v mosquitto || echo /usr/sbin/mosquitto)
[ -x "$MOSQUITTO" ] || { echo "soak: mosquitto is not installed" >&2; exit 1; }
command -v mosquitto_sub >/dev/null || { echo "soak: mosquitto_sub is not installed" >&2; exit 1; }
[ "$START_KIND" = fresh ] || command -v jq >/dev/null || { echo "soak: --start $START_KIND needs jq" >&2; exit 1; }

rm -rf "$OUT"
mkdir -p "$OUT/daemon"
OUT=$(cd "$OUT" && pwd)  # the daemon runs in $OUT/daemon: no relative paths
NAME=soak
# The broker, the daemon's configuration and the clean-up at the end.
# shellcheck source=bench/run-lib.sh
. "$ROOT/bench/run-lib.sh"
start_broker

# The capture filters must pass each line on as it comes: mawk (Debian's
# awk) reads a pipe in blocks unless told to be interactive, which held the
# minute lines' counts back by up to 4 kB of messages.
if awk -W version 2>&1 | grep -q mawk; then LINE_AWK=(awk -W interactive); else LINE_AWK=(awk); fi
# What the daemon publishes: its events and answers, and its commands.
# Alert events are kept whole; of the others (device reports are large)
# only the time, topic and type.
stdbuf -oL mosquitto_sub -h 127.0.0.1 -p "$PORT" -i soak-events -F '%U %t %p' -t "$EVENT_TOPIC" 2>&1 \
  > >("${LINE_AWK[@]}" '/"type":"evt.alert.sys_report"/ {print; fflush(); next}
           {type = match($0, /"type":"[^"]*"/) ? substr($0, RSTART, RLENGTH) : "?";
            print $1, $2, type; fflush()}' >"$OUT/events.txt") &
PIDS+=($!)
stdbuf -oL mosquitto_sub -h 127.0.0.1 -p "$PORT" -i soak-commands -F '%U %t %p' -t 'pt:j1/mt:cmd/#' 2>&1 \
  > >("${LINE_AWK[@]}" '{type = match($0, /"type":"[^"]*"/) ? substr($0, RSTART + 8, RLENGTH - 9) : "?";
            node = "";
            if (type == "cmd.ping.send" && match($0, /"val":"[^"]*"/)) node = substr($0, RSTART + 7, RLENGTH - 8);
            print $1, $2, type, node; fflush()}' >"$OUT/commands.txt") &
PIDS+=($!)
# The smoke sensors' power alarms (the causes of "smoke_sensor_ac_off"):
# time, topic and the alarm's event.
stdbuf -oL mosquitto_sub -h 127.0.0.1 -p "$PORT" -i soak-alarms -F '%U %t %p' \
  -t 'pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:alarm_power/+' 2>&1 \
  > >("${LINE_AWK[@]}" '{ev = match($0, /"event":"[^"]*"/) ? substr($0, RSTART + 9, RLENGTH - 10) : "?";
            print $1, $2, ev; fflush()}' >"$OUT/alarms.txt") &
PIDS+=($!)
# The Z-Wave adapter's ping answers: time and node.
stdbuf -oL mosquitto_sub -h 127.0.0.1 -p "$PORT" -i soak-pings -F '%U %p' -t 'pt:j1/mt:evt/rt:ad/rn:zw/ad:1' 2>&1 \
  > >("${LINE_AWK[@]}" '/"type":"evt.ping.report"/ {
            node = match($0, /"address":"[^"]*"/) ? substr($0, RSTART + 11, RLENGTH - 12) : "?";
            print $1, node; fflush()}' >"$OUT/ping-answers.txt") &
PIDS+=($!)
# The Z-Wave adapter's first node list (which nodes are smoke sensors).
stdbuf -oL mosquitto_sub -h 127.0.0.1 -p "$PORT" -i soak-nodes -W $((MINUTES * 60 + 60)) -F '%p' \
  -t 'pt:j1/mt:evt/rt:ad/rn:zw/ad:1' 2>/dev/null \
  | grep -m1 'all_nodes_report' >"$OUT/zw-nodes.json" &
# What the daemon receives from the hub (for context).
stdbuf -oL mosquitto_sub -h 127.0.0.1 -p "$PORT" -i soak-hub -F '%U %t' -t 'pt:j1/mt:evt/rt:dev/#' \
  -t 'pt:j1/mt:evt/rt:ad/#' -t 'pt:j1/mt:rsp/#' >"$OUT/hub.txt" 2>&1 &
PIDS+=($!)

HUBSIM_ARGS=(--generate "$DEVICES" --seed "$SEED" --event-rate "$RATE" --flapping "$FLAPPING%"
  --silent "$SILENT%" -b "$URI" -q)
[ "$RECOVER_MIN" = none ] || HUBSIM_ARGS+=(--recover-after "${RECOVER_MIN}m")
"$BIN/hubsim" "${HUBSIM_ARGS[@]}" >"$OUT/hubsim.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 1 100); do grep -q "hubsim: connected" "$OUT/hubsim.log" && break; sleep 0.1; done
grep -q "hubsim: connected" "$OUT/hubsim.log" || { echo "soak: hubsim did not connect; see $OUT/hubsim.log" >&2; exit 1; }
HUB_START=$(date +%s.%N)

# Runs side by side each have their own metrics port (when the
# configuration has metrics on).
METRICS_PORT=$(free_port) || { echo "soak: no free port found" >&2; exit 1; }
# The chosen configuration on this broker, with the generated hub's two
# smoke-sensor products, the site-id file of the run and the pacing asked
# for.
daemon_config "$CONFIG_FILE" "$LOG_LEVEL" >"$OUT/daemon/waryfox.json"
if [ -n "$PACING" ]; then
  if grep -q '"PacingMode"' "$OUT/daemon/waryfox.json"; then
    sed -i -E "s#\"PacingMode\": *\"[^\"]*\"#\"PacingMode\": \"$PACING\"#" "$OUT/daemon/waryfox.json"
  else
    sed -i -E "0,/^\{/s##{\n  \"PacingMode\": \"$PACING\",#" "$OUT/daemon/waryfox.json"
  fi
fi
echo "soak-site-0001" >"$OUT/daemon/site-id"
STORE="$OUT/daemon/waryfox-store.db"
# Waits up to 30 s for the process `$1` to end.
await_end() {
  local _
  for _ in $(seq 1 300); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  return 1
}
if [ "$START_KIND" != fresh ]; then
  # The daemon's first life on this hub: it loads the inventory, and writes
  # its store when stopped.
  (cd "$OUT/daemon" && exec "$DAEMON_BIN" -c "$OUT/daemon/waryfox.json") >"$OUT/daemon/first-life-stdout.log" \
    2>"$OUT/daemon/first-life.log" &
  DAEMON=$!
  sleep "$PREP_SEC"
  kill -TERM "$DAEMON" 2>/dev/null || true
  await_end "$DAEMON" || { echo "soak: the first life did not stop; see $OUT/daemon/first-life.log" >&2; exit 1; }
  DAEMON=""
  "$BIN/waryfox-store" dump "$STORE" >"$OUT/store-first-life.json" \
    || { echo "soak: cannot read the first life's store $STORE" >&2; exit 1; }
  # As a running daemon leaves it (the benchmark's warm store): each
  # device's times spread over their interval before now, drawn from its ID.
  jq --argjson now "$(date +%s)" \
    --argjson ping "$(jq '(.PingInterval // 180) * 60' "$OUT/daemon/waryfox.json")" \
    --argjson battery "$(jq '(.BatteryReportInterval // 720) * 60' "$OUT/daemon/waryfox.json")" '
    def before(range; salt): ($now - ((.ID * 7919 + salt * 104729) % range)) | todate;
    .devices |= map(
      (if .WakeupInterval > 0 and .WakeupInterval < 600 then .WakeupInterval else 600 end) as $heard
      | .PreviousStatus = (if .Status == "offline" then "online" else .Status end)
      | .MonOpStatus = "nop" | .PingAttempt = 0
      | .LastContact = before($heard; 1) | .LastWakeup = .LastContact
      | .LastPing = before($ping; 2) | .LastPingResponse = .LastPing
      | .LastBatteryRequest = before($battery; 3) | .LastBatteryResponse = .LastBatteryRequest)' \
    "$OUT/store-first-life.json" >"$OUT/store-warm.json"
  rm -f "$STORE"
  "$BIN/waryfox-store" load "$STORE" --one-transaction <"$OUT/store-warm.json" 2>>"$OUT/store-tool.log" \
    || { echo "soak: cannot write the warm store; see $OUT/store-tool.log" >&2; exit 1; }
  if [ "$START_KIND" = restart ]; then
    "$BIN/waryfox-store" age "$STORE" 240 2>>"$OUT/store-tool.log" \
      || { echo "soak: cannot age the store; see $OUT/store-tool.log" >&2; exit 1; }
  fi
  echo "soak: $START_KIND start: $(jq '.devices | length' "$OUT/store-warm.json") devices in the store$([ "$START_KIND" = restart ] && echo ", left 4 hours ago")"
fi
(cd "$OUT/daemon" && exec "$DAEMON_BIN" -c "$OUT/daemon/waryfox.json") >"$OUT/daemon/stdout.log" \
  2>"$OUT/daemon/waryfox.log" &
DAEMON=$!
START=$(date +%s.%N)
TICKS=$(getconf CLK_TCK)

# One sample of the daemon: "rss_kB private_kB cpu_ticks write_bytes", or
# nothing when it is gone. write_bytes is what the daemon has caused to be
# written to the storage device (its store file, log files), from
# /proc/PID/io.
sample() {
  local rss priv ticks wb
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$DAEMON/status" 2>/dev/null) || return 1
  priv=$(awk '/^Private_(Clean|Dirty):/ {s += $2} END {print s}' "/proc/$DAEMON/smaps_rollup" 2>/dev/null) || return 1
  # utime and stime are fields 14 and 15; the name (field 2) has no blanks here.
  ticks=$(awk '{print $14 + $15}' "/proc/$DAEMON/stat" 2>/dev/null) || return 1
  wb=$(awk '/^write_bytes:/ {print $2}' "/proc/$DAEMON/io" 2>/dev/null) || return 1
  [ -n "$rss" ] && [ -n "$priv" ] && [ -n "$ticks" ] && [ -n "$wb" ] && echo "$rss $priv $ticks $wb"
}
# Lines of a capture file from the start of the run up to now.
count_since() { awk -v t="$START" '$1 >= t {n++} END {print n + 0}' "$1"; }
alerts() { grep -c "\"type\":\"evt.alert.sys_report\".*\"state\":\"$1\"" "$OUT/events.txt"; }

# A power alarm from the smoke sensor `node`, as the sensor sends it.
publish_alarm() {
  local node=$1 event=$2
  mosquitto_pub -h 127.0.0.1 -p "$PORT" -i "soak-power-$node" -q 1 \
    -t "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:alarm_power/ad:${node}_0" \
    -m "{\"type\":\"evt.alarm.report\",\"serv\":\"alarm_power\",\"val_t\":\"str_map\",\"val\":{\"event\":\"$event\",\"status\":\"activ\"},\"props\":null,\"tags\":null,\"ver\":\"1\",\"corid\":\"\",\"ctime\":\"$(date -u +%Y-%m-%dT%H:%M:%S.%3NZ)\",\"uid\":\"$(cat /proc/sys/kernel/random/uuid)\"}"
}
# Every smoke sensor of the hub reports `event` ("ac_off" or "ac_on"), all
# at once: one publisher per sensor, side by side (one after the other, 300
# sensors took 7 minutes on a loaded machine). The line says over how many
# seconds the broker took them.
power_event() {
  local event=$1 node n=0 pubs=() begin
  begin=$(date +%s.%N)
  for node in $(grep -oE '"address":"[0-9]+","hash":"zw_271_(4099|4100)_3"' "$OUT/zw-nodes.json" \
      | cut -d'"' -f4); do
    publish_alarm "$node" "$event" &
    pubs+=($!)
    n=$((n + 1))
  done
  for pid in "${pubs[@]}"; do wait "$pid" || true; done
  echo "soak: power event: $n smoke sensors reported $event within $(awk -v a="$begin" -v b="$(date +%s.%N)" 'BEGIN {printf "%.1f", b - a}') s"
}

echo "minute,elapsed_s,rss_kB,private_kB,cpu_s,cpu_share_pct,events_sent,commands_sent,msgs_per_s,hub_msgs_received,alerts_opened,alerts_closed,write_bytes,write_bytes_this_min" \
  >"$OUT/samples.csv"
if [ "$RECOVER_MIN" = none ]; then recovery="no recovery"; else recovery="recovery after $RECOVER_MIN min"; fi
pacing=$(grep -o '"PacingMode": *"[^"]*"' "$OUT/daemon/waryfox.json" | cut -d'"' -f4)
config_note="$CONFIG intervals, pacing ${pacing:-every-rule (default)}, $START_KIND start"
power_note=""
[ -z "$POWER_MIN" ] || power_note=", power event at minute $POWER_MIN"
echo "soak: $DEVICES devices, $MINUTES min, $recovery$power_note, $config_note; output in $OUT"
echo "soak: $(grep -m1 'generated' "$OUT/hubsim.log")"
declare -A AT LOG_AT
prev_ticks=0 prev_t=$START prev_msgs=0 prev_wb=0
POWER_OFF_AT="" POWER_ON_AT=""
if [ -n "$POWER_MIN" ]; then
  POWER_OFF_AT=$(awk -v s="$START" -v m="$POWER_MIN" 'BEGIN {printf "%.3f", s + 60 * m}')
  awk -v p="$POWER_MIN" -v m="$MINUTES" 'BEGIN {exit !(p + 30 >= m)}' \
    || POWER_ON_AT=$(awk -v s="$START" -v m="$POWER_MIN" 'BEGIN {printf "%.3f", s + 60 * (m + 30)}')
fi
OUTAGE_DOWN_AT="" OUTAGE_UP_AT=""
if [ -n "$OUTAGE" ]; then
  OUTAGE_DOWN_AT=$(awk -v s="$START" -v o="$OUTAGE" 'BEGIN {split(o, f, ":"); printf "%.3f", s + 60 * f[1]}')
  OUTAGE_UP_AT=$(awk -v s="$START" -v o="$OUTAGE" 'BEGIN {split(o, f, ":"); printf "%.3f", s + 60 * (f[1] + f[2])}')
fi
# The broker started first is PIDS[0]; the one started again replaces it.
broker_down() {
  kill -KILL "${PIDS[0]}" 2>/dev/null || true
  wait "${PIDS[0]}" 2>/dev/null || true
  echo "soak: broker killed at $(date +%s.%N)" | tee -a "$OUT/outage.txt"
}
broker_up() {
  "$MOSQUITTO" -c "$OUT/mosquitto.conf" 2>>"$OUT/mosquitto.log" &
  PIDS[0]=$!
  for _ in $(seq 1 50); do broker_answers "$PORT" && break; sleep 0.1; done
  echo "soak: broker back at $(date +%s.%N)" | tee -a "$OUT/outage.txt"
}
due() { [ -n "$1" ] && awk -v t="$1" -v n="$(date +%s.%N)" 'BEGIN {exit !(n >= t)}'; }
for minute in $(seq 1 "$MINUTES"); do
  target=$(awk -v s="$START" -v m="$minute" 'BEGIN {printf "%.3f", s + 60 * m}')
  while awk -v t="$target" -v n="$(date +%s.%N)" 'BEGIN {exit !(n < t)}'; do
    kill -0 "$DAEMON" 2>/dev/null || break
    if due "$POWER_OFF_AT"; then POWER_OFF_AT=""; power_event ac_off; fi
    if due "$POWER_ON_AT"; then POWER_ON_AT=""; power_event ac_on; fi
    if due "$OUTAGE_DOWN_AT"; then OUTAGE_DOWN_AT=""; broker_down; fi
    if due "$OUTAGE_UP_AT"; then OUTAGE_UP_AT=""; broker_up; fi
    sleep 1
  done
  now=$(date +%s.%N)
  if ! s=$(sample); then
    echo "soak: the daemon is gone at minute $minute (see $OUT/daemon/waryfox.log)" | tee "$OUT/daemon-gone.txt"
    break
  fi
  read -r rss priv ticks wb <<<"$s"
  ev=$(count_since "$OUT/events.txt")
  cmd=$(count_since "$OUT/commands.txt")
  hub=$(count_since "$OUT/hub.txt")
  row=$(awk -v m="$minute" -v now="$now" -v st="$START" -v pt="$prev_t" -v rss="$rss" -v priv="$priv" \
    -v tk="$ticks" -v ptk="$prev_ticks" -v hz="$TICKS" -v ev="$ev" -v cmd="$cmd" -v pm="$prev_msgs" \
    -v hub="$hub" -v op="$(alerts open)" -v cl="$(alerts closed)" -v wb="$wb" -v pwb="$prev_wb" 'BEGIN {
      printf "%d,%.0f,%d,%d,%.2f,%.1f,%d,%d,%.2f,%d,%d,%d,%.0f,%.0f", m, now - st, rss, priv, tk / hz,
        100 * (tk - ptk) / hz / (now - pt), ev, cmd, (ev + cmd - pm) / (now - pt), hub, op, cl, wb, wb - pwb }')
  echo "$row" >>"$OUT/samples.csv"
  awk -v r="$row" 'BEGIN {split(r, f, ",");
    printf "soak: minute %d: resident %d kB, private %d kB, CPU %.2f s (%.1f %% of a core this minute), sent %d events + %d commands (%.2f/s this minute), %d hub messages, alerts opened %d, closed %d, written %.0f kB this minute\n",
      f[1], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10], f[11], f[12], f[14] / 1024 }'
  AT[$minute]=$row
  LOG_AT[$minute]=$(stat -c %s "$OUT/daemon/waryfox.log" 2>/dev/null || echo 0)
  prev_ticks=$ticks prev_t=$now prev_msgs=$((ev + cmd)) prev_wb=$wb
done
END=$(date +%s.%N)
# Let the last answers and closing events arrive before stopping.
sleep 2
alive=yes
kill -0 "$DAEMON" 2>/dev/null || alive=no
cleanup
trap - EXIT
# From here on a search that finds nothing is no failure.
set +e +o pipefail

# The alerts: every opening's "event_id" should come back as a closing's
# "event_cor_id".
# (Those of the measured daemon: a first life's are left out.)
grep '"type":"evt.alert.sys_report"' "$OUT/events.txt" | awk -v t="$START" '$1 >= t' >"$OUT/alerts.txt"
grep '"state":"open"' "$OUT/alerts.txt" | grep -o '"event_id":"[^"]*"' | cut -d'"' -f4 | sort >"$OUT/opened.ids"
grep '"state":"closed"' "$OUT/alerts.txt" | grep -o '"event_cor_id":"[^"]*"' | cut -d'"' -f4 | sort >"$OUT/closed.ids"
comm -23 "$OUT/opened.ids" "$OUT/closed.ids" >"$OUT/unpaired-open.ids"
comm -13 "$OUT/opened.ids" "$OUT/closed.ids" >"$OUT/unpaired-closed.ids"
if [ "$RECOVER_MIN" = none ]; then
  opened_after="-"
else
  RECOVER_AT=$(awk -v s="$HUB_START" -v m="$RECOVER_MIN" 'BEGIN {printf "%.3f", s + 60 * m}')
  opened_after=$(grep '"state":"open"' "$OUT/alerts.txt" | awk -v t="$RECOVER_AT" '$1 >= t' | wc -l)
fi

# Min, median, p95 and max of the numbers on standard input (one a line).
stats() {
  sort -g | awk '{v[NR] = $1} END {
    if (NR == 0) {print "none"; exit}
    p50 = v[int(NR * 0.5 + 0.999999)]; p95 = v[int(NR * 0.95 + 0.999999)];
    printf "%d: min %.0f, median %.0f, p95 %.0f, max %.0f s\n", NR, v[1], p50, p95, v[NR] }'
}
# The power alarms and the "smoke_sensor_ac_off" alerts on one time line:
# each outage (first "ac_off" after power) is paired with the alert the
# daemon opened for it, and the alert's closing with the "ac_on" that ended
# it. One line per outage in ac-off.csv.
{
  awk '{n = split($2, p, ":"); split(p[n], a, "_"); print $1, "alarm", "zwave:" a[1], $3}' "$OUT/alarms.txt"
  grep '"name":"smoke_sensor_ac_off"' "$OUT/alerts.txt" | awk '{
    dev = match($0, /"device_addr":"[^"]*"/) ? substr($0, RSTART + 15, RLENGTH - 16) : "?";
    if (index($0, "\"state\":\"open\"")) {
      id = match($0, /"event_id":"[^"]*"/) ? substr($0, RSTART + 12, RLENGTH - 13) : "?"; print $1, "open", dev, id
    } else {
      id = match($0, /"event_cor_id":"[^"]*"/) ? substr($0, RSTART + 16, RLENGTH - 17) : "?"; print $1, "close", dev, id
    }}'
} | sort -g -k1,1 | awk '
  $2 == "alarm" && $4 == "ac_off" { if (!($3 in off)) { off[$3] = $1; n++; dev[n] = $3; start[n] = $1; cur[$3] = n } next }
  $2 == "alarm" && $4 == "ac_on" { if ($3 in off) { stop[cur[$3]] = $1; delete off[$3] } next }
  $2 == "open" { if ($3 in cur && !(cur[$3] in opened)) { opened[cur[$3]] = $1; byid[$4] = cur[$3] } next }
  $2 == "close" { if ($4 in byid) closed[byid[$4]] = $1; next }
  END { print "device,ac_off_at,alert_at,to_alert_s,ac_on_at,closed_at,to_close_s";
    for (i = 1; i <= n; i++)
      printf "%s,%.3f,%s,%s,%s,%s,%s\n", dev[i], start[i], (i in opened) ? sprintf("%.3f", opened[i]) : "",
        (i in opened) ? sprintf("%.1f", opened[i] - start[i]) : "", (i in stop) ? sprintf("%.3f", stop[i]) : "",
        (i in closed) ? sprintf("%.3f", closed[i]) : "",
        (i in closed && i in stop) ? sprintf("%.1f", closed[i] - stop[i]) : "" }' >"$OUT/ac-off.csv"
POWER_T=""
[ -z "$POWER_MIN" ] || POWER_T=$(awk -v s="$START" -v m="$POWER_MIN" 'BEGIN {printf "%.3f", s + 60 * m}')
# Outages of ac-off.csv that began from `from` (seconds since the epoch) to
# `to`, as "to alert" and "to close" lists.
ac_off_rows() { awk -F, -v a="$1" -v b="$2" 'NR > 1 && $2 >= a && $2 < b' "$OUT/ac-off.csv"; }
ac_off_lines() {
  local label=$1 rows
  rows=$(ac_off_rows "$2" "$3")
  [ -n "$rows" ] || { echo "$label: no power alarm"; return; }
  echo "$label: $(wc -l <<<"$rows") outages, $(awk -F, '$3 == ""' <<<"$rows" | wc -l) without an alert by the end"
  # The outages of the event itself are those beginning in its first minute
  # (later ones are the sensors' own flapping).
  echo "  the alarms of its first minute reached the broker over $(awk -F, -v a="$2" 'NR == 1 {lo = $2} $2 < a + 60 {if ($2 < lo) lo = $2; if ($2 > hi) hi = $2} END {printf "%.1f", hi - lo}' <<<"$rows") s"
  echo "  from the alarm to the alert, $(awk -F, '$4 != "" {print $4}' <<<"$rows" | stats)"
  echo "  from power back to the closing, $(awk -F, '$7 != "" {print $7}' <<<"$rows" | stats)"
}
# The probes: pings and battery requests, their spacing.
awk -v t="$START" '$1 >= t && ($3 == "cmd.ping.send" || $3 == "cmd.lvl.get_report") {print $1, $3, $2, $4}' \
  "$OUT/commands.txt" >"$OUT/probes.txt"
PING_TIMEOUT=$(jq '.PingTimeout // 30' "$OUT/daemon/waryfox.json" 2>/dev/null || echo 30)
# Pings in flight: each from its send to its node's next answer, or to the
# ping time-out when none came before it.
inflight=$({
  awk '$2 == "cmd.ping.send" {print $1, "send", $4}' "$OUT/probes.txt"
  awk -v t="$START" '$1 >= t {print $1, "answer", $2}' "$OUT/ping-answers.txt"
} | sort -g -k1,1 | awk -v to="$PING_TIMEOUT" '
  $2 == "send" { n++; sent[n] = $1; pending[$3] = n; next }
  $2 == "answer" { if ($3 in pending) { ended[pending[$3]] = $1; delete pending[$3] } }
  END {
    for (i = 1; i <= n; i++) {
      e = sent[i] + to; if ((i in ended) && ended[i] < e) e = ended[i]
      printf "%.6f 1\n%.6f -1\n", sent[i], e }
  }' | sort -g -k1,1 -k2,2 | awk '{ now += $2; if (now > most) most = now } END {print most + 0}')
# The nodes probed per kind: the first sweep, while it lasts.
sweep_line=$(awk -v s="$START" '{key = $2 " " $3 " " $4} !(key in seen) {seen[key] = 1; n++; last = $1;
    if ($2 == "cmd.ping.send") p++; else b++}
  END {printf "%d nodes probed (%d pinged, %d asked for their battery), the last first probe %.0f s after the start",
    n, p, b, n ? last - s : 0}' "$OUT/probes.txt")
probe_line=$(awk '{t[NR] = $1; if ($2 == "cmd.ping.send") pings++; else battery++}
  END {
    gap = -1; most = 0; j = 1;
    for (i = 2; i <= NR; i++) { d = t[i] - t[i - 1]; if (gap < 0 || d < gap) gap = d }
    for (i = 1; i <= NR; i++) { while (t[i] - t[j] >= 60) j++; if (i - j + 1 > most) most = i - j + 1 }
    printf "%d pings, %d battery requests; smallest gap %s s; at most %d in any 60 s",
      pings, battery, gap < 0 ? "-" : sprintf("%.1f", gap), most }' "$OUT/probes.txt")
first_alert=$(grep '"state":"open"' "$OUT/alerts.txt" | head -1 | awk -v s="$START" '{printf "%.0f s after the daemon started", $1 - s}')

field() { cut -d, -f"$2" <<<"${AT[$1]:-}"; }
# Bytes of private memory per simulated device, from a figure in kB.
per_device() { [ -n "$1" ] && awk -v k="$1" -v n="$DEVICES" 'BEGIN {printf "%.0f", k * 1024 / n}'; }
kb() { [ -n "$1" ] && awk -v b="$1" 'BEGIN {printf "%.0f", b / 1024}'; }
# The bytes the daemon wrote (write_bytes): in its first minute, and in
# steady state from minute MID to the recovery (whose sweep changes every
# record at once) or to the last sample, a minute and a day; the log's
# share (the daemon's standard error goes to a file here, to the journal on
# a hub); and against the store file's size, how many times a day the store
# is written over.
written_lines() {
  local to=$MINUTES store_size
  if [ "$RECOVER_MIN" != none ] && [ "$RECOVER_MIN" -ge $((MID + 2)) ]; then to=$RECOVER_MIN; fi
  local a=${AT[$MID]:-} b=${AT[$to]:-}
  store_size=$(stat -c %s "$STORE" 2>/dev/null || echo 0)
  [ -n "$a" ] && [ -n "$b" ] || { echo "(the daemon ended before minute $to: no steady-state write figures)"; return; }
  awk -v a="$a" -v b="$b" -v first="$(field 1 13)" -v from="$MID" -v to="$to" -v store="$store_size" \
    -v log_a="${LOG_AT[$MID]:-0}" -v log_b="${LOG_AT[$to]:-0}" 'BEGIN {
      split(a, x, ","); split(b, y, ",");
      per_min = (y[13] - x[13]) / (y[2] - x[2]) * 60; log_min = (log_b - log_a) / (y[2] - x[2]) * 60;
      printf "%-34s %.1f MB in the first minute\n", "written at start", first / 1e6;
      printf "%-34s %.0f kB a minute (log %.0f kB of it), %.1f MB a day\n", "written, minute " from " to " to, per_min / 1024, log_min / 1024, per_min * 1440 / 1e6;
      store_day = (per_min - log_min) * 1440;
      if (store > 0) printf "%-34s %.2f MB; without the log %.1f MB a day written, %.0f times the store file\n", "store file at the end", store / 1e6, store_day / 1e6, store_day / store;
    }'
}
{
  echo
  echo "waryfox soak: $DEVICES simulated devices, $(awk -v a="$START" -v b="$END" 'BEGIN {printf "%.1f", (b - a) / 60}') min, $recovery$power_note, $config_note"
  echo "machine: $(nproc) cores, $(uname -m), $(uname -r); load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "daemon alive at the end: $alive"
  echo
  printf "%-34s %12s %12s %12s\n" "" "start (1 min)" "$MID min" "$MINUTES min"
  printf "%-34s %12s %12s %12s\n" "resident memory VmRSS (kB)" "$(field 1 3)" "$(field "$MID" 3)" "$(field "$MINUTES" 3)"
  printf "%-34s %12s %12s %12s\n" "private memory (kB)" "$(field 1 4)" "$(field "$MID" 4)" "$(field "$MINUTES" 4)"
  printf "%-34s %12s %12s %12s\n" "private memory per device (B)" \
    "$(per_device "$(field 1 4)")" "$(per_device "$(field "$MID" 4)")" "$(per_device "$(field "$MINUTES" 4)")"
  printf "%-34s %12s %12s %12s\n" "CPU time used (s)" "$(field 1 5)" "$(field "$MID" 5)" "$(field "$MINUTES" 5)"
  printf "%-34s %12s %12s %12s\n" "written to disk, total (kB)" "$(kb "$(field 1 13)")" "$(kb "$(field "$MID" 13)")" "$(kb "$(field "$MINUTES" 13)")"
  printf "%-34s %12s %12s %12s\n" "written to disk that minute (kB)" "$(kb "$(field 1 14)")" "$(kb "$(field "$MID" 14)")" "$(kb "$(field "$MINUTES" 14)")"
  written_lines
  # The highest private memory of any sample, and from minute 5 on the
  # spread around the minute-5 sample (flat is what a long run should be).
  awk -F, 'NR > 1 && $4 != "" {
      if ($4 > top) {top = $4; at = $1}
      if ($1 == 5) five = $4
      if ($1 >= 5) {if (lo == "" || $4 < lo) lo = $4; if ($4 > hi) hi = $4}
    }
    END {
      printf "%-34s %d kB at minute %d\n", "highest private memory", top, at
      if (five != "") printf "%-34s %d kB to %d kB (%+d kB above minute 5 at most)\n", "private memory from minute 5", lo, hi, hi - five
    }' "$OUT/samples.csv"
  last="${AT[$MINUTES]:-}"
  if [ -n "$last" ] && [ -n "${AT[$MID]:-}" ]; then
    awk -v a="${AT[$MID]}" -v b="$last" -v mid="$MID" 'BEGIN {
      split(a, x, ","); split(b, y, ",");
      printf "%-34s %.2f %% of one core\n", "CPU share, whole run", 100 * y[5] / y[2];
      printf "%-34s %.2f %% of one core\n", "CPU share, " mid " min to end", 100 * (y[5] - x[5]) / (y[2] - x[2]);
      printf "%-34s %+d kB resident, %+d kB private\n", "growth, " mid " min to end", y[3] - x[3], y[4] - x[4];
      printf "%-34s %.2f (events %d, commands %d)\n", "messages sent per second, run", (y[7] + y[8]) / y[2], y[7], y[8];
      printf "%-34s %.2f\n", "messages from the hub per second", y[10] / y[2];
    }'
  else
    echo "(the daemon ended before minute $MINUTES: no CPU share or message rates)"
  fi
  echo "alerts opened: $(wc -l <"$OUT/opened.ids"), closed: $(wc -l <"$OUT/closed.ids"), opened after the recovery: $opened_after"
  echo "first alert: ${first_alert:-none}"
  echo "probes: $probe_line"
  echo "radio: at most $inflight pings in flight at once; $sweep_line"
  if [ -n "$POWER_T" ]; then
    ac_off_lines "smoke_sensor_ac_off before the power event" 0 "$POWER_T"
    ac_off_lines "smoke_sensor_ac_off in the power event (minute $POWER_MIN)" "$POWER_T" 9e18
  else
    ac_off_lines "smoke_sensor_ac_off" 0 9e18
  fi
  echo "alerts by name (opened):"
  grep '"state":"open"' "$OUT/alerts.txt" | grep -o '"name":"[^"]*"' | cut -d'"' -f4 | sort | uniq -c | sed 's/^/  /'
  echo "still open at the end (no closing event): $(wc -l <"$OUT/unpaired-open.ids")"
  while read -r id; do
    line=$(grep -F "\"event_id\":\"$id\"" "$OUT/alerts.txt" | head -1)
    echo "  $id $(grep -o '"name":"[^"]*"' <<<"$line" | cut -d'"' -f4) $(grep -o '"device_addr":"[^"]*"' <<<"$line" | cut -d'"' -f4) $(grep -o '"trigger_rule":"[^"]*"' <<<"$line" | cut -d'"' -f4) opened $(date -u -d "@${line%% *}" +%H:%M:%S)"
  done <"$OUT/unpaired-open.ids"
  echo "closing events without an opening: $(wc -l <"$OUT/unpaired-closed.ids")"
  echo "daemon log lines by level: $(grep -a -o -E $'^\e\\[[0-9;]*m(DEBU|INFO|WARN|ERRO|FATA)' "$OUT/daemon/waryfox.log" | grep -o -E '[A-Z]{4}$' | sort | uniq -c | awk '{printf "%s %s  ", $2, $1}')"
  if [ -n "$OUTAGE" ]; then
    echo "broker outage (minute ${OUTAGE%%:*} for ${OUTAGE##*:} min): $(tr '\n' ';' <"$OUT/outage.txt")"
    grep -a -E 'Connection lost with MQTT broker|Back after|Radio queue: the bus' "$OUT/daemon/waryfox.log" \
      | sed -E $'s/\e\\[[0-9;]*m//g; s/^/  /' | head -20
    # Alerts on nodes the hub was heard from in the run: false ones.
    # (a device event, or a ping answer: a dead node sends neither).
    heard=$({ awk '$2 ~ /rt:dev/ {n = split($2, p, "/"); a = p[n]; sub(/^ad:/, "", a); sub(/_.*/, "", a); print a}' "$OUT/hub.txt"
      awk '{print $2}' "$OUT/ping-answers.txt"; } | sort -u)
    grep '"state":"open"' "$OUT/alerts.txt" | grep -o '"device_addr":"[^"]*"' | cut -d'"' -f4 \
      | sed -E 's/^[a-z]+://' | sort | uniq -c | awk -v heard="$heard" '
        BEGIN {n = split(heard, h, "\n"); for (i = 1; i <= n; i++) alive[h[i]] = 1}
        {if ($2 in alive) f += $1; else t += $1}
        END {printf "alerts on nodes heard from in the run (false): %d; on nodes never heard (dead): %d\n", f, t}'
  fi
  echo "samples: $OUT/samples.csv; power outages and their alerts: $OUT/ac-off.csv"
} | tee "$OUT/summary.txt"
