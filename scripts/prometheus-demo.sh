#!/usr/bin/env bash
# Shows the lane's /metrics with a real Prometheus (Debian's), all on 127.0.0.1:
#   1. builds the controller and the virtual lane (Release, build-demo/) and starts the
#      lane in --drive mode;
#   2. starts Prometheus with a scrape of the lane's command server and the packaged
#      alert rules (a copy with short `for:` durations);
#   3. lets a vehicle through, waits (DEMO_WAIT seconds, default 120) and shows through
#      Prometheus's HTTP API that the lane was scraped;
#   4. takes the fake cloud down and unplugs the printer, and waits for the printer rule
#      to fire. With the cloud down the operator cannot be called, so the controller keeps
#      running and shows the printer down; with the cloud up it would report the printer,
#      end and be started again every few seconds (the restart rules catch that).
# Not run by CI. Needs the package prometheus (scripts/install-deps.sh installs it).
# Environment: DEMO_WAIT (seconds before the printer is unplugged), PROM_PORT (default
# 9391), DASHBOARD_PORT (default 41299), BUILD_DIR (default build-demo).
set -euo pipefail
cd "$(dirname "$0")/.."

DEMO_WAIT=${DEMO_WAIT:-120}
PROM_PORT=${PROM_PORT:-9391}
DASHBOARD_PORT=${DASHBOARD_PORT:-41299}
BUILD_DIR=${BUILD_DIR:-build-demo}
PROM="http://127.0.0.1:${PROM_PORT}"
DASH="http://127.0.0.1:${DASHBOARD_PORT}"

bash scripts/install-deps.sh
command -v prometheus >/dev/null || { echo "prometheus is not installed" >&2; exit 1; }
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DZIVARAR_SANITIZE=OFF -DZIVARAR_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j2 --target zivarar zivarar-sim

work=$(mktemp -d /tmp/zivarar-prometheus-demo.XXXXXX)
sim_pid=""
prom_pid=""
cleanup() {
  [ -n "$prom_pid" ] && kill "$prom_pid" 2>/dev/null && wait "$prom_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill -INT "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

say() { printf '\033[1m[demo] %s\033[0m\n' "$*"; }

# Waits up to $1 seconds for the command $2... to succeed.
wait_for() {
  local limit=$1
  shift
  for _ in $(seq 1 $((limit * 5))); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.2
  done
  return 1
}

# A control of the dashboard (POST /api/<name> with a JSON body).
control() {
  local body=${2:-'{}'}
  curl -sS --max-time 10 -H 'Content-Type: application/json' -d "$body" "$DASH/api/$1" >/dev/null
}

# A PromQL query through the HTTP API, printed one series a line.
query() {
  curl -sS --max-time 10 --get --data-urlencode "query=$1" "$PROM/api/v1/query" | python3 -c '
import json, sys
d = json.load(sys.stdin)
for r in d.get("data", {}).get("result", []):
    m = r["metric"]
    name = m.pop("__name__", "")
    labels = ",".join("%s=\"%s\"" % kv for kv in sorted(m.items()) if kv[0] not in ("instance", "job"))
    print("  %s{%s} %s" % (name, labels, r["value"][1]))
'
}

say "starting the virtual lane (--drive)"
build_sim="$BUILD_DIR/zivarar-sim"
"$build_sim" --drive --dashboard-port "$DASHBOARD_PORT" --binary "$BUILD_DIR/zivarar" >"$work/lane.log" 2>&1 &
sim_pid=$!
wait_for 60 grep -q "command server" "$work/lane.log" || { cat "$work/lane.log"; exit 1; }
addr=$(sed -n 's/.*command server \([0-9.]*:[0-9]*\).*/\1/p' "$work/lane.log" | head -n1)
wait_for 30 curl -sf --max-time 2 "http://$addr/metrics" || { cat "$work/lane.log"; exit 1; }
say "lane command server: http://$addr/metrics"

# The packaged rules with short durations, and a scrape every 2 s.
sed -E 's/^( *for:).*/\1 10s/; s/\[2m\]/[30s]/g' packaging/zivarar-alerts.yml >"$work/alerts.yml"
cat >"$work/prometheus.yml" <<EOF
global:
  scrape_interval: 2s
  evaluation_interval: 2s
rule_files:
  - $work/alerts.yml
scrape_configs:
  - job_name: zivarar
    metrics_path: /metrics
    static_configs:
      - targets: ['$addr']
EOF
promtool check config "$work/prometheus.yml"

say "starting Prometheus on $PROM"
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/tsdb" \
  --web.listen-address="127.0.0.1:${PROM_PORT}" >"$work/prometheus.log" 2>&1 &
prom_pid=$!
wait_for 60 curl -sf --max-time 2 "$PROM/-/ready" || { cat "$work/prometheus.log"; exit 1; }

say "a vehicle arrives, takes a ticket and drives through"
sleep 3
control vehicle/arrive
sleep 3
control button/ticket
sleep 5
control vehicle/through

say "waiting ${DEMO_WAIT} s while Prometheus scrapes the lane"
sleep "$DEMO_WAIT"

say "scrape target health (up) and samples scraped:"
query 'up{job="zivarar"}'
query 'scrape_samples_scraped{job="zivarar"}'
say "vehicles by outcome (non-zero):"
query 'zivarar_vehicles_total > 0'
say "cloud requests by operation and result (non-zero):"
query 'zivarar_cloud_requests_total > 0'
say "LPR checks and their mean time (seconds):"
query 'zivarar_lpr_duration_seconds_count'
query 'zivarar_lpr_duration_seconds_sum / zivarar_lpr_duration_seconds_count'
say "devices:"
query 'zivarar_device_up'
say "process:"
query '{job="zivarar",__name__=~"process_resident_memory_bytes|process_threads|process_open_fds|zivarar_input_poll_age_seconds"}'

say "the cloud goes down and the printer is unplugged"
control cloud/mode '{"mode":"down"}'
control printer/plug '{"plugged":false}'

say "waiting for the printer rule to fire (at most 120 s)"
fired=""
for _ in $(seq 1 60); do
  alerts=$(curl -sS --max-time 10 "$PROM/api/v1/alerts")
  if echo "$alerts" | python3 -c '
import json, sys
a = json.load(sys.stdin)["data"]["alerts"]
sys.exit(0 if any(x["labels"]["alertname"] == "ZivararPrinterOut" and x["state"] == "firing" for x in a) else 1)
'; then
    fired=yes
    break
  fi
  sleep 2
done
say "alerts as Prometheus has them:"
curl -sS --max-time 10 "$PROM/api/v1/alerts" | python3 -c '
import json, sys
for x in json.load(sys.stdin)["data"]["alerts"]:
    print("  %-32s %-8s %s" % (x["labels"]["alertname"], x["state"], x["annotations"].get("summary", "")))
'
say "devices now:"
query 'zivarar_device_up'
if [ -z "$fired" ]; then
  say "the printer rule did not fire; lane output:"
  tail -n 40 "$work/lane.log"
  exit 1
fi
say "ZivararPrinterOut fired"
