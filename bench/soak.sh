#!/usr/bin/env bash
# Soak run: waryfox against a large simulated hub for a given time, with the
# figures an operator wants: the daemon's resident and private memory, its
# CPU share, the alerts it opened and closed, and the messages per second it
# publishes. See docs/performance.md.
#
# It starts a throw-away mosquitto on a free loopback port, build/bin/hubsim
# with a generated hub (--generate), and build/bin/waryfox with the example
# configuration (its short intervals) pointed at that broker, at log level
# info; it listens to the service event topic and to every command
# (pt:j1/mt:cmd/#: what the daemon sends to the peers), samples the daemon
# from /proc every minute into samples.csv and prints a summary at the end.
#
# usage: bench/soak.sh [--minutes M] [--short] [--devices N] [--event-rate R]
#                      [--flapping F] [--silent S] [--seed S]
#                      [--recover-after-min X] [--log-level L] [--out DIR] [--daemon PATH]
#   --short          a 4-minute try-out (recovery after 2 minutes)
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
[[ "$RECOVER_MIN" =~ ^[0-9]+$ ]] && [ "$RECOVER_MIN" -lt "$MINUTES" ] \
  || { echo "soak: --recover-after-min must be less than --minutes" >&2; exit 2; }

for b in "$DAEMON_BIN" "$BIN/hubsim"; do
  [ -x "$b" ] || { echo "soak: $b is missing: build it first (RelWithDebInfo)" >&2; exit 1; }
done
MOSQUITTO=$(command -v mosquitto || echo /usr/sbin/mosquitto)
[ -x "$MOSQUITTO" ] || { echo "soak: mosquitto is not installed" >&2; exit 1; }
command -v mosquitto_sub >/dev/null || { echo "soak: mosquitto_sub is not installed" >&2; exit 1; }

# A loopback port nobody listens on, and whether a broker answers on one.
free_port() {
  local p
  for p in $(shuf -i 20000-59999 -n 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return 0; }
  done
  return 1
}
broker_answers() { mosquitto_pub -h 127.0.0.1 -p "$1" -i soak-probe -t soak/probe -n 2>/dev/null; }

