#!/usr/bin/env bash
# End-to-end Kafka load: the agent simulator sends template-262 flow records over
# loopback to one quvexcollector process pinned to one core, which produces every
# record as a JSON message to a mock Kafka cluster (quvexkafkamock). For each input
# rate it runs DURATION seconds, counts the messages the flow topic received (its
# partitions' end offsets) and the collector's CPU time (utime + stime of all its
# threads, librdkafka's included), and the datagrams the kernel dropped at the intake
# (machine-wide RcvbufErrors), which tells records lost before the collector read them
# from records lost on the way to Kafka. The result is the highest rate at which every
# record sent was delivered.
#
#   bench/e2e_kafka.sh [--duration S] [--rates "R1 R2 ..."] [--runs K]
#
# The collector is pinned to core 0, sender and mock cluster to core 1. A rate is
# held when one of K runs delivers every record. Needs root (it raises
# net.core.rmem_default/rmem_max for the run, as an operator of a busy collector
# does, and restores them afterwards).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

duration=10
rates="100000 150000 200000 250000 300000 350000 400000 450000 500000"
runs=3
while [ $# -gt 0 ]; do
  case $1 in
    --duration) duration=$2; shift 2 ;;
    --rates) rates=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 1 ;;
  esac
done

build=${QUVEX_BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUVEX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target quvexcollector quvexagentsim quvexkafkamock >/dev/null
collector=$build/src/quvexcollector
agent=$build/tools/agentsim/quvexagentsim
mock=$build/tools/kafkamock/quvexkafkamock

rmem=4194304
old_default=$(sysctl -n net.core.rmem_default)
old_max=$(sysctl -n net.core.rmem_max)
work=$(mktemp -d /tmp/quvex-e2e-kafka.XXXXXX)
collector_pid=
mock_pid=
restore() {
  [ -n "$collector_pid" ] && kill -TERM "$collector_pid" 2>/dev/null && wait "$collector_pid" 2>/dev/null || true
  [ -n "$mock_pid" ] && kill -TERM "$mock_pid" 2>/dev/null && wait "$mock_pid" 2>/dev/null || true
  sysctl -q -w net.core.rmem_default="$old_default" net.core.rmem_max="$old_max" || true
  rm -rf "$work"
}
trap restore EXIT
sysctl -q -w net.core.rmem_default=$rmem net.core.rmem_max=$rmem

taskset -c 1 "$mock" > "$work/mock.out" 2> "$work/mock.err" &
mock_pid=$!
for _ in $(seq 100); do [ -s "$work/mock.out" ] && break; sleep 0.1; done
bootstrap=$(head -n 1 "$work/mock.out")
if [ -z "$bootstrap" ]; then
  echo "quvexkafkamock did not start: $(cat "$work/mock.err")" >&2
  exit 1
fi

# Messages the flow topic has received so far.
delivered() {
  "$mock" --count "$bootstrap" flow | awk '$1 == "flow" { print $2 }'
}

listen=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$work/quvex.conf" <<CONF
{
  "netflow_collector_ip": "127.0.0.1",
  "netflow_collector_port": $listen,
  "multiprocess": { "enabled": false },
  "exporter": { "type": "kafka", "bootstrap_server": "$bootstrap" }
}
CONF
cat > "$work/quvexlog.conf" <<LOG
log4cplus.rootLogger=WARN, file
log4cplus.logger.TrelmCollector=INFO
log4cplus.logger.exporters=INFO
log4cplus.appender.file=log4cplus::FileAppender
log4cplus.appender.file.File=$work/collector.log
log4cplus.appender.file.layout=log4cplus::PatternLayout
log4cplus.appender.file.layout.ConversionPattern=%D %-5p %c - %m%n
LOG

taskset -c 0 "$collector" -t -c "$work/quvex.conf" -l "$work/quvexlog.conf" -f "$work/none.conf" \
  > "$work/collector.out" 2>&1 &
collector_pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$listen") 2>/dev/null && break
  sleep 0.1
done

if ! kill -0 "$collector_pid" 2>/dev/null; then
  echo "quvexcollector did not start:" >&2
  cat "$work/collector.out" "$work/collector.log" >&2 2>/dev/null || true
  exit 1
fi

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$collector_pid/stat"; }
# Datagrams the kernel dropped for want of receive-buffer room, machine-wide: tells records
# lost at the intake from records lost on the way to Kafka.
udp_drops() { awk '$1 == "Udp:" && $2 ~ /^[0-9]+$/ { print $6 }' /proc/net/snmp; }
hz=$(getconf CLK_TCK)

echo "one process on core 0, duration=${duration}s, runs=$runs, rmem_default=rmem_max=$rmem"
printf '%10s %4s %10s %10s %10s %10s %14s\n' rate run sent delivered lost udp_drops cpu_s_per_M
best=0
best_cpu=
for rate in $rates; do
  held=0
  for run in $(seq "$runs"); do
    base=$(delivered)
    before=$(cpu_ticks)
    drops_before=$(udp_drops)
    summary=$(taskset -c 1 "$agent" --host 127.0.0.1 --port "$listen" --kind simple262 \
      --rate "$rate" --duration "$duration" --seed "$run" --quiet)
    sent=$(echo "$summary" | sed -n 's/.*records=\([0-9]*\).*/\1/p')
    # Delivery lags the sender by the producer's batching: wait until the count stops
    # moving (or everything arrived), for at most 20 s.
    got=$(($(delivered) - base))
    for _ in $(seq 40); do
      [ "$got" -ge "$sent" ] && break
      sleep 0.5
      now=$(($(delivered) - base))
      [ "$now" -eq "$got" ] && break
      got=$now
    done
    after=$(cpu_ticks)
    drops=$(($(udp_drops) - drops_before))
    cpu=$(awk -v t=$((after - before)) -v hz="$hz" -v r="$got" 'BEGIN { printf "%.2f", (r > 0 ? t / hz / (r / 1e6) : 0) }')
    printf '%10s %4s %10s %10s %10s %10s %14s\n' "$rate" "$run" "$sent" "$got" $((sent - got)) "$drops" "$cpu"
    if [ "$got" -eq "$sent" ]; then
      held=1
      best_cpu=$cpu
      break
    fi
  done
  if [ "$held" -eq 1 ]; then best=$rate; else break; fi
done
echo "highest rate with every record delivered: $best records/s (cpu seconds per million records: ${best_cpu:-n/a})"

kill -TERM "$collector_pid"
wait "$collector_pid" || true
collector_pid=
grep -E 'Kafka|delivery|produce' "$work/collector.log" | tail -n 5 || true
