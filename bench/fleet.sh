#!/usr/bin/env bash
# Fleet run: N simulated hubs bridged to a 3-node NATS cluster on loopback,
# exactly as docs/fleet.md sets them up, with a node killed mid-run; counts
# what reached the centre. See docs/performance.md ("A fleet on a NATS
# cluster").
#
# Each hub is a mosquitto of its own (the documented bridge block, every
# node's MQTT listener on its `address` line), build/bin/hubsim with a
# generated hub (--generate, flapping alarms so that alerts open and close
# all along) and build/bin/waryfox with the example configuration; a
# recorder (mosquitto_sub) on each hub's broker writes down every service
# event the hub published. At the centre, a JetStream stream replicated on
# the three nodes keeps the hubs' events and two members of one queue
# group (build/bin/fleet_consumer, on nodes 2 and 3) share them, each
# acknowledging what it has written down (at least once).
#
# Timeline: --calm-min of calm, node 1 (the first address of every bridge)
# killed for --outage-min, started again, --calm-min of calm again; then
# the daemons are stopped and the bridges get --drain-sec to deliver.
# Summary: the alert events ("evt.alert.sys_report") the hubs published
# against those received centrally: lost (per site), received more than
# once, alerts opened and opening/closing pairs at both ends; the latency from a hub's
# recorder to the central member (p50/p95, calm and outage apart); CPU and
# memory per role (nodes, hub brokers, daemons, hubsims).
#
# With --broker rabbitmq, the cluster is three RabbitMQ nodes with the MQTT
# plugin and the central members consume a quorum queue bound to amq.topic
# over AMQP (bench/fleet_amqp_consumer.py, on nodes 2 and 3).
#
# usage: bench/fleet.sh [--broker nats|rabbitmq] [--hubs N] [--devices D]
#                       [--flapping F] [--calm-min C] [--outage-min M]
#                       [--cut one|all] [--drain-sec S] [--out DIR]
#   --cut all        kills every node instead of node 1: the hubs are cut off
#                    from the centre for the outage (their bridges queue)
# Needs nats-server (or rabbitmq-server and python3-pika), mosquitto,
# mosquitto-clients and python3 from Debian, and a build with the
# benchmarks (make bench: build/bin/fleet_consumer).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BIN="$ROOT/build/bin"
EVENT_TOPIC="pt:j1/mt:evt/rt:app/rn:wary_fox/ad:1"
ALERTMANAGER=0 CUT=one BROKER=nats HUBS=5 DEVICES=100 FLAPPING=20 CALM_MIN=2 OUTAGE_MIN=2 DRAIN_SEC=60 OUT="$ROOT/run/fleet"
while [ $# -gt 0 ]; do
  case $1 in
    --broker) BROKER=$2; shift 2 ;;
    --hubs) HUBS=$2; shift 2 ;;
    --devices) DEVICES=$2; shift 2 ;;
    --flapping) FLAPPING=$2; shift 2 ;;
    --calm-min) CALM_MIN=$2; shift 2 ;;
    --outage-min) OUTAGE_MIN=$2; shift 2 ;;
    --cut) CUT=$2; shift 2 ;;
    --alertmanager) ALERTMANAGER=1; shift ;;
    --drain-sec) DRAIN_SEC=$2; shift 2 ;;
    --out) OUT=$2; shift 2 ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed '$d' >&2; exit 2 ;;
  esac
done
NATS_SERVER=$(command -v nats-server || echo /usr/sbin/nats-server)
RABBITMQ_SERVER=/usr/lib/rabbitmq/bin/rabbitmq-server
ALERTMANAGER_BIN=$(command -v prometheus-alertmanager || echo /usr/bin/prometheus-alertmanager)
MOSQUITTO=$(command -v mosquitto || echo /usr/sbin/mosquitto)
case $BROKER in
  nats) NEEDS=("$NATS_SERVER" "$BIN/fleet_consumer") ;;
  rabbitmq)
    NEEDS=("$RABBITMQ_SERVER")
    /usr/bin/python3 -c "import pika" 2>/dev/null || {
      echo "fleet.sh: python3-pika is missing (sudo apt-get install python3-pika)" >&2
      exit 1
    }
    ;;
  *) echo "fleet.sh: --broker is nats or rabbitmq" >&2; exit 2 ;;
