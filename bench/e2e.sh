#!/usr/bin/env bash
# End-to-end load: the agent simulator sends template-262 flow records (fields
# 8, 12, 7, 11, 4) over loopback to quvexcollector, which exports every record
# as a syslog datagram to loopback ports where a counting receiver tallies them
# (--exporter syslog), or in HEC batches to a local HTTP endpoint that answers
# 200 and counts the events (--exporter hec).
# For each input rate it runs DURATION seconds and reports loss and CPU; the
# result is the highest rate held with under 0.1% of records lost.
#
#   bench/e2e.sh [--exporter syslog|hec] [--batch N] [--workers N] [--sources N]
#                [--duration S] [--rates "R1 R2 ..."] [--runs K] [--floor]
#                [--no-malloc-tuning]
#
# The collector runs with GLIBC_TUNABLES=glibc.malloc.tcache_count=200, the
# allocator setting the README recommends for busy collectors (a record is
# about twenty small allocations); --no-malloc-tuning runs it with glibc's
# defaults.
#
# QUVEX_COLLECTOR=path measures that quvexcollector binary instead of the one
# the script builds, for comparing two builds.
# --floor puts udp_relay in the collector's place (syslog only): it sends one
# datagram of a flow line's size per record and does nothing else, which shows
# what this machine's loopback allows at all for the same traffic.
#
# Single process: the collector is pinned to core 0, sender and receiver to
# core 1. With workers the collector may use every core, and the simulator sends
# from --sources sockets (default 16) so that SO_REUSEPORT spreads them over the
# workers, as it spreads many endpoints. Needs root (it raises
# net.core.rmem_default/rmem_max for the run, as an operator of a busy collector
# does, and restores them afterwards).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

exporter=syslog
batch=100
workers=1
sources=
duration=20
rates="100000 150000 200000 250000 300000 350000 400000 450000 500000 600000 700000"
runs=1
floor=0
tunables=glibc.malloc.tcache_count=200
while [ $# -gt 0 ]; do
  case $1 in
    --exporter) exporter=$2; shift 2 ;;
    --batch) batch=$2; shift 2 ;;
    --workers) workers=$2; shift 2 ;;
    --sources) sources=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --rates) rates=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --floor) floor=1; shift ;;
    --no-malloc-tuning) tunables=; shift ;;
    *) echo "unknown option $1" >&2; exit 1 ;;
  esac
done

