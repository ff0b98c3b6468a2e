#!/usr/bin/env bash
# Alertmanager outage run, real time: nothing the daemon opens or closes
# while Alertmanager is down is lost. See docs/performance.md ("Alerts to
# Alertmanager").
#
# It starts a throw-away mosquitto on a free loopback port, build/bin/hubsim
# with N smoke sensors, Debian's prometheus-alertmanager (group_wait 1s)
# notifying a small webhook receiver (python3), and build/bin/waryfox with
# AlertmanagerURL pointed at it. Then:
#   1. sensors 1..N/2 lose mains: the firing notifications and the time from
#      each "ac_off" on the bus to its notification (p50, max) are taken;
#   2. Alertmanager is stopped (SIGTERM) for --outage seconds; meanwhile
#      sensors 1..N/2 regain mains and sensors N/2+1..N lose it, sensor N
#      flapping every 10 s and ending without power;
#   3. Alertmanager starts again; after --settle seconds the webhook should
#      have heard each of 1..N/2 resolved and each of N/2+1..N firing.
# It prints what is missing (lost), the daemon's waryfox_alertmanager_*
# metrics, and exits 0 when nothing is lost, 1 otherwise.
#
# usage: bench/alertmanager_outage.sh [--sensors N] [--outage S] [--settle S] [--pacing P]
#                                     [--out DIR]
#   --sensors N  smoke sensors (default 20, even)
#   --outage S   seconds Alertmanager is down (default 300)
#   --settle S   seconds after its restart (default 60)
#   --pacing P   the daemon's PacingMode (default radio-queue, as packaged)
#   --out DIR    where everything goes (default run/alertmanager-outage); wiped first
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BIN="$ROOT/build/bin"
SENSORS=20
OUTAGE=300
SETTLE=60
PACING=radio-queue
OUT="$ROOT/run/alertmanager-outage"
AM=/usr/bin/prometheus-alertmanager
MOSQUITTO=/usr/sbin/mosquitto
NAME=am-outage

usage() { sed -n '/^# usage:/,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
  case "$1" in
    --sensors) SENSORS=$2; shift 2 ;;
    --outage) OUTAGE=$2; shift 2 ;;
    --settle) SETTLE=$2; shift 2 ;;
    --pacing) PACING=$2; shift 2 ;;
    --out) OUT=$2; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
for b in "$BIN/waryfox" "$BIN/hubsim" "$AM" "$MOSQUITTO"; do
  [ -x "$b" ] || { echo "$NAME: $b is missing" >&2; exit 2; }
done
rm -rf "$OUT" && mkdir -p "$OUT/daemon" "$OUT/am"
# shellcheck source=bench/run-lib.sh
source "$ROOT/bench/run-lib.sh"
start_broker
HALF=$((SENSORS / 2))

# The hub: N mains-watched smoke sensors.
python3 - "$SENSORS" >"$OUT/scenario.json" <<'EOF'
import json, sys
n = int(sys.argv[1])
nodes = [{"address": str(i), "hash": "smoke", "power_source": "battery"} for i in range(1, n + 1)]
print(json.dumps({"zwave": {"nodes": nodes}, "zigbee": {"nodes": []}, "nexus": {}}))
EOF
"$BIN/hubsim" -q -s "$OUT/scenario.json" -b "$URI" >"$OUT/hubsim.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 1 100); do grep -q "hubsim: connected" "$OUT/hubsim.log" && break; sleep 0.1; done