esac
[ "$ALERTMANAGER" = 1 ] && NEEDS+=("$ALERTMANAGER_BIN")
for need in "${NEEDS[@]}" "$MOSQUITTO" /usr/bin/python3 "$BIN/waryfox" "$BIN/hubsim"; do
  [ -x "$need" ] || {
    echo "fleet.sh: $need is missing (sudo apt-get install nats-server mosquitto" \
      "mosquitto-clients python3; make bench)" >&2
    exit 1
  }
done
command -v mosquitto_sub >/dev/null || { echo "fleet.sh: mosquitto_sub is missing" >&2; exit 1; }
rm -rf "$OUT"
mkdir -p "$OUT"
export NAME=fleet
# shellcheck source=bench/run-lib.sh
. "$ROOT/bench/run-lib.sh"
trap cleanup EXIT INT TERM
stamp() { date +%s.%N; }
log() { echo "fleet.sh: $(date +%T) $*" >&2; }

# --- the cluster ---
declare -a CPORT RPORT MPORT NODE_PID
for n in 1 2 3; do
  CPORT[n]=$(free_port); RPORT[n]=$(free_port); MPORT[n]=$(free_port)
done
if [ "$BROKER" = nats ]; then
  routes=""
  for n in 1 2 3; do routes+="nats-route://127.0.0.1:${RPORT[n]}, "; done
  routes=${routes%, }
  for n in 1 2 3; do
    mkdir -p "$OUT/n$n"
    cat >"$OUT/n$n/nats.conf" <<EOF
server_name: n$n
listen: 127.0.0.1:${CPORT[n]}
jetstream { store_dir: "$OUT/n$n/js" }
mqtt { listen: 127.0.0.1:${MPORT[n]} }
cluster { name: fleet, listen: 127.0.0.1:${RPORT[n]}, routes: [$routes] }
EOF
  done
  start_node() {
    "$NATS_SERVER" -c "$OUT/n$1/nats.conf" >>"$OUT/n$1/nats.log" 2>&1 &
    NODE_PID[$1]=$!
    PIDS+=("${NODE_PID[$1]}")
  }
  node_pid() { echo "${NODE_PID[$1]}"; }
  for n in 1 2 3; do start_node "$n"; done
  for _ in $(seq 1 100); do
    grep -q "JetStream cluster new metadata leader\|is new JetStream cluster metadata leader" \
      "$OUT"/n*/nats.log 2>/dev/null && break
    sleep 0.2
  done
else
  # One Erlang cookie for the three nodes (they share this HOME); node names
  # of this run's own, so that two runs can share the machine.
  export HOME="$OUT"
  TAG="f$$"
  for n in 1 2 3; do
    mkdir -p "$OUT/n$n"
    cat >"$OUT/n$n/rabbitmq.conf" <<EOF
listeners.tcp.default = 127.0.0.1:${CPORT[n]}
mqtt.listeners.tcp.default = 127.0.0.1:${MPORT[n]}
mqtt.allow_anonymous = true
loopback_users = none
cluster_formation.peer_discovery_backend = classic_config
cluster_formation.classic_config.nodes.1 = ${TAG}n1@localhost
cluster_formation.classic_config.nodes.2 = ${TAG}n2@localhost
cluster_formation.classic_config.nodes.3 = ${TAG}n3@localhost
EOF
    echo "[rabbitmq_mqtt]." >"$OUT/n$n/enabled_plugins"
  done
  start_node() {
    RABBITMQ_NODENAME="${TAG}n$1@localhost" RABBITMQ_MNESIA_BASE="$OUT/n$1/mnesia" \
      RABBITMQ_LOG_BASE="$OUT/n$1/log" RABBITMQ_CONFIG_FILE="$OUT/n$1/rabbitmq.conf" \
      RABBITMQ_ENABLED_PLUGINS_FILE="$OUT/n$1/enabled_plugins" \
      RABBITMQ_DIST_PORT="${RPORT[$1]}" RABBITMQ_PID_FILE="$OUT/n$1/pid" \
      "$RABBITMQ_SERVER" >>"$OUT/n$1/rabbitmq.log" 2>&1 &
    PIDS+=($!)
  }
  # The Erlang VM, not the script that started it.
  node_pid() { cat "$OUT/n$1/pid" 2>/dev/null; }
  for n in 1 2 3; do start_node "$n"; done
  for n in 1 2 3; do
    for _ in $(seq 1 300); do
      [ -s "$OUT/n$n/pid" ] && mosquitto_pub -p "${MPORT[n]}" -i probe -t probe -n 2>/dev/null \
        && break
      sleep 0.2
    done
    NODE_PID[n]=$(node_pid "$n")
    PIDS+=("${NODE_PID[n]}")
  done