build=${QUVEX_BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUVEX_BUILD_TESTS=OFF -DQUVEX_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target quvexcollector quvexagentsim udp_count hec_sink udp_relay >/dev/null
collector=${QUVEX_COLLECTOR:-$build/src/quvexcollector}
agent=$build/tools/agentsim/quvexagentsim
counter=$build/bench/udp_count
sink=$build/bench/hec_sink
relay=$build/bench/udp_relay

rmem=4194304
old_default=$(sysctl -n net.core.rmem_default)
old_max=$(sysctl -n net.core.rmem_max)
work=$(mktemp -d /tmp/quvex-e2e.XXXXXX)
collector_pid=
receiver_pid=
restore() {
  [ -n "$collector_pid" ] && kill -TERM "$collector_pid" 2>/dev/null && wait "$collector_pid" 2>/dev/null || true
  [ -n "$receiver_pid" ] && kill -TERM "$receiver_pid" 2>/dev/null && wait "$receiver_pid" 2>/dev/null || true
  sysctl -q -w net.core.rmem_default="$old_default" net.core.rmem_max="$old_max" || true
  rm -rf "$work"
}
trap restore EXIT
sysctl -q -w net.core.rmem_default=$rmem net.core.rmem_max=$rmem

free_port() {
  python3 -c 'import socket,sys; s=socket.socket(socket.AF_INET, getattr(socket, sys.argv[1])); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' "$1"
}
listen=$(free_port SOCK_STREAM)
ports=()
for _ in 1 2 3 4 5 6; do ports+=("$(free_port SOCK_DGRAM)"); done

if [ -z "$sources" ]; then
  if [ "$workers" -gt 1 ]; then sources=16; else sources=1; fi
fi
if [ "$workers" -gt 1 ]; then
  multiprocess="{ \"enabled\": true, \"numProcesses\": $workers }"
  # The collector's parent passes SIGTERM on to its whole process group; a group
  # of its own keeps that from reaching this script.
  pin=(setsid)
  load_pin=()
else
  multiprocess='{ "enabled": false }'
  pin=(taskset -c 0)
  load_pin=(taskset -c 1)
fi
hec_port=$(free_port SOCK_STREAM)
# A partial batch is sent once this old; the count waits that long after a run.
hec_timeout_ms=500
if [ "$exporter" = hec ]; then
  exporter_conf="{ \"type\": \"hec\", \"hec_url\": \"http://127.0.0.1:$hec_port/services/collector\",
    \"hec_token\": \"bench-token\", \"hec_batch_size\": $batch, \"hec_batch_timeout\": $hec_timeout_ms }"
else
  exporter_conf="{ \"type\": \"syslog\", \"syslog_server\": \"127.0.0.1\",
    \"flow_port\": ${ports[0]}, \"endpoint_port\": ${ports[1]}, \"interface_port\": ${ports[2]},
    \"osquerydata_port\": ${ports[3]}, \"processinfodata_port\": ${ports[4]}, \"zarnetdata_port\": ${ports[5]} }"
fi
cat > "$work/quvex.conf" <<CONF
{
  "netflow_collector_ip": "127.0.0.1",
  "netflow_collector_port": $listen,
  "multiprocess": $multiprocess,
  "exporter": $exporter_conf
}
CONF

# The receiver runs for the whole benchmark; each step reads the difference.
if [ "$exporter" = hec ]; then
  "${load_pin[@]}" "$sink" "$hec_port" > "$work/receiver.out" &
else
  "${load_pin[@]}" "$counter" "${ports[0]}" > "$work/receiver.out" &
fi
receiver_pid=$!
for _ in $(seq 50); do grep -q -E 'ready|PORT' "$work/receiver.out" 2>/dev/null && break; sleep 0.05; done
cat > "$work/quvexlog.conf" <<LOG
log4cplus.rootLogger=WARN, file
log4cplus.appender.file=log4cplus::FileAppender
log4cplus.appender.file.File=$work/collector.log
log4cplus.appender.file.layout=log4cplus::PatternLayout
log4cplus.appender.file.layout.ConversionPattern=%D %-5p %c - %m%n
LOG

if [ "$floor" -eq 1 ]; then
  # Template-262 records are 13 bytes; a flow line with its defaults and the
  # syslog header is about 220 bytes.
  "${pin[@]}" "$relay" "$listen" "${ports[0]}" "$workers" 13 220 > "$work/collector.out" 2>&1 &
  collector_pid=$!
  for _ in $(seq 100); do grep -q ready "$work/collector.out" 2>/dev/null && break; sleep 0.1; done
else
  "${pin[@]}" env GLIBC_TUNABLES="$tunables" \
    "$collector" -t -c "$work/quvex.conf" -l "$work/quvexlog.conf" -f "$work/none.conf" \
    > "$work/collector.out" 2>&1 &
  collector_pid=$!
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$listen") 2>/dev/null && break
    sleep 0.1
  done
fi

# CPU ticks of the collector and its workers.
cpu_ticks() {
  local total=0 p
  for p in $collector_pid $(pgrep -P "$collector_pid" || true); do
    if [ -r /proc/$p/stat ]; then
      total=$((total + $(awk '{print $14 + $15}' /proc/$p/stat)))
    fi
  done
  echo $total
}
hz=$(getconf CLK_TCK)

# Records the receiver has counted so far (SIGUSR1 makes it print its totals).
received_total() {
  kill -USR1 "$receiver_pid"
  sleep 0.2
  if [ "$exporter" = hec ]; then
    awk '$1 == "events" {n = $2} END {print n + 0}' "$work/receiver.out"
  else
    awk -v p="${ports[0]}" '$1 == p {n = $2} END {print n + 0}' "$work/receiver.out"
  fi
}

[ "$floor" -eq 1 ] && echo "udp_relay in the collector's place: the floor for this traffic"
echo "exporter=$exporter workers=$workers sources=$sources duration=${duration}s rmem_default=rmem_max=$rmem GLIBC_TUNABLES=${tunables:-none}"
printf '%10s %10s %10s %8s %14s\n' rate sent received loss% cpu_s_per_M
best=0
best_cpu=
for rate in $rates; do
  held=0
  for run in $(seq "$runs"); do
    before=$(cpu_ticks)
    received_before=$(received_total)
    summary=$("${load_pin[@]}" "$agent" --host 127.0.0.1 --port "$listen" --kind simple262 --sources "$sources" \
      --rate "$rate" --duration "$duration" --seed "$run" --quiet)
    sleep 1.5
    after=$(cpu_ticks)
    sent=$(echo "$summary" | sed -n 's/.*records=\([0-9]*\).*/\1/p')
    received=$(( $(received_total) - received_before ))
    loss=$(awk -v s="$sent" -v r="$received" 'BEGIN { printf "%.3f", (s > 0 ? 100 * (s - r) / s : 0) }')
    cpu=$(awk -v t=$((after - before)) -v hz="$hz" -v r="$received" 'BEGIN { printf "%.2f", (r > 0 ? t / hz / (r / 1e6) : 0) }')
    printf '%10s %10s %10s %8s %14s\n' "$rate" "$sent" "$received" "$loss" "$cpu"
    if awk -v l="$loss" 'BEGIN { exit !(l < 0.1) }'; then
      held=1
      best_cpu=$cpu
      break
    fi
  done
  if [ "$held" -eq 1 ]; then best=$rate; else break; fi
done
echo "highest rate held with under 0.1% loss: $best records/s (cpu seconds per million records: ${best_cpu:-n/a})"