# The webhook: one line per notification, "<receive time> <body>".
HOOK_PORT=$(free_port)
python3 - "$HOOK_PORT" "$OUT/webhook.log" <<'EOF' &
import http.server, sys, time
port, path = int(sys.argv[1]), sys.argv[2]
class Hook(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with open(path, "a") as f:
            f.write("%.3f %s\n" % (time.time(), body.decode().replace("\n", " ")))
        self.send_response(200); self.end_headers()
    def log_message(self, *a): pass
http.server.HTTPServer(("127.0.0.1", port), Hook).serve_forever()
EOF
PIDS+=($!)

AM_PORT=$(free_port)
sed "s#HOOK_URL#http://127.0.0.1:$HOOK_PORT/hook#" "$ROOT/tests/engine/fixtures/alertmanager.yml" \
  >"$OUT/alertmanager.yml"
AM_PID=""
start_am() {
  "$AM" --config.file="$OUT/alertmanager.yml" --storage.path="$OUT/am" \
    --web.listen-address="127.0.0.1:$AM_PORT" --cluster.listen-address= \
    --log.level=warn >>"$OUT/alertmanager.log" 2>&1 &
  AM_PID=$!
  PIDS+=("$AM_PID")
  for _ in $(seq 1 100); do
    curl -sf "http://127.0.0.1:$AM_PORT/-/ready" >/dev/null && return 0
    sleep 0.1
  done
  echo "$NAME: Alertmanager did not start; see $OUT/alertmanager.log" >&2
  exit 1
}
start_am

METRICS_PORT=$(free_port)
cat >"$OUT/daemon/config.json" <<EOF
{"MqttServerURI": "$URI", "MqttClientId": "$NAME",
 "Subscriptions": ["pt:j1/mt:evt/rt:ad/rn:zw/ad:1", "pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1",
                   "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/#"],
 "LogLevel": "info", "SiteDataLocation": "site-id", "PacingMode": "$PACING", "MetricsListen": "127.0.0.1:$METRICS_PORT",
 "CustomProductMonitoringPolicies": [{"ProductHash": "smoke", "MonitoringType": "flir_climax_smoke"}],
 "AlertmanagerURL": ["http://127.0.0.1:$AM_PORT"]}
EOF
echo "$NAME-site" >"$OUT/daemon/site-id"
(cd "$OUT/daemon" && exec "$BIN/waryfox" -c config.json 2>daemon.log) &
DAEMON=$!
for _ in $(seq 1 300); do grep -q "Monitoring $SENSORS devices\|Starting monitoring core" "$OUT/daemon/daemon.log" && break; sleep 0.1; done
sleep 5  # the inventory load at start

mains() {  # mains <address> ac_off|ac_on
  mosquitto_pub -h 127.0.0.1 -p "$PORT" -i "$NAME-sensors" \
    -t "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:alarm_power/ad:$1_0" \
    -m "{\"type\":\"evt.alarm.report\",\"serv\":\"alarm_power\",\"val_t\":\"str_map\",\"val\":{\"event\":\"$2\",\"status\":\"activ\"},\"props\":null,\"tags\":null,\"ver\":\"1\",\"corid\":\"\",\"ctime\":\"2024-01-01T00:00:00Z\",\"uid\":\"$NAME-$1-$2-$RANDOM\"}"
  echo "$(date +%s.%N) $1 $2" >>"$OUT/published.log"
}
notified() {  # notified <address> firing|resolved: 0 when the webhook has it
  grep -q "\"status\":\"$2\",\"labels\":{[^}]*\"address\":\"$1\"" "$OUT/webhook.log" 2>/dev/null
}

echo "$NAME: $HALF sensors lose mains"
for i in $(seq 1 "$HALF"); do mains "$i" ac_off; done
for _ in $(seq 1 1200); do
  all=1
  for i in $(seq 1 "$HALF"); do notified "$i" firing || { all=0; break; }; done
  [ $all = 1 ] && break
  sleep 0.1
done
python3 - "$OUT/published.log" "$OUT/webhook.log" <<'EOF'
import json, sys, statistics
sent = {}
for line in open(sys.argv[1]):
    t, a, e = line.split()
    if e == "ac_off": sent.setdefault(a, float(t))
got = {}
for line in open(sys.argv[2]):
    t, body = line.split(" ", 1)
    for al in json.loads(body)["alerts"]:
        if al["status"] == "firing": got.setdefault(al["labels"]["address"], float(t))
lat = sorted(got[a] - sent[a] for a in sent if a in got)
if lat:
    print("latency ac_off -> webhook: p50 %.2f s, max %.2f s over %d alerts (group_wait 1s)"
          % (statistics.median(lat), lat[-1], len(lat)))
EOF

echo "$NAME: Alertmanager down for $OUTAGE s"
kill -TERM "$AM_PID"; wait "$AM_PID" 2>/dev/null || true
start=$(date +%s)
sleep 5
for i in $(seq 1 "$HALF"); do mains "$i" ac_on; done
for i in $(seq $((HALF + 1)) "$SENSORS"); do mains "$i" ac_off; done
while [ $(($(date +%s) - start)) -lt $((OUTAGE - 10)) ]; do
  mains "$SENSORS" ac_on; sleep 5; mains "$SENSORS" ac_off; sleep 5
done
sleep $((OUTAGE - ($(date +%s) - start))) 2>/dev/null || true
echo "$NAME: Alertmanager back"
start_am
sleep "$SETTLE"

lost=0
for i in $(seq 1 "$HALF"); do notified "$i" resolved || { echo "lost: resolution of $i"; lost=$((lost + 1)); }; done
for i in $(seq $((HALF + 1)) "$SENSORS"); do notified "$i" firing || { echo "lost: firing of $i"; lost=$((lost + 1)); }; done
echo "$NAME: $lost lost of $SENSORS"
curl -s "http://127.0.0.1:$METRICS_PORT/metrics" | grep '^waryfox_alertmanager' || true
grep -c "" "$OUT/webhook.log" | sed "s/^/$NAME: webhook notifications: /"
[ "$lost" = 0 ]
