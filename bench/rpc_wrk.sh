#!/usr/bin/env bash
# Load test of the RPC server: a node on loopback holding a chain of BLOCKS
# blocks (default 10,000), sync-only or, with MINING=1, mining on top of it,
# hit by wrk on each route. Prints requests per second and the
# 99th-percentile latency of each, and the load average before it ran (the
# machine may be shared).
#   [BLOCKS=N] [MINING=1] bench/rpc_wrk.sh [build-dir] [wrk arguments...]
#   (default wrk arguments: -t2 -c32 -d10s)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
wrk_args=("$@")
((${#wrk_args[@]} > 0)) || wrk_args=(-t2 -c32 -d10s)

zeltad="$build/zlt-node/zeltad"
for tool in wrk "$zeltad" "$build/tests/make_fixture_chain"; do
  command -v "$tool" >/dev/null || { echo "missing $tool (build first, scripts/install-deps.sh for wrk)" >&2; exit 1; }
done

source bench/node_lib.sh

blocks=${BLOCKS:-10000}
mining_args=(--no-mining)
[[ ${MINING:-0} == 1 ]] && mining_args=()

"$build/tests/make_fixture_chain" --blocks "$blocks" --skip-pow --out "$work/chain.json" >/dev/null 2>&1
rpc_port=$(free_port)
p2p_port=$(free_port)
start_node node "${mining_args[@]}" --data-dir "$work" \
  --rpc-bind "127.0.0.1:$rpc_port" --p2p-bind "127.0.0.1:$p2p_port"
for _ in $(seq 100); do
  grep -q "RPC server listening" "$work/node.log" && break
  sleep 0.1
done
grep -q "RPC server listening" "$work/node.log" || { cat "$work/node.log" "$work/node.err" >&2; exit 1; }
grep "Loaded chain" "$work/node.log"

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-55s %12s %10s %8s\n' route requests/s p99 errors
# Every route is answered from the index; /block/latest, which needs no index
# either, shows the server's own ceiling (accept, thread, read, write, close).
for route in /status "/block/$((blocks / 2))" /balance/zlt1devminer0000000000000000000000000000 /block/latest; do
  report=$(wrk "${wrk_args[@]}" --latency "http://127.0.0.1:$rpc_port$route")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$report")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$report")
  errors=$(awk '/Socket errors:|Non-2xx/ {found = found $0 "; "} END {print (found == "" ? "none" : found)}' <<<"$report")
  printf '%-55s %12s %10s %8s\n' "$route" "$rps" "$p99" "$errors"
done
echo "blocks mined during the run: $(grep -c '^Mined block' "$work/node.log" || true)"
echo "lines the node wrote to standard error: $(wc -l <"$work/node.err")"
head -5 "$work/node.err"
