#!/usr/bin/env bash
# What the metrics cost, with the metrics off and on side by side in one run:
#  1. RPC requests per second: two sync-only nodes holding the same chain of
#     BLOCKS blocks (default 10,000), one without metrics and one with
#     --metrics-bind whose page is fetched every second while it is loaded
#     (as a Prometheus server would), hit by wrk in turns, route by route,
#     ROUNDS times (default 6), the order swapped every round. Prints each
#     route's mean requests per second off and on, and on / off.
#  2. Hash rate: build/bench/metrics_bench (the nonce search running without
#     a pause while the metrics are switched off and on every second).
#   [BLOCKS=N] [ROUNDS=R] [SECONDS_MINING=N] bench/metrics_overhead.sh [build-dir] [wrk arguments...]
#   (default wrk arguments: -t2 -c32 -d5s)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
wrk_args=("$@")
((${#wrk_args[@]} > 0)) || wrk_args=(-t2 -c32 -d5s)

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

declare -A rpc_port
for mode in off on; do
  rpc_port[$mode]=$(free_port)
  extra=()
  if [[ $mode == on ]]; then
    metrics_port=$(free_port)
    extra=(--metrics-bind "127.0.0.1:$metrics_port")
  fi
  start_node "$mode" --no-mining --data-dir "$work/$mode" --rpc-bind "127.0.0.1:${rpc_port[$mode]}" \
    --p2p-bind "127.0.0.1:$(free_port)" "${extra[@]}"
done
for mode in off on; do
  for _ in $(seq 100); do
    grep -q "RPC server listening" "$work/$mode.log" && break
    sleep 0.1
  done
  grep -q "RPC server listening" "$work/$mode.log" || { cat "$work/$mode.log" "$work/$mode.err" >&2; exit 1; }
done
grep -q "Metrics server listening" "$work/on.log" || { cat "$work/on.err" >&2; exit 1; }

# One wrk run; prints its requests per second. With metrics on, the page is
# fetched every second for as long as wrk runs.
run_wrk() {
  local mode=$1 route=$2 scraper=
  if [[ $mode == on ]]; then
    (while :; do curl -s -o /dev/null "http://127.0.0.1:$metrics_port/metrics"; sleep 1; done) &
    scraper=$!
  fi
  wrk "${wrk_args[@]}" "http://127.0.0.1:${rpc_port[$mode]}$route" | awk '/^Requests\/sec:/ {print $2}'
  if [[ -n $scraper ]]; then kill "$scraper"; wait "$scraper" 2>/dev/null || true; fi
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "RPC requests/s, wrk ${wrk_args[*]}, $rounds rounds, $blocks blocks"
printf '%-20s %12s %12s %8s\n' route off on on/off
for route in /status "/block/$((blocks / 2))"; do
  declare -A sum=([off]=0 [on]=0)
  for round in $(seq "$rounds"); do
    order=(off on)
    ((round % 2 == 0)) && order=(on off)
    for mode in "${order[@]}"; do
      rps=$(run_wrk "$mode" "$route")
      sum[$mode]=$(awk -v a="${sum[$mode]}" -v b="$rps" 'BEGIN {print a + b}')
    done
  done
  awk -v route="$route" -v off="${sum[off]}" -v on="${sum[on]}" -v n="$rounds" \
    'BEGIN {printf "%-20s %12.0f %12.0f %8.3f\n", route, off / n, on / n, on / off}'
done
echo "requests the metrics counted: $(curl -s "http://127.0.0.1:$metrics_port/metrics" |
  awk '/^zelta_rpc_requests_total/ {sum += $2} END {print sum}')"
echo "lines on standard error: off $(wc -l <"$work/off.err"), on $(wc -l <"$work/on.err")"
for pid in "${pids[@]}"; do stop_node "$pid"; done
pids=()

echo
echo "Hash rate (build/bench/metrics_bench)"
"$build/bench/metrics_bench" --seconds "${SECONDS_MINING:-60}"
