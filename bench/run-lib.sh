# Shared by the real-time runs under bench/ (soak.sh, crash_alerts.sh);
# sourced, not run. Set NAME (the run's name, for messages and client ids),
# OUT (an absolute folder that exists) and MOSQUITTO first.
#
#   start_broker           a throw-away mosquitto on a free loopback port
#                          (configuration and log in $OUT); sets PORT and URI
#                          and adds its pid to PIDS; exits the run on failure
#   daemon_config SRC LEVEL
#                          prints the configuration SRC pointed at that broker,
#                          at log level LEVEL, logging to standard error, with
#                          the site-id file "site-id", the generated hub's
#                          two smoke-sensor products and, when METRICS_PORT
#                          is set, the metrics listener on that loopback port
#   cleanup                stops the daemon ($DAEMON) with TERM first (it takes
#                          a few seconds), then every pid in PIDS; installed
#                          for EXIT, INT and TERM
# shellcheck shell=bash

PIDS=()
DAEMON=""

# A loopback port nobody listens on, and whether a broker answers on one.
free_port() {
  local p
  for p in $(shuf -i 20000-59999 -n 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return 0; }
  done
  return 1
}
broker_answers() { mosquitto_pub -h 127.0.0.1 -p "$1" -i "$NAME-probe" -t "$NAME/probe" -n 2>/dev/null; }

start_broker() {
  local try pid
  # A port found free may be taken by someone else before the broker binds
  # it: try a few.
  for try in 1 2 3 4 5; do
    PORT=$(free_port) || { echo "$NAME: no free port found" >&2; exit 1; }
    cat >"$OUT/mosquitto.conf" <<EOF
user $(id -un)
persistence false
allow_anonymous true
listener $PORT 127.0.0.1
log_dest file $OUT/mosquitto.log
EOF
    "$MOSQUITTO" -c "$OUT/mosquitto.conf" 2>>"$OUT/mosquitto.log" &
    pid=$!
    for _ in $(seq 1 50); do
      broker_answers "$PORT" && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if broker_answers "$PORT"; then
      PIDS+=("$pid")
      URI="tcp://127.0.0.1:$PORT"
      return 0
    fi
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  echo "$NAME: the broker did not start; see $OUT/mosquitto.log" >&2
  exit 1
}

daemon_config() {
  local src=$1 level=$2
  local policies='{"ProductHash": "zw_271_4099_3", "MonitoringType": "flir_climax_smoke"}, {"ProductHash": "zw_271_4100_3", "MonitoringType": "ac_climax_smoke"}, '
  sed -E -e "s#\"MqttServerURI\": *\"[^\"]*\"#\"MqttServerURI\": \"$URI\"#" \
    -e "s#\"MqttUsername\": *\"[^\"]*\"#\"MqttUsername\": \"\"#" \
    -e "s#\"LogLevel\": *\"[a-zA-Z]*\"#\"LogLevel\": \"$level\"#" \
    -e "s#\"LogFile\": *\"[^\"]*\"#\"LogFile\": \"\"#" \
    -e "s#\"SiteDataLocation\": *\"[^\"]*\"#\"SiteDataLocation\": \"site-id\"#" \
    -e "${METRICS_PORT:+s#\"MetricsListen\": *\"[^\"]+\"#\"MetricsListen\": \"127.0.0.1:$METRICS_PORT\"#}" \
    -e "s#\"CustomProductMonitoringPolicies\": *\[#&$policies#" \
    "$src" | sed -E -e 's#\}, \]#}]#'
}

cleanup() {
  trap - INT TERM EXIT
  local pid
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
