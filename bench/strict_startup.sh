#!/usr/bin/env bash
# Start-up of a node on a long chain with --strict-blocks, next to without:
# the same chain file (made-up blocks in the node's own layout, as the miner
# makes them: one coinbase paying the reward, a timestamp 10 s after the one
# before; no proof of work, which the start-up check does not read), the time
# from the start of the process to its "Loaded chain" line, rounds
# alternating so that both meet the same load on the machine. Prints each
# round and the ratio of the medians.
#   [BLOCKS=1000000] [ROUNDS=3] bench/strict_startup.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
zeltad="$build/zlt-node/zeltad"
for tool in "$zeltad" "$build/tests/make_fixture_chain"; do
  [[ -x $tool ]] || { echo "missing $tool (build first)" >&2; exit 1; }
done
source bench/node_lib.sh

blocks=${BLOCKS:-1000000}
rounds=${ROUNDS:-3}
data="$work/data"
mkdir -p "$data"
"$build/tests/make_fixture_chain" --blocks "$blocks" --skip-pow --pretty --out "$data/chain.json" >/dev/null 2>&1

# start_up_seconds [OPTIONS...]: one start on the chain, to its "Loaded chain" line.
start_up_seconds() {
  local log="$work/node.log"
  local started loaded
  started=$(date +%s.%N)
  start_node node --data-dir "$data" --no-mining --rpc-bind 127.0.0.1:0 --p2p-bind 127.0.0.1:0 "$@"
  until grep -q "Loaded chain" "$log"; do
    kill -0 "${pids[-1]}" 2>/dev/null || { cat "$work/node.err" >&2; exit 1; }
    sleep 0.01
  done
  loaded=$(date +%s.%N)
  stop_node "${pids[-1]}"
  awk "BEGIN { printf \"%.3f\", $loaded - $started }"
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg); $blocks blocks, $(du -m "$data/chain.json" | cut -f1) MiB"
plain=()
strict=()
for ((round = 1; round <= rounds; round++)); do
  plain+=("$(start_up_seconds)")
  strict+=("$(start_up_seconds --strict-blocks)")
  printf 'round %d: without %ss, with --strict-blocks %ss\n' "$round" "${plain[-1]}" "${strict[-1]}"
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
plain_median=$(median "${plain[@]}")
strict_median=$(median "${strict[@]}")
printf 'median: without %ss, with --strict-blocks %ss, ratio %.3f\n' "$plain_median" "$strict_median" \
  "$(awk "BEGIN { print $strict_median / $plain_median }")"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
