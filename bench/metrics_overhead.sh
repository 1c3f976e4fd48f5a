#!/usr/bin/env bash
# What the metrics cost, with the metrics off and on side by side in one run:
#  1. RPC requests per second: two sync-only nodes holding the same chain of
#     BLOCKS blocks (default 10,000), one without metrics and one with
#     --metrics-bind whose page is fetched every second while it is loaded
#     (as a Prometheus server would), each hit by its own wrk at the same
#     time, route by route, ROUNDS times (default 6): whatever else loads
#     the machine then weighs on both alike. Prints each route's mean
#     requests per second off and on, and on / off; and each node's own
#     processor time per request (from /proc/PID/stat), off and on, and
#     off / on: the share of requests per second that the same processor
#     would still serve with the metrics on.
#  2. Hash rate: build/bench/metrics_bench (the nonce search running without
#     a pause while the metrics are switched off and on every second).
#   [BLOCKS=N] [ROUNDS=R] [SECONDS_MINING=N] bench/metrics_overhead.sh [build-dir] [wrk arguments...]
#   (default wrk arguments, for each of the two: -t1 -c16 -d5s)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
wrk_args=("$@")
((${#wrk_args[@]} > 0)) || wrk_args=(-t1 -c16 -d5s)

zeltad="$build/zlt-node/zeltad"
for tool in wrk curl "$zeltad" "$build/tests/make_fixture_chain" "$build/bench/metrics_bench"; do
  command -v "$tool" >/dev/null || { echo "missing $tool (build first, scripts/install-deps.sh for wrk)" >&2; exit 1; }
done

source bench/node_lib.sh

blocks=${BLOCKS:-10000}
rounds=${ROUNDS:-6}
mkdir -p "$work/off" "$work/on"
"$build/tests/make_fixture_chain" --blocks "$blocks" --skip-pow --out "$work/off/chain.json" >/dev/null 2>&1
cp "$work/off/chain.json" "$work/on/chain.json"

declare -A rpc_port node_pid
for mode in off on; do
  rpc_port[$mode]=$(free_port)
  extra=()
  if [[ $mode == on ]]; then
    metrics_port=$(free_port)
    extra=(--metrics-bind "127.0.0.1:$metrics_port")
  fi
  start_node "$mode" --no-mining --data-dir "$work/$mode" --rpc-bind "127.0.0.1:${rpc_port[$mode]}" \
    --p2p-bind "127.0.0.1:$(free_port)" "${extra[@]}"
  node_pid[$mode]=${pids[-1]}
done
for mode in off on; do
  for _ in $(seq 100); do
    grep -q "RPC server listening" "$work/$mode.log" && break
    sleep 0.1
  done
  grep -q "RPC server listening" "$work/$mode.log" || { cat "$work/$mode.log" "$work/$mode.err" >&2; exit 1; }
done
grep -q "Metrics server listening" "$work/on.log" || { cat "$work/on.err" >&2; exit 1; }

# User and system time of a process so far, in clock ticks (the fields after
# the command name, which ends at the last ')').
cpu_ticks() {
  local stat
  stat=$(<"/proc/$1/stat")
  awk '{print $12 + $13}' <<<"${stat##*) }"
}

# One wrk run against each node at the same time, the metrics page fetched
# every second meanwhile. Prints a line per node: its mode, requests per
# second, requests, and the clock ticks the node used.
run_pair() {
  local route=$1 scraper mode wrk_pids=()
  declare -A before
  (while :; do curl -s -o /dev/null "http://127.0.0.1:$metrics_port/metrics"; sleep 1; done) &
  scraper=$!
  for mode in off on; do before[$mode]=$(cpu_ticks "${node_pid[$mode]}"); done
  for mode in off on; do
    wrk "${wrk_args[@]}" "http://127.0.0.1:${rpc_port[$mode]}$route" >"$work/wrk.$mode" &
    wrk_pids+=($!)
  done
  wait "${wrk_pids[@]}"
  kill "$scraper"
  wait "$scraper" 2>/dev/null || true
  for mode in off on; do
    echo "$mode $(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.$mode") $(awk '/ requests in / {print $1}' "$work/wrk.$mode")" \
      "$(($(cpu_ticks "${node_pid[$mode]}") - before[$mode]))"
  done
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "RPC requests/s, a wrk ${wrk_args[*]} against each node at once, $rounds rounds, $blocks blocks"
ticks_per_second=$(getconf CLK_TCK)
printf '%-16s %10s %10s %7s %14s %14s %7s\n' route "off req/s" "on req/s" on/off "off cpu us/req" "on cpu us/req" off/on
for route in /status "/block/$((blocks / 2))"; do
  declare -A rps=([off]=0 [on]=0) requests=([off]=0 [on]=0) ticks=([off]=0 [on]=0)
  for _ in $(seq "$rounds"); do
    while read -r mode run_rps run_requests run_ticks; do
      rps[$mode]=$(awk -v a="${rps[$mode]}" -v b="$run_rps" 'BEGIN {print a + b}')
      requests[$mode]=$((requests[$mode] + run_requests))
      ticks[$mode]=$((ticks[$mode] + run_ticks))
    done < <(run_pair "$route")
  done
  awk -v route="$route" -v n="$rounds" -v hz="$ticks_per_second" \
    -v off="${rps[off]}" -v on="${rps[on]}" \
    -v off_cpu="${ticks[off]}" -v on_cpu="${ticks[on]}" -v off_n="${requests[off]}" -v on_n="${requests[on]}" \
    'BEGIN {
       off_us = off_cpu / hz * 1e6 / off_n; on_us = on_cpu / hz * 1e6 / on_n
       printf "%-16s %10.0f %10.0f %7.3f %14.2f %14.2f %7.3f\n", route, off / n, on / n, on / off, off_us, on_us, off_us / on_us
     }'
done
echo "requests the metrics counted: $(curl -s "http://127.0.0.1:$metrics_port/metrics" |
  awk '/^zelta_rpc_requests_total/ {sum += $2} END {print sum}')"
echo "lines on standard error: off $(wc -l <"$work/off.err"), on $(wc -l <"$work/on.err")"
head -n 5 "$work/off.err" "$work/on.err"
for pid in "${pids[@]}"; do stop_node "$pid"; done
pids=()

echo
echo "Hash rate (build/bench/metrics_bench)"
"$build/bench/metrics_bench" --seconds "${SECONDS_MINING:-60}"