fi
log "$BROKER cluster of 3 nodes up (MQTT ${MPORT[1]} ${MPORT[2]} ${MPORT[3]})"

# --- the central members ---
declare -a CONSUMER_PID
for n in 2 3; do
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    if [ "$BROKER" = nats ]; then
      "$BIN/fleet_consumer" "${CPORT[n]}" WARYFOX alerts alerts 3 >>"$OUT/central-$n.txt" \
        2>>"$OUT/central-$n.log" &
    else
      "$ROOT/bench/fleet_amqp_consumer.py" "${CPORT[n]}" >>"$OUT/central-$n.txt" \
        2>>"$OUT/central-$n.log" &
    fi
    CONSUMER_PID[n]=$!
    sleep 2
    kill -0 "${CONSUMER_PID[n]}" 2>/dev/null && break
  done
  PIDS+=("${CONSUMER_PID[n]}")
done

# --- Alertmanager's own cluster (--alertmanager) ---
declare -a AM_PORT AM_CPORT AM_PID
AM_URLS=""
if [ "$ALERTMANAGER" = 1 ]; then
  HOOK_PORT=$(free_port)
  /usr/bin/python3 - "$HOOK_PORT" "$OUT/webhook.txt" >"$OUT/webhook.log" 2>&1 <<'PYEOF' &
