#!/usr/bin/env bash
# The explorer on a long chain (made-up blocks, no proof of work: nothing
# checks stored blocks), sync-only:
#  1. resident memory of a node on the chain without --explorer-bind and of
#     one with it, side by side, per block (a sync-only node with no peer
#     builds no RandomX cache), and the difference per block: the indexes;
#  2. requests per second (and p99 latency) of the explorer's /api/status, a
#     block by header hash and an address page, next to the RPC server's
#     /status of the same node in the same run.
#   [BLOCKS=N] [WRK=0] bench/explorer_wrk.sh [build-dir] [wrk arguments...]
#   (defaults: BLOCKS=100000, wrk -t2 -c32 -d10s; WRK=0 measures the memory only)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
wrk_args=("$@")
((${#wrk_args[@]} > 0)) || wrk_args=(-t2 -c32 -d10s)

zeltad="$build/zlt-node/zeltad"
for tool in wrk curl "$zeltad" "$build/tests/make_fixture_chain"; do
  command -v "$tool" >/dev/null || { echo "missing $tool (build first, scripts/install-deps.sh for wrk)" >&2; exit 1; }
done
source bench/node_lib.sh

blocks=${BLOCKS:-100000}
wait_for_line() {  # FILE TEXT TIMEOUT_SECONDS
  local deadline=$((SECONDS + $3))
  until grep -q "$2" "$1"; do
    ((SECONDS < deadline)) || { echo "no '$2' in $1" >&2; cat "$1" "${1%.log}.err" >&2; return 1; }
    sleep 0.05
  done
}
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

"$build/tests/make_fixture_chain" --blocks "$blocks" --skip-pow --pretty --out "$work/chain.json" >/dev/null 2>&1
mkdir -p "$work/plain" "$work/explorer"
cp "$work/chain.json" "$work/plain/chain.json"
mv "$work/chain.json" "$work/explorer/chain.json"

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
rpc_port=$(free_port)
explorer_port=$(free_port)
start_node plain --no-mining --mining-threads 1 --data-dir "$work/plain" --rpc-bind 127.0.0.1:0 --p2p-bind 127.0.0.1:0
plain_pid=${pids[-1]}
start_node explorer --no-mining --mining-threads 1 --data-dir "$work/explorer" --rpc-bind "127.0.0.1:$rpc_port" \
  --p2p-bind 127.0.0.1:0 --explorer-bind "127.0.0.1:$explorer_port"
explorer_pid=${pids[-1]}
wait_for_line "$work/plain.log" "RPC server listening" 600
wait_for_line "$work/explorer.log" "Explorer server listening" 600
sleep 2  # the RandomX cache is built beside the servers' start
plain_rss=$(rss_kib "$plain_pid")
explorer_rss=$(rss_kib "$explorer_pid")
printf '%-22s %12s %10s\n' "$blocks blocks" "rss" "B/block"
for row in "without:$plain_rss" "with --explorer-bind:$explorer_rss"; do
  printf '%-22s %8d MiB %10d\n' "${row%%:*}" $((${row##*:} / 1024)) $((${row##*:} * 1024 / (blocks + 1)))
done
echo "the explorer's indexes: $(((explorer_rss - plain_rss) * 1024 / (blocks + 1))) B/block"
stop_node "$plain_pid"
[[ ${WRK:-1} == 0 ]] && exit 0

middle_hash=$(curl -s "http://127.0.0.1:$explorer_port/api/block/$((blocks / 2))" | sed 's/^{"height":[0-9]*,"hash":"\([0-9a-f]*\)".*/\1/')
address=$(curl -s "http://127.0.0.1:$explorer_port/api/block/1" | sed 's/.*"address":"\([^"]*\)".*/\1/')
printf '%-40s %12s %10s %8s\n' route requests/s p99 errors
for url in "http://127.0.0.1:$rpc_port/status" \
           "http://127.0.0.1:$explorer_port/api/status" \
           "http://127.0.0.1:$explorer_port/api/block/hash/$middle_hash" \
           "http://127.0.0.1:$explorer_port/api/address/$address?page=1"; do
  report=$(wrk "${wrk_args[@]}" --latency "$url")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$report")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$report")
  errors=$(awk '/Socket errors:|Non-2xx/ {found = found $0 "; "} END {print (found == "" ? "none" : found)}' <<<"$report")
  label=${url#http://127.0.0.1:}
  label=${label#*/}
  printf '%-40s %12s %10s %8s\n' "/${label:0:39}" "$rps" "$p99" "$errors"
done
echo "lines the explorer node wrote to standard error: $(wc -l <"$work/explorer.err")"
sort "$work/explorer.err" | uniq -c | sort -rn | head -5