PIDS=()
DAEMON=""
cleanup() {
  trap - INT TERM EXIT
  local pid
  # The daemon first (it takes a few seconds to stop), then the rest.
  [ -n "$DAEMON" ] && kill -TERM "$DAEMON" 2>/dev/null || true
  for _ in $(seq 1 100); do
    { [ -z "$DAEMON" ] || ! kill -0 "$DAEMON" 2>/dev/null; } && break
    sleep 0.1
  done
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  sleep 0.5
  for pid in "${PIDS[@]}" $DAEMON; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'cleanup; exit 130' INT TERM

rm -rf "$OUT"
mkdir -p "$OUT/daemon"
PORT=$(free_port) || { echo "soak: no free port found" >&2; exit 1; }
URI="tcp://127.0.0.1:$PORT"
cat >"$OUT/mosquitto.conf" <<EOF
user $(id -un)
persistence false
allow_anonymous true
listener $PORT 127.0.0.1
log_dest file $OUT/mosquitto.log
EOF
"$MOSQUITTO" -c "$OUT/mosquitto.conf" 2>>"$OUT/mosquitto.log" &
PIDS+=($!)
for _ in $(seq 1 50); do broker_answers "$PORT" && break; sleep 0.1; done
broker_answers "$PORT" || { echo "soak: the broker did not start; see $OUT/mosquitto.log" >&2; exit 1; }

# What the daemon publishes: its events and answers, and its commands.
# Alert events are kept whole; of the others (device reports are large)
# only the time, topic and type.
mosquitto_sub -h 127.0.0.1 -p "$PORT" -i soak-events -F '%U %t %p' -t "$EVENT_TOPIC" 2>&1 \
  > >(awk '/"type":"evt.alert.sys_report"/ {print; fflush(); next}
           {type = match($0, /"type":"[^"]*"/) ? substr($0, RSTART, RLENGTH) : "?";
            print $1, $2, type; fflush()}' >"$OUT/events.txt") &
PIDS+=($!)
mosquitto_sub -h 127.0.0.1 -p "$PORT" -i soak-commands -F '%U %t' -t 'pt:j1/mt:cmd/#' \
  >"$OUT/commands.txt" 2>&1 &
PIDS+=($!)
# What the daemon receives from the hub (for context).
mosquitto_sub -h 127.0.0.1 -p "$PORT" -i soak-hub -F '%U %t' -t 'pt:j1/mt:evt/rt:dev/#' \
  -t 'pt:j1/mt:evt/rt:ad/#' -t 'pt:j1/mt:rsp/#' >"$OUT/hub.txt" 2>&1 &
PIDS+=($!)

HUBSIM_ARGS=(--generate "$DEVICES" --seed "$SEED" --event-rate "$RATE" --flapping "$FLAPPING%"
  --silent "$SILENT%" --recover-after "${RECOVER_MIN}m" -b "$URI" -q)
"$BIN/hubsim" "${HUBSIM_ARGS[@]}" >"$OUT/hubsim.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 1 100); do grep -q "hubsim: connected" "$OUT/hubsim.log" && break; sleep 0.1; done
grep -q "hubsim: connected" "$OUT/hubsim.log" || { echo "soak: hubsim did not connect; see $OUT/hubsim.log" >&2; exit 1; }
HUB_START=$(date +%s.%N)

# The example configuration with its short intervals, on this broker, and
# the second smoke-sensor product of the generated hub.
sed -e "s#tcp://127.0.0.1:1883#$URI#" -e "s#\"LogLevel\": *\"[a-z]*\"#\"LogLevel\": \"$LOG_LEVEL\"#" \
  -e 's#"CustomProductMonitoringPolicies": \[#&\n    {"ProductHash": "zw_271_4100_3", "MonitoringType": "ac_climax_smoke"},#' \
  "$ROOT/examples/waryfox.json" >"$OUT/daemon/waryfox.json"
echo "soak-site-0001" >"$OUT/daemon/site-id"
(cd "$OUT/daemon" && exec "$DAEMON_BIN" -c "$OUT/daemon/waryfox.json") >"$OUT/daemon/stdout.log" \
  2>"$OUT/daemon/waryfox.log" &
DAEMON=$!
START=$(date +%s.%N)
TICKS=$(getconf CLK_TCK)

# One sample of the daemon: "rss_kB private_kB cpu_ticks", or nothing when
# it is gone.
sample() {
  local rss priv ticks
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$DAEMON/status" 2>/dev/null) || return 1
  priv=$(awk '/^Private_(Clean|Dirty):/ {s += $2} END {print s}' "/proc/$DAEMON/smaps_rollup" 2>/dev/null) || return 1
  # utime and stime are fields 14 and 15; the name (field 2) has no blanks here.
  ticks=$(awk '{print $14 + $15}' "/proc/$DAEMON/stat" 2>/dev/null) || return 1
  [ -n "$rss" ] && [ -n "$priv" ] && [ -n "$ticks" ] && echo "$rss $priv $ticks"
}
# Lines of a capture file from the start of the run up to now.
count_since() { awk -v t="$START" '$1 >= t {n++} END {print n + 0}' "$1"; }
alerts() { grep -c "\"type\":\"evt.alert.sys_report\".*\"state\":\"$1\"" "$OUT/events.txt"; }

echo "minute,elapsed_s,rss_kB,private_kB,cpu_s,cpu_share_pct,events_sent,commands_sent,msgs_per_s,hub_msgs_received,alerts_opened,alerts_closed" \
  >"$OUT/samples.csv"
echo "soak: $DEVICES devices, $MINUTES min, recovery after $RECOVER_MIN min; output in $OUT"
echo "soak: $(grep -m1 'generated' "$OUT/hubsim.log")"
declare -A AT
prev_ticks=0 prev_t=$START prev_msgs=0
for minute in $(seq 1 "$MINUTES"); do
  target=$(awk -v s="$START" -v m="$minute" 'BEGIN {printf "%.3f", s + 60 * m}')
  while awk -v t="$target" -v n="$(date +%s.%N)" 'BEGIN {exit !(n < t)}'; do
    kill -0 "$DAEMON" 2>/dev/null || break
    sleep 1
  done
  now=$(date +%s.%N)
  if ! s=$(sample); then
    echo "soak: the daemon is gone at minute $minute (see $OUT/daemon/waryfox.log)" | tee "$OUT/daemon-gone.txt"
    break
  fi
  read -r rss priv ticks <<<"$s"
  ev=$(count_since "$OUT/events.txt")
  cmd=$(count_since "$OUT/commands.txt")
  hub=$(count_since "$OUT/hub.txt")
  row=$(awk -v m="$minute" -v now="$now" -v st="$START" -v pt="$prev_t" -v rss="$rss" -v priv="$priv" \
    -v tk="$ticks" -v ptk="$prev_ticks" -v hz="$TICKS" -v ev="$ev" -v cmd="$cmd" -v pm="$prev_msgs" \
    -v hub="$hub" -v op="$(alerts open)" -v cl="$(alerts closed)" 'BEGIN {
      printf "%d,%.0f,%d,%d,%.2f,%.1f,%d,%d,%.2f,%d,%d,%d", m, now - st, rss, priv, tk / hz,
        100 * (tk - ptk) / hz / (now - pt), ev, cmd, (ev + cmd - pm) / (now - pt), hub, op, cl }')
  echo "$row" >>"$OUT/samples.csv"
  echo "soak: $row"
  AT[$minute]=$row
  prev_ticks=$ticks prev_t=$now prev_msgs=$((ev + cmd))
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
grep '"type":"evt.alert.sys_report"' "$OUT/events.txt" >"$OUT/alerts.txt"
grep '"state":"open"' "$OUT/alerts.txt" | grep -o '"event_id":"[^"]*"' | cut -d'"' -f4 | sort >"$OUT/opened.ids"
grep '"state":"closed"' "$OUT/alerts.txt" | grep -o '"event_cor_id":"[^"]*"' | cut -d'"' -f4 | sort >"$OUT/closed.ids"
comm -23 "$OUT/opened.ids" "$OUT/closed.ids" >"$OUT/unpaired-open.ids"
comm -13 "$OUT/opened.ids" "$OUT/closed.ids" >"$OUT/unpaired-closed.ids"
RECOVER_AT=$(awk -v s="$HUB_START" -v m="$RECOVER_MIN" 'BEGIN {printf "%.3f", s + 60 * m}')
opened_after=$(grep '"state":"open"' "$OUT/alerts.txt" | awk -v t="$RECOVER_AT" '$1 >= t' | wc -l)

field() { cut -d, -f"$2" <<<"${AT[$1]:-}"; }
{
  echo
  echo "waryfox soak: $DEVICES simulated devices, $(awk -v a="$START" -v b="$END" 'BEGIN {printf "%.1f", (b - a) / 60}') min, recovery after $RECOVER_MIN min"
  echo "machine: $(nproc) cores, $(uname -m), $(uname -r); load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "daemon alive at the end: $alive"
  echo
  printf "%-34s %12s %12s %12s\n" "" "start (1 min)" "5 min" "$MINUTES min"
  printf "%-34s %12s %12s %12s\n" "resident memory VmRSS (kB)" "$(field 1 3)" "$(field 5 3)" "$(field "$MINUTES" 3)"
  printf "%-34s %12s %12s %12s\n" "private memory (kB)" "$(field 1 4)" "$(field 5 4)" "$(field "$MINUTES" 4)"
  printf "%-34s %12s %12s %12s\n" "CPU time used (s)" "$(field 1 5)" "$(field 5 5)" "$(field "$MINUTES" 5)"
  last="${AT[$MINUTES]:-}"
  if [ -n "$last" ] && [ -n "${AT[5]:-}" ]; then
    awk -v a="${AT[5]}" -v b="$last" -v hz=1 'BEGIN {
      split(a, x, ","); split(b, y, ",");
      printf "%-34s %.2f %% of one core\n", "CPU share, whole run", 100 * y[5] / y[2];
      printf "%-34s %.2f %% of one core\n", "CPU share, 5 min to end", 100 * (y[5] - x[5]) / (y[2] - x[2]);
      printf "%-34s %+d kB resident, %+d kB private\n", "growth, 5 min to end", y[3] - x[3], y[4] - x[4];
      printf "%-34s %.2f (events %d, commands %d)\n", "messages sent per second, run", (y[7] + y[8]) / y[2], y[7], y[8];
      printf "%-34s %.2f\n", "messages from the hub per second", y[10] / y[2];
    }'
  fi
  echo "alerts opened: $(wc -l <"$OUT/opened.ids"), closed: $(wc -l <"$OUT/closed.ids"), opened after the recovery: $opened_after"
  echo "alerts by name (opened):"
  grep '"state":"open"' "$OUT/alerts.txt" | grep -o '"name":"[^"]*"' | cut -d'"' -f4 | sort | uniq -c | sed 's/^/  /'
  echo "still open at the end (no closing event): $(wc -l <"$OUT/unpaired-open.ids")"
  while read -r id; do
    line=$(grep -F "\"event_id\":\"$id\"" "$OUT/alerts.txt" | head -1)
    echo "  $id $(grep -o '"name":"[^"]*"' <<<"$line" | cut -d'"' -f4) $(grep -o '"device_addr":"[^"]*"' <<<"$line" | cut -d'"' -f4) $(grep -o '"trigger_rule":"[^"]*"' <<<"$line" | cut -d'"' -f4) opened $(date -u -d "@${line%% *}" +%H:%M:%S)"
  done <"$OUT/unpaired-open.ids"
  echo "closing events without an opening: $(wc -l <"$OUT/unpaired-closed.ids")"
  echo "daemon log lines by level: $(grep -a -o -E $'^\e\\[[0-9;]*m(DEBU|INFO|WARN|ERRO|FATA)' "$OUT/daemon/waryfox.log" | grep -o -E '[A-Z]{4}$' | sort | uniq -c | awk '{printf "%s %s  ", $2, $1}')"
  echo "samples: $OUT/samples.csv"
} | tee "$OUT/summary.txt"