import http.server, sys, time
port, path = int(sys.argv[1]), sys.argv[2]
out = open(path, "a", buffering=1)
class Hook(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        text = body.decode("utf-8", "replace").replace("\n", " ").strip()
        out.write(f"{time.time():.6f} {text}\n")
        self.send_response(200)
        self.end_headers()
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", port), Hook).serve_forever()
PYEOF
  PIDS+=($!)
  cat >"$OUT/alertmanager.yml" <<EOF
route:
  receiver: hook
  group_by: [alertname, site, technology, address]
  group_wait: 1s
  group_interval: 1m
  repeat_interval: 12h
receivers:
  - name: hook
    webhook_configs:
      - url: http://127.0.0.1:$HOOK_PORT/waryfox
        send_resolved: true
EOF
  for n in 1 2 3; do AM_PORT[n]=$(free_port); AM_CPORT[n]=$(free_port); done
  start_am() {
    local peers=() m
    for m in 1 2 3; do [ "$m" = "$1" ] || peers+=(--cluster.peer "127.0.0.1:${AM_CPORT[m]}"); done
    mkdir -p "$OUT/am$1"
    "$ALERTMANAGER_BIN" --config.file "$OUT/alertmanager.yml" --storage.path "$OUT/am$1" \
      --web.listen-address "127.0.0.1:${AM_PORT[$1]}" \
      --cluster.listen-address "127.0.0.1:${AM_CPORT[$1]}" "${peers[@]}" \
      >>"$OUT/am$1/alertmanager.log" 2>&1 &
    AM_PID[$1]=$!
    PIDS+=("${AM_PID[$1]}")
  }
  for n in 1 2 3; do
    start_am "$n"
    AM_URLS+="\"http://127.0.0.1:${AM_PORT[n]}\", "
  done
  AM_URLS="[${AM_URLS%, }]"
  for n in 1 2 3; do
    for _ in $(seq 1 100); do
      (exec 3<>"/dev/tcp/127.0.0.1/${AM_PORT[n]}") 2>/dev/null && break
      sleep 0.1
    done
  done
  log "Alertmanager cluster of 3 up (${AM_PORT[*]}), webhook on $HOOK_PORT"
fi

# --- the hubs ---
bridge_block() {
  awk '/<!-- fleet-bridge/{f=1; next} f && /^```$/{if (in_block) exit; in_block=1; next} in_block' \
    "$ROOT/docs/fleet.md"
}
central="127.0.0.1:${MPORT[1]} 127.0.0.1:${MPORT[2]} 127.0.0.1:${MPORT[3]}"
declare -a DAEMON_PIDS HUB_BROKER_PIDS HUBSIM_PIDS
for i in $(seq 1 "$HUBS"); do
  h="$OUT/hub-$i" site="hub-$i"
  mkdir -p "$h"
  # A port found free may be taken before the broker binds it: try a few.
  for _ in 1 2 3 4 5; do
    PORT=$(free_port)
    URI="tcp://127.0.0.1:$PORT"
    {
      echo "user $(id -un)"
      echo "persistence false"
      echo "allow_anonymous true"
      echo "listener $PORT 127.0.0.1"
      echo "log_dest file $h/mosquitto.log"
      bridge_block | sed -e "s/@SITE@/$site/g" -e "s/@CENTRAL@/$central/"
    } >"$h/mosquitto.conf"
    "$MOSQUITTO" -c "$h/mosquitto.conf" 2>>"$h/mosquitto.log" &
    pid=$!
    for _ in $(seq 1 50); do broker_answers "$PORT" && break; sleep 0.1; done
    broker_answers "$PORT" && break
    kill -KILL "$pid" 2>/dev/null || true
  done
  broker_answers "$PORT" || { echo "fleet.sh: $site's broker did not start" >&2; exit 1; }
  HUB_BROKER_PIDS+=("$pid")
  PIDS+=("$pid")
  mosquitto_sub -p "$PORT" -i "recorder-$i" -q 1 -t "$EVENT_TOPIC" -F '%U %p' >"$h/events.txt" &
  PIDS+=($!)
  "$BIN/hubsim" -b "$URI" -q --generate "$DEVICES" --seed "$i" --flapping "$FLAPPING" \
    >"$h/hubsim.log" 2>&1 &
  HUBSIM_PIDS+=($!)
  PIDS+=($!)
  echo "$site" >"$h/site-id"
  daemon_config "$ROOT/examples/waryfox.json" info |
    if [ "$ALERTMANAGER" = 1 ]; then
      sed -E "s#^\{#{\n  \"AlertmanagerURL\": $AM_URLS,#"
    else
      cat
    fi >"$h/waryfox.json"
  (cd "$h" && exec "$BIN/waryfox" -c waryfox.json >"$h/waryfox.log" 2>&1) &
  DAEMON_PIDS+=($!)
  PIDS+=($!)
done
log "$HUBS hubs of $DEVICES devices started"

sleep $((CALM_MIN * 60))
stamp >"$OUT/outage-start"
CUT_NODES=(1)
[ "$CUT" = all ] && CUT_NODES=(1 2 3)
for n in "${CUT_NODES[@]}"; do
  kill -KILL "${NODE_PID[n]}"
  wait "${NODE_PID[n]}" 2>/dev/null || true
done
log "node(s) ${CUT_NODES[*]} killed for $OUTAGE_MIN minutes"
sleep $((OUTAGE_MIN * 60))
for n in "${CUT_NODES[@]}"; do
  [ "$BROKER" = rabbitmq ] && rm -f "$OUT/n$n/pid"
  start_node "$n"
done
for n in "${CUT_NODES[@]}"; do
  for _ in $(seq 1 300); do
    mosquitto_pub -p "${MPORT[n]}" -i probe -t probe -n 2>/dev/null && break
    sleep 0.2
  done
  NODE_PID[n]=$(node_pid "$n")
  PIDS+=("${NODE_PID[n]}")
done
stamp >"$OUT/outage-end"
log "node(s) ${CUT_NODES[*]} started again"
if [ "$ALERTMANAGER" = 1 ]; then
  sleep $((CALM_MIN * 30))
  stamp >"$OUT/am-outage-start"
  kill -KILL "${AM_PID[1]}"
  wait "${AM_PID[1]}" 2>/dev/null || true
  log "Alertmanager node 1 killed for $CALM_MIN minutes"
  sleep $((CALM_MIN * 60))
  start_am 1
  stamp >"$OUT/am-outage-end"
  log "Alertmanager node 1 started again"
fi
sleep $((CALM_MIN * 60))

# Resources before the hubs stop: pid, role.
{
  for n in 1 2 3; do echo "${NODE_PID[n]} node"; done
  for p in "${HUB_BROKER_PIDS[@]}"; do echo "$p hub-broker"; done
  for p in "${DAEMON_PIDS[@]}"; do echo "$p waryfox"; done
  for p in "${HUBSIM_PIDS[@]}"; do echo "$p hubsim"; done
} | while read -r pid role; do
  if [ -r "/proc/$pid/stat" ]; then
    # utime+stime in clock ticks, start time in ticks, RSS in pages.
    awk -v role="$role" -v tck="$(getconf CLK_TCK)" -v up="$(cut -d' ' -f1 /proc/uptime)" \
      -v page="$(getconf PAGESIZE)" \
      '{ cpu=($14+$15)/tck; age=up-$22/tck; printf "%s %.3f %.1f %.1f\n", role, cpu, age, $24*page/1048576 }' \
      "/proc/$pid/stat"
  fi
done >"$OUT/resources.txt"
for p in "${DAEMON_PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
log "daemons stopped; $DRAIN_SEC s for the bridges to deliver"
sleep "$DRAIN_SEC"

/usr/bin/python3 - "$OUT" "$HUBS" "$ALERTMANAGER" <<'EOF'
import json, sys, collections, statistics, glob, os
out, hubs = sys.argv[1], int(sys.argv[2])
outage = (float(open(f"{out}/outage-start").read()), float(open(f"{out}/outage-end").read()))
def alert(payload):
    try:
        m = json.loads(payload)
    except ValueError:
        return None
    if m.get("type") != "evt.alert.sys_report":
        return None
    return m
sent = {}  # (site, uid) -> (time, state)
for i in range(1, hubs + 1):
    site = f"hub-{i}"
    for line in open(f"{out}/hub-{i}/events.txt", errors="replace"):
        t, _, payload = line.rstrip("\n").partition(" ")
        m = alert(payload)
        if m:
            sent[(site, m.get("uid"))] = (float(t), m)
got = collections.defaultdict(list)
got_msg = {}
for f in glob.glob(f"{out}/central-*.txt"):
    for line in open(f, errors="replace"):
        parts = line.rstrip("\n").split(" ", 2)
        if len(parts) < 3:
            continue
        m = alert(parts[2])
        if m:
            site = parts[1].split(".")[1]
            got[(site, m.get("uid"))].append(float(parts[0]))
            got_msg[(site, m.get("uid"))] = m
lost = [k for k in sent if k not in got]
dups = sum(len(v) - 1 for v in got.values() if len(v) > 1)
foreign = [k for k in got if k not in sent]
lat_calm, lat_out = [], []
for k, (t, _) in sent.items():
    if k in got:
        d = min(got[k]) - t
        (lat_out if outage[0] <= t <= outage[1] + 30 else lat_calm).append(d)
def pct(v, p):
    if not v:
        return float("nan")
    v = sorted(v)
    return v[min(len(v) - 1, int(round(p / 100 * (len(v) - 1))))]
def pairs(msgs):
    opened, closed = set(), set()
    for (site, _), m in msgs:
        v = m.get("val") or {}
        if v.get("state") == "open":
            opened.add((site, v.get("event_id")))
        elif v.get("state") == "closed":
            closed.add((site, v.get("event_cor_id")))
    return len(opened), len(opened & closed)
hub_open, hub_pairs = pairs((k, m) for k, (_, m) in sent.items())
cen_open, cen_pairs = pairs(got_msg.items())
print(f"alert events opened or closed at the hubs: {len(sent)}")
print(f"alerts opened: {hub_open} at the hubs, {cen_open} centrally; closed pairs: "
      f"{hub_pairs} at the hubs, {cen_pairs} centrally")
print(f"received centrally: {len(sent) - len(lost)}; lost: {len(lost)}; "
      f"received more than once: {dups}; not sent by any hub: {len(foreign)}")
per_site = collections.Counter(s for s, _ in lost)
if per_site:
    print("lost per site: " + ", ".join(f"{s} {n}" for s, n in sorted(per_site.items())))
print(f"latency hub -> centre, calm: p50 {pct(lat_calm,50):.3f} s, p95 {pct(lat_calm,95):.3f} s, "
      f"max {max(lat_calm or [float('nan')]):.3f} s ({len(lat_calm)} events)")
print(f"latency hub -> centre, sent during the outage: p50 {pct(lat_out,50):.3f} s, "
      f"p95 {pct(lat_out,95):.3f} s, max {max(lat_out or [float('nan')]):.3f} s ({len(lat_out)} events)")
# Order: per site, the hub's alert events by publish time against their
# first receipt centrally.
inversions = total_pairs = 0
for site in {s for s, _ in sent}:
    seq = sorted((t, min(got[k])) for k, (t, _) in sent.items() if k[0] == site and k in got)
    for (_, a), (_, b) in zip(seq, seq[1:]):
        total_pairs += 1
        inversions += b < a
print(f"order: {inversions} of {total_pairs} consecutive events per site received out of order")
if sys.argv[3] == "1":
    # Alertmanager: every alert opened at a hub against the webhook's
    # notifications (labels and startsAt), and its closing against a
    # resolved one.
    opened, closed = {}, set()
    for (site, _), (t, m) in sent.items():
        v = m.get("val") or {}
        p = v.get("payload") or {}
        key = (site, v.get("name"), p.get("device_addr", "").partition(":")[2])
        if v.get("state") == "open":
            opened[(key, v.get("event_id"))] = t
        elif v.get("state") == "closed":
            closed.add((key, v.get("event_cor_id")))
    firing = collections.defaultdict(list)  # labels -> [(receipt, startsAt epoch)]
    resolved = collections.defaultdict(list)
    from datetime import datetime
    def epoch(text):
        text = text.rstrip("Z")
        text = text[:26] if "." in text else text
        return datetime.fromisoformat(text + "+00:00").timestamp()
    for line in open(f"{out}/webhook.txt", errors="replace"):
        t, _, body = line.rstrip("\n").partition(" ")
        if not body.strip():
            continue
        for a in json.loads(body).get("alerts", []):
            lab = a.get("labels", {})
            key = (lab.get("site"), lab.get("alertname"), lab.get("address"))
            (firing if a.get("status") == "firing" else resolved)[key].append(
                (float(t), epoch(a["startsAt"])))
    notified = dup = 0
    lat = []
    for (key, eid), t in opened.items():
        hits = [r for r, start in firing.get(key, []) if abs(start - t) < 5]
        if hits:
            notified += 1
            dup += len(hits) - 1
            lat.append(min(hits) - t)
    print(f"Alertmanager: {len(opened)} alerts opened at the hubs, {notified} notified firing "
          f"at the webhook, {dup} notified more than once; latency p50 {pct(lat,50):.2f} s, "
          f"p95 {pct(lat,95):.2f} s")
    closed_open = [(k, e) for (k, e) in opened if (k, e) in closed]
    res = sum(1 for (k, e) in closed_open
              if any(abs(start - opened[(k, e)]) < 5 for _, start in resolved.get(k, [])))
    print(f"Alertmanager: {len(closed_open)} of them closed at the hubs, {res} notified resolved")
roles = collections.defaultdict(list)
for line in open(f"{out}/resources.txt"):
    role, cpu, age, rss = line.split()
    roles[role].append((float(cpu), float(age), float(rss)))
for role, v in roles.items():
    cpu = sum(c for c, _, _ in v) / max(1e-9, max(a for _, a, _ in v)) * 100
    print(f"{role}: {len(v)} processes, RSS {sum(r for _, _, r in v):.1f} MB in all "
          f"({statistics.mean(r for _, _, r in v):.1f} MB each), CPU {cpu:.2f} % of a core in all")
EOF
